/*
 * Carries one camera command over HTTP and turns the outcome into an int code. run() hands send()
 * to reach(), which clears the call with CameraHealth, makes it and reports how it ended; the
 * reply then returns to run() for the status check, the parse and the optional reader. An exchange
 * holds its link by reference, so the link must outlive it.
 */
#include "camera_exchange.h"

#include <exception>

#include <Poco/Exception.h>
#include <boost/json/monotonic_resource.hpp>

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

// The request keeps only a view of `bytes`, so the caller's buffer must stay alive and unchanged
// until the exchange is over.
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
    const REST::RestClient& client = link_.client;
    switch (request.method) {
        case CameraRequest::Method::PostFile:
            return client.postMultipart(path, "file", request.fileName, request.fileBytes);
        case CameraRequest::Method::PostStoredFile:
            return client.postMultipartFile(path, "file", request.fileName, request.storedFile);
        case CameraRequest::Method::PostJson:
        case CameraRequest::Method::Get:
            break;
    }
    const bool post = request.method == CameraRequest::Method::PostJson;
    // Operations leave here without link_.bounds, which is filled in for quick links only.
    if (link_.kind == CameraLink::Kind::Operation) return post ? client.postJson(path, request.body) : client.get(path);
    // A quick call's whole exchange is bounded, not each of its steps alone.
    std::string body;
    // The sink gathers the reply piece by piece, and the text is moved into response.body
    // afterwards, so run() finds it in the same place whichever branch made the call.
    const REST::BodySink keep = [&body](const char* data, std::size_t size) { body.append(data, size); };
    REST::RawResponse response = post ? client.postJsonInto(path, request.body, keep, link_.bounds)
                                      : client.getInto(path, keep, link_.bounds);
    response.body = std::move(body);
    return response;
}

std::optional<REST::RawResponse> CameraExchange::reach(const std::function<REST::RawResponse()>& exchange) const {
    using Clock = CameraHealth::Clock;
    CameraHealth& health = link_.health;
    CameraHealth::Admission admission = CameraHealth::Admission::Call;
    if (link_.kind == CameraLink::Kind::Quick) {
        // A refused call returns before anything is sent, and is not reported back, because
        // admit() did not count it as in flight.
        admission = health.admit(Clock::now());
        if (admission == CameraHealth::Admission::FailFast) return std::nullopt;
    } else {
        // `admission` stays Call here, so an operation that ends never frees the slot of a quick
        // call's trial.
        health.begin();
    }
    const auto started = Clock::now();
    try {
        REST::RawResponse response = exchange();
        report(health.answered(Clock::now(), admission, Clock::now() - started));
        return response;
    } catch (const REST::ReplyTooLarge&) {
        // Too much is still an answer.
        report(health.answered(Clock::now(), admission, Clock::now() - started));
        throw;
    } catch (const LocalFailure&) {
        // Ends the in-flight count and a possible trial, but leaves the answering state as it was.
        health.settled(admission, Clock::now() - started);
        throw;
    } catch (...) {
        // Whatever else the exchange throws counts as no answer. The text has to be taken inside
        // this handler, while the exception is still the current one.
        const std::string text = currentExceptionText();
        logException(text);
        report(health.failed(Clock::now(), admission, Clock::now() - started, text));
        return std::nullopt;
    }
}

void CameraExchange::report(const CameraHealth::Change& change) const {
    // Turning the lines off silences the log only; the health has already changed by now.
    if (!link_.healthLines) return;
    const auto logger = LogHolder::instance().logger();
    if (change.kind == CameraHealth::Change::Lost) {
        logger->warn("Camera {} stopped answering: quick camera calls fail at once until it answers again;",
                     Utils::logText(link_.where));
    } else if (change.kind == CameraHealth::Change::Back) {
        logger->info("Camera {} answers again after {} ms; {} calls failed at once meanwhile;",
                     Utils::logText(link_.where),
                     std::chrono::duration_cast<std::chrono::milliseconds>(change.outage).count(), change.failedFast);
    }
}

int CameraExchange::envelopeCode(std::string_view body) {
    return StrictJson::readInt(StrictJson::parseObject(body), "code");
}

void CameraExchange::logException(const std::string& text) const {
    LogHolder::instance().logger()->error("{}() exception: {};", op_, Utils::logText(text));
}

// Rethrows the current exception to find its type, so it may be called only from within a catch
// handler: with no exception in flight, the bare `throw` ends the program.
std::string CameraExchange::currentExceptionText() {
    try {
        // Poco::Exception derives from std::exception, so it must be caught first; its
        // displayText() carries the message, while what() gives only a general name.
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
        const auto reached = reach([&] { return send(request); });
        if (!reached) return kCameraLost;
        const REST::RawResponse& response = *reached;
        // The HTTP status itself becomes the result, so a 404 makes the command return 404.
        if (response.status != 200) {
            logger->error("{}() network failed: code = {};", op_, response.status);
            return response.status;
        }
        // The parsed reply lives for this call only: its values come from one block on the stack
        // rather than from an allocation each.
        unsigned char block[4096];
        // The order of declaration matters: `root` takes its memory from `memory`, which takes it
        // from `block`, and they are destroyed in reverse. A reply that outgrows the 4096 bytes
        // continues on the heap.
        boost::json::monotonic_resource memory(block, sizeof block);
        const boost::json::object root = StrictJson::parseObject(response.body, &memory);
        const int code = StrictJson::readInt(root, "code");
        // command() stops here and hands back the code unlogged, zero or not.
        if (read == nullptr) return code;
        if (code != 0) {
            logger->error("{}() failed: code = {};", op_, code);
            return code;
        }
        (*read)(root);
        return 0;
    } catch (...) {
        // Also reached by a reply that is too large, is no envelope or is refused by the reader.
        // These return kCameraLost although the health has counted the camera as answering.
        logException(currentExceptionText());
        return kCameraLost;
    }
}

}  // namespace quorbal::Engine::Driver
