#pragma once

#include <string>
#include <string_view>

#include <Poco/Dynamic/Var.h>

// Compact JSON text of the values the local API replies with, appended straight to a string.
namespace quorbal::Engine::Test {

// The same text as the JSON library's compact form (object keys in ascending order, the same string
// escapes), without its stream per value: objects, arrays, null, booleans, integers and strings are
// written here, any other value as the library writes it.
void appendCompactJson(std::string& out, const Poco::Dynamic::Var& value);

// A string, an integer or a boolean as appendCompactJson writes it.
void appendJsonText(std::string& out, std::string_view text);
void appendJsonNumber(std::string& out, long long number);
void appendJsonFlag(std::string& out, bool flag);

}  // namespace quorbal::Engine::Test
