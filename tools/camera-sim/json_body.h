#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

namespace quorbal::CameraSim {

// The body cannot be read as the command's JSON object (the camera answers -6200).
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request body read the way the camera's firmware reads it: a JSON object with strictly typed members.
class JsonBody {
public:
    explicit JsonBody(const std::string& text);  // throws BodyError

    std::string text(const std::string& name) const;
    std::optional<std::string> optionalText(const std::string& name) const;
    int integer(const std::string& name) const;
    bool flag(const std::string& name) const;
    std::vector<std::string> textList(const std::string& name) const;

private:
    Poco::JSON::Object::Ptr root_;
};

}  // namespace quorbal::CameraSim
