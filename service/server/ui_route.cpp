#include "ui_route.h"

#include <Poco/Net/HTTPServerResponse.h>

#include "ui_assets.h"

namespace quorbal::Engine::Test {
namespace {

// The page loads only its own files and talks only to this agent; its pictures come as blobs.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

}  // namespace

bool sendUiFile(const LocalRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (request.method != "GET" && request.method != "HEAD") return false;
    const auto& segments = request.segments();
    const Ui::UiAsset* asset = Ui::findUiAsset(segments.size() == 2 ? segments[1] : std::string());
    if (asset == nullptr) return false;

    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(std::string(asset->contentType));
    // Unlike the API's replies these are framed, so a browser can keep its connection.
    response.setContentLength(static_cast<std::streamsize>(asset->bytes.size()));
    response.set("Cache-Control", "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("Referrer-Policy", "no-referrer");
    auto& body = response.send();
    if (request.method == "GET") body.write(asset->bytes.data(), static_cast<std::streamsize>(asset->bytes.size()));
    return true;
}

}  // namespace quorbal::Engine::Test
