#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorbal::Engine::Test {

// The file bytes of the first part of a multipart upload body. Part headers are not examined.
// nullopt, after one error line saying why, when the body cannot be taken apart.
std::optional<std::vector<char>> extractFirstPart(const std::string& contentType, const std::string& body);

}  // namespace quorbal::Engine::Test
