#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Typed reads of camera replies. Every read that finds a member missing or of another JSON type
// throws std::runtime_error naming the member, so that one reply failure becomes one error line.
namespace quorbal::Engine::Driver::StrictJson {

// Root object of a reply: depth at most 32, no comments, no trailing commas. Its values are taken
// from `storage` (the default: the heap).
boost::json::object parseObject(std::string_view text, boost::json::storage_ptr storage = {});

std::string readText(const boost::json::object& object, std::string_view key);
// A JSON integer that fits 32 bits.
int readInt(const boost::json::object& object, std::string_view key);
std::int64_t readInt64(const boost::json::object& object, std::string_view key);
bool readFlag(const boost::json::object& object, std::string_view key);
// A JSON number written with a fraction or an exponent.
double readScore(const boost::json::object& object, std::string_view key);
const boost::json::object& readObject(const boost::json::object& object, std::string_view key);
// Absent stays absent; a present member must be a string.
std::optional<std::string> readOptionalText(const boost::json::object& object, std::string_view key);

const boost::json::object& asObject(const boost::json::value& value, std::string_view what);
std::string asText(const boost::json::value& value, std::string_view what);

// The member, or nullptr when it is absent or JSON null.
const boost::json::value* findValue(const boost::json::object& object, std::string_view key);

}  // namespace quorbal::Engine::Driver::StrictJson
