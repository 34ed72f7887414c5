#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "camera_health.h"
#include "restclient.h"

namespace quorbal::Engine::Driver {

// What one camera command sends to "/api/<op>".
struct CameraRequest {
    enum class Method { Get, PostJson, PostFile, PostStoredFile };

    Method method = Method::Get;
    boost::json::value body;  // PostJson: sent as compact JSON, null included
    std::string fileName;     // PostFile: one part named "file"
    std::string_view fileBytes;
    REST::FileRange storedFile;  // PostStoredFile: the part's bytes, read from the disk as they are sent

    static CameraRequest get() { return {}; }
    static CameraRequest post(boost::json::value body);
    static CameraRequest postFile(std::string fileName, std::string_view bytes);
    static CameraRequest postStoredFile(std::string fileName, REST::FileRange file);
};

// How one kind of camera call reaches the camera. Quick calls are bounded by `bounds` as a whole and
// fail at once while the camera is not answering; long operations (transfers, exports and imports,
// the upgrade, their status polls) keep the client's own bounds and always go to the camera, so the
// health of other calls never disturbs them. Both kinds tell the health what became of them.
struct CameraLink {
    enum class Kind { Quick, Operation };

    const REST::RestClient& client;
    CameraHealth& health;
    Kind kind;
    REST::ExchangeBounds bounds;  // Quick only
    std::string where;            // "host:port", for the health's log lines
    bool healthLines = true;      // whether a change of the health is logged
};

// A failure of this side during an exchange (a file that cannot be written): not the camera's.
struct LocalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The request pattern every camera command follows: status check, the envelope's "code", the
// reply read into a model, and each failure turned into a code with one error line led by `op`.
class CameraExchange {
public:
    using ReadReply = std::function<void(const boost::json::object& root)>;

    static constexpr int kCameraLost = -6103;

    CameraExchange(const CameraLink& link, std::string op) : link_(link), op_(std::move(op)) {}

    // The envelope's code, whatever it is.
    int command(const CameraRequest& request) const;
    // With code 0 runs `read` on the root object; a non-zero code is logged as the command's failure.
    int query(const CameraRequest& request, const ReadReply& read) const;

    REST::RawResponse send(const CameraRequest& request) const;
    // Runs `exchange` under the camera's health: empty when the call failed at once or got no answer
    // (then logged as the command's exception). A LocalFailure passes through.
    std::optional<REST::RawResponse> reach(const std::function<REST::RawResponse()>& exchange) const;
    // The "code" of a reply envelope; throws when the body is no such envelope.
    static int envelopeCode(std::string_view body);
    const std::string& op() const { return op_; }
    void logException(const std::string& text) const;
    // Text of the exception being handled.
    static std::string currentExceptionText();

private:
    int run(const CameraRequest& request, const ReadReply* read) const;

    void report(const CameraHealth::Change& change) const;

    const CameraLink& link_;
    std::string op_;
};

}  // namespace quorbal::Engine::Driver
