#pragma once

#include <string>
#include <string_view>

namespace quorbal::Engine::REST {

// "%XX" (upper-case hex) for control bytes, the space, bytes from 0x7F up, the characters
// "%<>{}|\"^`!*'()$,[]" and those of `reserved`; letters, digits and "-._~" always stay.
std::string percentEncode(std::string_view text, std::string_view reserved);

// The text as exactly one path segment: no "/", "?", "#" gets through, and "." or ".." stay names.
std::string encodePathSegment(std::string_view text);

// Path and query of `reference` resolved against an encoded base path (RFC 3986, section 5.2).
// Works on the encoded text, so an escape such as %2F stays one segment; the fragment is dropped.
std::string resolveReference(const std::string& basePath, const std::string& reference);

}  // namespace quorbal::Engine::REST
