/*
 * Reads typed values out of a parsed JSON body and turns failed reads into ArgumentError. The
 * key-based readers fetch the value through required() and pass it to a static converter, which
 * ends in convertScalar, where Poco's conversion exceptions are caught. The optional readers test
 * for presence first and then take the required path, so an explicit null counts as present and
 * throws. parseRequestObject stands apart: Poco's exceptions leave it unchanged.
 */
#include "request_args.h"

#include <limits>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

namespace quorbal::Engine::Test {
namespace {

// Poco would turn an object or array into its JSON text when asked for a string, so containers are
// ruled out by type first, whether held by pointer or by value.
bool isScalar(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) return false;
    const std::type_info& type = value.type();
    return type != typeid(Poco::JSON::Object::Ptr) && type != typeid(Poco::JSON::Array::Ptr) &&
           type != typeid(Poco::JSON::Object) && type != typeid(Poco::JSON::Array) && !value.isStruct() &&
           !value.isArray();
}

template <typename T>
T convertScalar(const Poco::Dynamic::Var& value, const std::string& what) {
    if (!isScalar(value)) throw ArgumentError("Cannot convert member " + what);
    try {
        return value.convert<T>();
    } catch (const Poco::Exception&) {
        throw ArgumentError("Cannot convert member " + what);
    }
}

}  // namespace

std::string RequestArgs::toText(const Poco::Dynamic::Var& value, const std::string& what) {
    return convertScalar<std::string>(value, what);
}

std::int64_t RequestArgs::toInteger64(const Poco::Dynamic::Var& value, const std::string& what) {
    return convertScalar<Poco::Int64>(value, what);
}

double RequestArgs::toNumber(const Poco::Dynamic::Var& value, const std::string& what) {
    return convertScalar<double>(value, what);
}

bool RequestArgs::toFlag(const Poco::Dynamic::Var& value, const std::string& what) {
    return convertScalar<bool>(value, what);
}

Poco::Dynamic::Var RequestArgs::required(const std::string& key) const {
    if (!body_.has(key)) throw ArgumentError("Missing member " + key);
    return body_.get(key);
}

std::string RequestArgs::text(const std::string& key) const {
    return toText(required(key), key);
}

int RequestArgs::integer(const std::string& key) const {
    // Read as 64 bits first so that an overflow is seen: 3000000000 converts to int64, fails the
    // range check and throws instead of being narrowed to a wrong int.
    const std::int64_t value = integer64(key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw ArgumentError("Member out of range: " + key);
    return static_cast<int>(value);
}

std::int64_t RequestArgs::integer64(const std::string& key) const {
    return toInteger64(required(key), key);
}

double RequestArgs::number(const std::string& key) const {
    return toNumber(required(key), key);
}

bool RequestArgs::flag(const std::string& key) const {
    return toFlag(required(key), key);
}

std::optional<std::string> RequestArgs::optionalText(const std::string& key) const {
    if (!body_.has(key)) return std::nullopt;
    return text(key);
}

std::optional<std::int64_t> RequestArgs::optionalInteger64(const std::string& key) const {
    if (!body_.has(key)) return std::nullopt;
    return integer64(key);
}

std::optional<double> RequestArgs::optionalNumber(const std::string& key) const {
    if (!body_.has(key)) return std::nullopt;
    return number(key);
}

Poco::JSON::Object::Ptr parseRequestObject(const std::string& body) {
    // extract() does not convert: a root array throws a Poco exception here, not an ArgumentError.
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace quorbal::Engine::Test
