#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <Poco/JSON/Object.h>

#include "config_store.h"
#include "reply_envelope.h"

namespace Poco::Data {
class Session;
}

namespace quorbal::Engine::Driver {
class SightraDriver;
}

// The camera commands with JSON replies, shared by the local routes and the hardware command task:
// one request conversion and one reply shape per command.
namespace quorbal::Engine::Test {

class GroupCommit;

// What a command needs besides its arguments. session and config are used only under storeMutex;
// recognitions are written through `writes`.
struct CommandContext {
    std::shared_ptr<Driver::SightraDriver> driver;
    std::mutex& storeMutex;
    Poco::Data::Session& session;
    GroupCommit& writes;
    const ConfigMap& config;
    // Called once a command marked `attributesUpdate` returned 0; may be empty.
    std::function<void()> attributesChanged;
    // The caller writes the reply out as text: a command that can write its text straight from the
    // camera's result gives that instead of the object.
    bool replyAsText;
};

struct CommandReply {
    int code = 0;
    Poco::JSON::Object::Ptr reply;  // {"code":..,"data":..} or the flat shape; null when `text` holds it
    std::string text;               // the reply's compact JSON, for a caller that asked for text
};

// The reply's compact JSON, whichever form the command gave.
std::string replyText(const CommandReply& reply);

enum class CommandBody { None, Json };

struct CameraCommand {
    using Runner = CommandReply (*)(const Poco::JSON::Object& args, const CommandContext& context);

    std::string_view name;    // the camera's command name
    std::string_view method;  // of the local route: "GET" or "POST"
    CommandBody body;         // None: the arguments are never read
    bool attributesUpdate;    // success changes the device attributes
    Runner run;
};

// nullptr when no command of the table has the name. get_image, the two uploads and the download
// are not in the table: they do not reply with a JSON object.
const CameraCommand* findCameraCommand(std::string_view name);

// Runs the command: a missing or unconvertible required argument gives {"code":-6200,"data":null}
// without contacting the camera; get_result and result_feedback go through the recognition recorder.
// Throws for the unmapped failures (export_template's "ids", set_extra_info's members, database errors).
CommandReply runCameraCommand(const CameraCommand& command, const Poco::JSON::Object& args,
                              const CommandContext& context);

// The driver, or Poco::NullPointerException (an unmapped failure) when there is none.
const Driver::SightraDriver& requireDriver(const std::shared_ptr<Driver::SightraDriver>& driver);

}  // namespace quorbal::Engine::Test
