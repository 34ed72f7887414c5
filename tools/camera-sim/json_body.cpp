/*
 * Parses a request body once and hands out its members with strict type checks. Whatever is wrong
 * with the body or a member ends as a BodyError, so command handlers can read members without
 * checking for errors themselves.
 */
#include "json_body.h"

#include <limits>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

namespace quorbal::CameraSim {

JsonBody::JsonBody(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(text);
        // Valid JSON of another kind, such as [1], stops here. BodyError is not a Poco exception,
        // so the catch below does not wrap it again.
        if (root.type() != typeid(Poco::JSON::Object::Ptr)) throw BodyError("body is not a JSON object");
        root_ = root.extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception& e) {
        throw BodyError("body is not JSON: " + e.displayText());
    }
    if (!root_) throw BodyError("body is not a JSON object");
}

std::string JsonBody::text(const std::string& name) const {
    const auto value = optionalText(name);
    if (!value) throw BodyError("missing text member " + name);
    return *value;
}

// Only an absent member gives nullopt. One that is present as null or as a number is an error.
std::optional<std::string> JsonBody::optionalText(const std::string& name) const {
    if (!root_->has(name)) return std::nullopt;
    const auto value = root_->get(name);
    if (!value.isString()) throw BodyError("member " + name + " is not a string");
    return value.extract<std::string>();
}

int JsonBody::integer(const std::string& name) const {
    if (!root_->has(name)) throw BodyError("missing integer member " + name);
    const auto value = root_->get(name);
    // Poco reports booleans as integers too.
    if (!value.isInteger() || value.isBoolean()) throw BodyError("member " + name + " is not an integer");
    try {
        const auto number = value.convert<Poco::Int64>();
        // The value is read as 64 bits first, so that 2147483648 is seen to exceed int instead of
        // being cut down. Numbers too large even for that make convert() throw, which ends in the
        // same error.
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
            throw BodyError("member " + name + " is out of range");
        }
        return static_cast<int>(number);
    } catch (const Poco::Exception&) {
        throw BodyError("member " + name + " is out of range");
    }
}

bool JsonBody::flag(const std::string& name) const {
    if (!root_->has(name)) throw BodyError("missing flag member " + name);
    const auto value = root_->get(name);
    if (!value.isBoolean()) throw BodyError("member " + name + " is not a boolean");
    return value.extract<bool>();
}

std::vector<std::string> JsonBody::textList(const std::string& name) const {
    if (!root_->has(name)) throw BodyError("missing list member " + name);
    const auto list = root_->getArray(name);
    // getArray() gives a null pointer for a member of another type. One element that is not a
    // string rejects the whole list.
    if (!list) throw BodyError("member " + name + " is not an array");
    std::vector<std::string> texts;
    for (size_t i = 0; i < list->size(); ++i) {
        const auto element = list->get(static_cast<unsigned>(i));
        if (!element.isString()) throw BodyError("an element of " + name + " is not a string");
        texts.push_back(element.extract<std::string>());
    }
    return texts;
}

}  // namespace quorbal::CameraSim
