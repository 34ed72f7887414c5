/*
 * Serves the local routes that need the camera: file downloads, image capture, two file uploads
 * and the commands found by findCameraCommand. A handler first takes a place among the camera's
 * waiters and holds it until it returns; when none is left, the caller gets that route's own form
 * of failure at once. Images and uploads go through helpers that talk to the driver directly,
 * while the other commands run through runCameraCommand with a context built from the server's
 * shared state. Returning false from handleCameraRoute means the name and method did not match,
 * and nothing has been written to the response.
 */
#include <filesystem>
#include <fstream>
#include <system_error>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/StreamCopier.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "camera_commands.h"
#include "camera_error.h"
#include "data_folders.h"
#include "local_reply.h"
#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "multipart_upload.h"
#include "request_args.h"
#include "server.h"
#include "uri_text.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::Net::HTTPResponse;
using Utils::Errors::CameraError;

struct TemporaryFile {
    std::string path;
    ~TemporaryFile() {
        // The error_code overload reports failure through its argument, because an exception
        // leaving a destructor while another is unwinding would end the process.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

void replyImageLost(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    response.setContentType("application/json");
    response.send() << R"({"code":-6103,"msg":"Camera lost"})";
}

void replyImage(const Driver::SightraDriver& driver, Poco::Net::HTTPServerResponse& response) {
    response.setStatus(HTTPResponse::HTTP_OK);
    response.setContentType("application/json");
    const auto [code, bytes] = driver.get_image();
    LogHolder::instance().logger()->info("img size:{}", code == 0 ? bytes.size() : 0);
    // The bytes decide the reply, not the code. Nothing has been sent yet at this point, so
    // replyImageLost can still replace the 200 set above with its 500.
    if (!bytes.empty()) {
        response.send().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    replyImageLost(response);
}

// Every place among the camera's waiters is taken: answered at once as the camera being lost.
void replyCameraBusy(const std::string& route, Poco::Net::HTTPServerResponse& response) {
    // Each route keeps the failure shape its clients already handle: a bare 502 for a download, a
    // 500 with a JSON body for an image, and a code reply for the rest.
    if (route == "download") {
        response.setStatusAndReason(HTTPResponse::HTTP_BAD_GATEWAY);
        response.send();
    } else if (route == "get_image") {
        replyImageLost(response);
    } else {
        sendJson(response, codeReply(static_cast<int>(CameraError::CameraLost)));
    }
}

void replyUpload(const std::string& command, const LocalRequest& request, const Driver::SightraDriver& driver,
                 Poco::Net::HTTPServerResponse& response) {
    const int unknownMistake = static_cast<int>(CameraError::UnknownMistake);
    const auto delimiter = multipartDelimiter(request.http.getContentType());
    if (!delimiter) {
        sendJson(response, codeReply(unknownMistake));
        return;
    }
    // On disk, never whole in memory: the file goes to the camera from there.
    const StoredBody stored(request.body);
    const auto file = locateFirstPart(*delimiter, stored.path());
    if (!file) {
        sendJson(response, codeReply(unknownMistake));
        return;
    }
    // The status is settled here, before the camera call, so the outcome of the command reaches
    // the client only as the code in the body. The stored body stays in scope until that call has
    // returned.
    std::ostream& out = response.send();
    const int code = command == "import_template" ? driver.import_template(*file) : driver.offline_upgrade(*file);
    out << toCompactJson(codeReply(code));
}

}  // namespace

bool Server::handleDownloadRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const auto place = camera_waiters_.enter();
    if (!place) {
        replyCameraBusy("download", response);
        return true;
    }
    const auto driver = cameraDriver();
    // The file passes through a private temporary file, so that its size never weighs on memory.
    const std::string path = createTemporaryFile("download_", ".bin");
    if (path.empty()) throw std::runtime_error("no temporary file for a camera download");
    // Declared before the stream, so it is destroyed after it: the file is closed first and then
    // removed, which matters on Windows, where an open file often cannot be deleted.
    const TemporaryFile removal{path};
    std::fstream buffer(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    auto [code, file] =
        requireDriver(driver).download_template(REST::encodePathSegment(request.segments()[1]), buffer);
    // Code 0 gives 200. Otherwise the camera's own status and reason are passed on, for example a
    // 404 stays a 404.
    if (code == 0) {
        response.setStatus(HTTPResponse::HTTP_OK);
    } else if (file.status <= 0) {
        // No reply at all from the camera: there is no status to copy.
        response.setStatusAndReason(HTTPResponse::HTTP_BAD_GATEWAY);
    } else {
        response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(file.status), file.reason);
    }
    // A file stream has one position for reading and writing, and the download left it after the
    // last byte written. Without the rewind the copy would start there and miss the content.
    buffer.seekg(0);
    Poco::StreamCopier::copyStream64(buffer, response.send());
    return true;
}

bool Server::handleCameraRoute(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    const std::string& name = request.segments()[1];
    const bool upload = name == "import_template" || name == "offline_upgrade";
    const CameraCommand* command = findCameraCommand(name);
    // The method is checked before a waiter's place is taken, so a mismatch costs the camera
    // nothing. A POST to get_image returns false, as does a GET to offline_upgrade. A null command
    // is refused only in the last branch, so command may be used only after the image and upload
    // cases have returned.
    if (name == "get_image" ? request.method != "GET"
        : upload            ? request.method != "POST"
                            : command == nullptr || command->method != request.method)
        return false;
    const auto place = camera_waiters_.enter();
    if (!place) {
        replyCameraBusy(name, response);
        return true;
    }
    if (name == "get_image") {
        replyImage(requireDriver(cameraDriver()), response);
        return true;
    }
    if (upload) {
        replyUpload(name, request, requireDriver(cameraDriver()), response);
        return true;
    }
    if (name == "result_feedback")
        LogHolder::instance().logger()->info("HandleSession() enter in: /api/result_feedback");
    // Only commands declared with a JSON body have it parsed; the others get an empty object, so
    // the dereference below has an object in both cases.
    const Poco::JSON::Object::Ptr args =
        command->body == CommandBody::Json ? parseRequestObject(request.body.text()) : Poco::JSON::Object::Ptr(new Poco::JSON::Object());
    const CommandContext context{cameraDriver(), store_mutex_, session_, group_commit_, config_,
                                 [this] { requestAttributesUpdate(); }, true};
    // The reply starts once the command is done: a failure to record it (a full disk) is answered 500
    // without a body, never a 200 the client could take for a stored recognition.
    const std::string reply = replyText(runCameraCommand(*command, *args, context));
    response.send() << reply;
    return true;
}

}  // namespace quorbal::Engine::Test
