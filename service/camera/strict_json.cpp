#include "strict_json.h"

#include <limits>
#include <stdexcept>

#include <boost/json/parse.hpp>

namespace quorbal::Engine::Driver::StrictJson {
namespace {

[[noreturn]] void fail(std::string_view what, std::string_view problem) {
    throw std::runtime_error("member \"" + std::string(what) + "\" " + std::string(problem));
}

const boost::json::value& require(const boost::json::object& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) fail(key, "is missing");
    return found->value();
}

}  // namespace

boost::json::object parseObject(std::string_view text, boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    options.max_depth = 32;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    boost::json::error_code error;
    boost::json::value root = boost::json::parse(text, error, std::move(storage), options);
    if (error) throw std::runtime_error("reply is not JSON: " + error.message());
    if (!root.is_object()) throw std::runtime_error("reply is not a JSON object");
    return std::move(root.get_object());
}

std::string readText(const boost::json::object& object, std::string_view key) {
    return asText(require(object, key), key);
}

int readInt(const boost::json::object& object, std::string_view key) {
    const boost::json::value& value = require(object, key);
    if (!value.is_int64() && !value.is_uint64()) fail(key, "is not an integer");
    // The parser stores an integer as uint64 only when it is above the int64 maximum, so that kind
    // is out of range at once; testing it first also keeps get_int64 off a value of the other
    // kind. 2147483648, for example, is an int64 but one above the int maximum, and is refused.
    if (value.is_uint64() || value.get_int64() < std::numeric_limits<int>::min() ||
        value.get_int64() > std::numeric_limits<int>::max()) {
        fail(key, "does not fit 32 bits");
    }
    return static_cast<int>(value.get_int64());
}

std::int64_t readInt64(const boost::json::object& object, std::string_view key) {
    const boost::json::value& value = require(object, key);
    // 9223372036854775808 is one past the int64 maximum, arrives as uint64 and gets the range
    // message; 1.5 gets the type message.
    if (!value.is_int64()) fail(key, value.is_uint64() ? "does not fit 64 bits" : "is not an integer");
    return value.get_int64();
}

bool readFlag(const boost::json::object& object, std::string_view key) {
    const boost::json::value& value = require(object, key);
    if (!value.is_bool()) fail(key, "is not a boolean");
    return value.get_bool();
}

double readScore(const boost::json::object& object, std::string_view key) {
    const boost::json::value& value = require(object, key);
    // 1 is stored as an integer and refused, while 1.0 passes.
    if (!value.is_double()) fail(key, "is not a number with a fraction");
    return value.get_double();
}

const boost::json::object& readObject(const boost::json::object& object, std::string_view key) {
    return asObject(require(object, key), key);
}

std::optional<std::string> readOptionalText(const boost::json::object& object, std::string_view key) {
    // A member holding null counts as present, so it goes on to readText and fails there.
    if (!object.contains(key)) return std::nullopt;
    return readText(object, key);
}

const boost::json::object& asObject(const boost::json::value& value, std::string_view what) {
    if (!value.is_object()) fail(what, "is not an object");
    return value.get_object();
}

std::string asText(const boost::json::value& value, std::string_view what) {
    if (!value.is_string()) fail(what, "is not a string");
    return std::string(value.get_string());
}

const boost::json::value* findValue(const boost::json::object& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->value().is_null()) return nullptr;
    return &found->value();
}

}  // namespace quorbal::Engine::Driver::StrictJson
