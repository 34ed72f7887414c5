#include "ui_refusal.h"

#include <Poco/Net/HTTPServerResponse.h>

namespace quorbal::Engine::Test {
namespace {

std::string pathOf(const std::string& uri) {
    const auto end = uri.find_first_of("?#");
    return end == std::string::npos ? uri : uri.substr(0, end);
}

void sendHtml(Poco::Net::HTTPServerResponse& response, const std::string& html) {
    response.setContentType("text/html; charset=utf-8");
    response.setContentLength(static_cast<std::streamsize>(html.size()));
    response.set("Cache-Control", "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
    response.set("Referrer-Policy", "no-referrer");
    response.send() << html;
}

}  // namespace

bool isPageAddress(const std::string& uri) {
    const std::string path = pathOf(uri);
    return path == "/" || path == "/ui" || path.rfind("/ui/", 0) == 0;
}

bool redirectsToUi(const std::string& uri) {
    const std::string path = pathOf(uri);
    return path == "/" || path == "/ui";
}

void sendUiRedirect(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FOUND);
    response.set("Location", kUiHome);
    sendHtml(response, "<!doctype html><title>Station agent</title><p>The station's page is at <a href=\"/ui/\">/ui/</a>.</p>\n");
}

void sendRefusalPage(Poco::Net::HTTPServerResponse& response, int status, const std::string& title,
                     const std::string& explanation) {
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setKeepAlive(false);
    sendHtml(response, "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
                           title + " - station agent</title><h1>" + title + "</h1><p>" + explanation +
                           "</p><p><a href=\"/ui/\">The station's page</a></p></html>\n");
}

}  // namespace quorbal::Engine::Test
