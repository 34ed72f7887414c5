#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <Poco/JSON/Object.h>

namespace quorbal::Engine::Test {

// A required member of a request body that is missing or cannot take its type; replied as -6200.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed reads of a local request body with the usual JSON value conversions: a number where text is
// expected gives its decimal text, numeric text where a number is expected is parsed, numbers and texts
// such as "true" or "0" become bools. Objects, arrays and null never convert to a scalar.
class RequestArgs {
public:
    explicit RequestArgs(const Poco::JSON::Object& body) : body_(body) {}

    bool has(const std::string& key) const { return body_.has(key); }

    // Required members: ArgumentError when missing or unconvertible.
    std::string text(const std::string& key) const;
    int integer(const std::string& key) const;
    std::int64_t integer64(const std::string& key) const;
    double number(const std::string& key) const;
    bool flag(const std::string& key) const;

    // Present members only; nullopt when absent. A present member that cannot be converted is an
    // ArgumentError as well.
    std::optional<std::string> optionalText(const std::string& key) const;
    std::optional<std::int64_t> optionalInteger64(const std::string& key) const;
    std::optional<double> optionalNumber(const std::string& key) const;

    // Conversions of a single value; ArgumentError naming `what` on failure.
    static std::string toText(const Poco::Dynamic::Var& value, const std::string& what);
    static std::int64_t toInteger64(const Poco::Dynamic::Var& value, const std::string& what);
    static double toNumber(const Poco::Dynamic::Var& value, const std::string& what);
    static bool toFlag(const Poco::Dynamic::Var& value, const std::string& what);

private:
    Poco::Dynamic::Var required(const std::string& key) const;

    const Poco::JSON::Object& body_;
};

}  // namespace quorbal::Engine::Test

namespace quorbal::Engine::Test {

// The root of a request body as an object; anything else throws (an unmapped failure, 500 without a body).
Poco::JSON::Object::Ptr parseRequestObject(const std::string& body);

}  // namespace quorbal::Engine::Test
