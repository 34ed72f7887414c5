#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorbal::Engine::REST {

// Ordered (name, value) pairs of a query string, decoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

}  // namespace quorbal::Engine::REST
