#pragma once

#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

namespace quorbal::Utils::Models {

// A remote task from the monitoring service.
struct Task {
    std::string id;
    std::string type;
    boost::json::object data;    // the task's parameters
    boost::json::object result;  // filled by the handler; the body of the confirmation
};

}  // namespace quorbal::Utils::Models

namespace quorbal::Utils::Errors {

// A coded failure of a task handler; the message is the description.
class HardwareException : public std::runtime_error {
public:
    HardwareException(std::string code, const std::string& description)
        : std::runtime_error(description), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

}  // namespace quorbal::Utils::Errors
