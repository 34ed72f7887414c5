/*
 * Builds header-only replies on a Poco response: status, reason and content type are set first,
 * because send() writes them out, and nothing is written to the body stream.
 */
#include "status_reply.h"

#include <Poco/Net/HTTPServerResponse.h>

namespace quorbal::Engine::Test {

void sendNotFound(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Not Found");
    response.setContentType("application/octet-stream");
    response.send();
}

void sendEmptyStatus(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason) {
    const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    response.setStatusAndReason(code, reason.empty() ? Poco::Net::HTTPResponse::getReasonForStatus(code) : reason);
    response.setContentType("application/octet-stream");
    // Unlike sendNotFound, this ends the connection's reuse.
    response.setKeepAlive(false);
    response.send();
}

}  // namespace quorbal::Engine::Test
