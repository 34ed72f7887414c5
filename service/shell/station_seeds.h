#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorbal {

// Sets values in the station's seed file from "key=value" arguments, as an installer does for the
// properties it was given: an argument with an empty value is left out (an installer passes every
// property, set or not), the file's other lines and values are kept, and the file is replaced whole.
// A file another account owns (made before the folder was the administrators') is replaced with the
// given values alone, also when none is given.
// Nothing is written when an argument names a key that cannot be seeded or is not "key=value".
// Returns the process exit code (0: written, 2: refused, 1: the file could not be written) and says
// what it did on `report`.
int writeStationSeeds(const std::string& path, const std::vector<std::string>& assignments, std::ostream& report);

// The installer's seeds as its action receives them: one "key=value" line per property, every seedable
// key of the installer once and in its order (the package's WriteStationSeeds data). A value holding a
// line break would shift the lines, so anything else is refused: false, `assignments` left empty.
bool installerSeedAssignments(const std::string& actionData, std::vector<std::string>& assignments);

}  // namespace quorbal
