#include "compact_json.h"

#include <charconv>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/JSONString.h>

namespace quorbal::Engine::Test {
namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The bytes the library escapes in a string; every other byte, UTF-8 included, is written as it is.
bool needsEscape(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || c == '"' || c == '\\') return true;
    }
    return false;
}

void appendString(std::string& out, std::string_view text) {
    if (needsEscape(text)) {
        out += Poco::toJSON(std::string(text), Poco::JSON_WRAP_STRINGS);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendObject(std::string& out, const Object& object) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendCompactJson(out, value);
    }
    out += '}';
}

void appendArray(std::string& out, const Array& array) {
    out += '[';
    bool first = true;
    for (const auto& value : array) {
        if (!first) out += ',';
        first = false;
        appendCompactJson(out, value);
    }
    out += ']';
}

void appendAsLibrary(std::string& out, const Poco::Dynamic::Var& value) {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text, 0, -1);
    out += text.str();
}

}  // namespace

void appendJsonText(std::string& out, std::string_view text) {
    appendString(out, text);
}

void appendJsonNumber(std::string& out, long long number) {
    appendInteger(out, number);
}

void appendJsonFlag(std::string& out, bool flag) {
    out += flag ? "true" : "false";
}

void appendCompactJson(std::string& out, const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) {
        out += "null";
        return;
    }
    const std::type_info& type = value.type();
    if (type == typeid(Object::Ptr)) {
        const auto& object = value.extract<Object::Ptr>();
        if (object.isNull()) {
            appendAsLibrary(out, value);
        } else {
            appendObject(out, *object);
        }
    } else if (type == typeid(Array::Ptr)) {
        const auto& array = value.extract<Array::Ptr>();
        if (array.isNull()) {
            appendAsLibrary(out, value);
        } else {
            appendArray(out, *array);
        }
    } else if (type == typeid(Object)) {
        appendObject(out, value.extract<Object>());
    } else if (type == typeid(Array)) {
        appendArray(out, value.extract<Array>());
    } else if (type == typeid(std::string)) {
        appendString(out, value.extract<std::string>());
    } else if (type == typeid(bool)) {
        out += value.extract<bool>() ? "true" : "false";
    } else if (type == typeid(int)) {
        appendInteger(out, value.extract<int>());
    } else if (type == typeid(long)) {
        appendInteger(out, value.extract<long>());
    } else if (type == typeid(long long)) {
        appendInteger(out, value.extract<long long>());
    } else if (type == typeid(unsigned)) {
        appendInteger(out, value.extract<unsigned>());
    } else if (type == typeid(unsigned long)) {
        appendInteger(out, value.extract<unsigned long>());
    } else if (type == typeid(unsigned long long)) {
        appendInteger(out, value.extract<unsigned long long>());
    } else {
        appendAsLibrary(out, value);
    }
}

}  // namespace quorbal::Engine::Test
