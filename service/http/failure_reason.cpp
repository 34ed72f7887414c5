/*
 * Sorts a captured exception by type into one line of text: fixed wording for JSON and cast
 * failures, else its own message, cut to length.
 */
#include "failure_reason.h"

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>

namespace quorbal::Engine::Test {
namespace {

constexpr std::size_t kLongestReason = 300;

std::string cut(std::string text) {
    // 300 bytes pass whole; 301 become 303, dots included.
    if (text.size() > kLongestReason) text = text.substr(0, kLongestReason) + "...";
    return text;
}

}  // namespace

std::string failureReason(std::exception_ptr failure) {
    try {
        // Needs a non-null pointer: rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const Poco::JSON::JSONException&) {
        // Its text quotes the byte it stopped at.
        return "the body is not JSON";
    } catch (const Poco::BadCastException&) {
        return "a JSON value is not of the kind the route reads (the body's root must be an object)";
    } catch (const Poco::Exception& error) {
        // Poco::Exception is the base of both types above, so their handlers must come first.
        return cut(error.displayText());
    } catch (const std::exception& error) {
        return cut(error.what());
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quorbal::Engine::Test
