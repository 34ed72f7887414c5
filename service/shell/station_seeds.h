#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorbal {

// Sets values in the station's seed file from "key=value" arguments, as an installer does for the
// properties it was given: an argument with an empty value is left out (an installer passes every
// property, set or not), the file's other lines and values are kept, and the file is replaced whole.
// Nothing is written when an argument names a key that cannot be seeded or is not "key=value".
// Returns the process exit code (0: written, 2: refused, 1: the file could not be written) and says
// what it did on `report`.
int writeStationSeeds(const std::string& path, const std::vector<std::string>& assignments, std::ostream& report);

}  // namespace quorbal
