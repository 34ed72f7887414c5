/*
 * Carries one camera command from request to result code. A CameraRequest says what to send,
 * send() turns it into an HTTP call, and run() checks the status, then the envelope's code, then
 * hands the root object to the reader if there is one. command() and query() differ only in
 * whether they pass a reader. An exception from the call, the parsing or the reader ends as
 * kCameraLost.
 */
#include "camera_exchange.h"

#include <exception>

#include <Poco/Exception.h>

#include <spdlog/spdlog.h>

#include "log_holder.h"
#include "log_text.h"
#include "strict_json.h"

namespace quorbal::Engine::Driver {

CameraRequest CameraRequest::post(boost::json::value body) {
    CameraRequest request;
    request.method = Method::PostJson;
    request.body = std::move(body);
    return request;
}

// Keeps only a view of the bytes, so the caller's buffer must stay alive and unchanged until
// send() has returned.
CameraRequest CameraRequest::postFile(std::string fileName, std::string_view bytes) {
    CameraRequest request;
    request.method = Method::PostFile;
    request.fileName = std::move(fileName);
    request.fileBytes = bytes;
    return request;
}

CameraRequest CameraRequest::postStoredFile(std::string fileName, REST::FileRange file) {
    CameraRequest request;
    request.method = Method::PostStoredFile;
    request.fileName = std::move(fileName);
    request.storedFile = std::move(file);
    return request;
}

int CameraExchange::command(const CameraRequest& request) const {
    return run(request, nullptr);
}

int CameraExchange::query(const CameraRequest& request, const ReadReply& read) const {
    return run(request, &read);
}

REST::RawResponse CameraExchange::send(const CameraRequest& request) const {
    const std::string path = "/api/" + op_;
    switch (request.method) {
        case CameraRequest::Method::PostJson:
            return client_.postJson(path, request.body);
        case CameraRequest::Method::PostFile:
            return client_.postMultipart(path, "file", request.fileName, request.fileBytes);
        case CameraRequest::Method::PostStoredFile:
            return client_.postMultipartFile(path, "file", request.fileName, request.storedFile);
        case CameraRequest::Method::Get:
            break;
    }
    return client_.get(path);
}

int CameraExchange::envelopeCode(std::string_view body) {
    return StrictJson::readInt(StrictJson::parseObject(body), "code");
}

void CameraExchange::logException(const std::string& text) const {
    LogHolder::instance().logger()->error("{}() exception: {};", op_, Utils::logText(text));
}

// Works only inside a catch block, since a bare rethrow with no exception being handled ends the
// program. Poco::Exception derives from std::exception, so it has to be caught first or its fuller
// displayText() would be lost.
std::string CameraExchange::currentExceptionText() {
    try {
        throw;
    } catch (const Poco::Exception& error) {
        return error.displayText();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

int CameraExchange::run(const CameraRequest& request, const ReadReply* read) const {
    const auto logger = LogHolder::instance().logger();
    try {
        const REST::RawResponse response = send(request);
        // The status comes before the body, which need not be JSON here: a 404 returns 404
        // unparsed.
        if (response.status != 200) {
            logger->error("{}() network failed: code = {};", op_, response.status);
            return response.status;
        }
        const boost::json::object root = StrictJson::parseObject(response.body);
        const int code = StrictJson::readInt(root, "code");
        // A command hands back its code unlogged. A query that gets code 7 logs it and returns 7
        // before the reader runs, so readers only see replies with code 0.
        if (read == nullptr) return code;
        if (code != 0) {
            logger->error("{}() failed: code = {};", op_, code);
            return code;
        }
        (*read)(root);
        return 0;
    } catch (...) {
        logException(currentExceptionText());
        return kCameraLost;
    }
}

}  // namespace quorbal::Engine::Driver
