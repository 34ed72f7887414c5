#include "client_tls_context.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <Poco/Net/NetSSL.h>
#include <openssl/x509.h>

#include "platform.h"

namespace quorbal::Engine::REST {
namespace {

struct BundleStamp {
    std::string path;
    std::filesystem::file_time_type changed{};
    std::uintmax_t bytes = 0;

    bool operator==(const BundleStamp& other) const {
        return path == other.path && changed == other.changed && bytes == other.bytes;
    }
};

BundleStamp currentBundle() {
    const char* chosen = std::getenv(X509_get_default_cert_file_env());
    BundleStamp stamp;
    stamp.path = chosen != nullptr && *chosen != '\0' ? chosen : X509_get_default_cert_file();
    std::error_code error;
    stamp.changed = std::filesystem::last_write_time(stamp.path, error);
    stamp.bytes = std::filesystem::file_size(stamp.path, error);
    if (error) stamp.bytes = 0;
    return stamp;
}

Poco::AutoPtr<Poco::Net::Context> makeContext() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { Poco::Net::initializeSSL(); });
    // TLS_CLIENT_USE negotiates the highest version both sides offer; the system CAs are trusted,
    // the chain is verified to depth 9 and the host name is checked after the handshake.
    // Strict: the relaxed mode skips the host name check for loopback and local addresses.
    Poco::AutoPtr<Poco::Net::Context> context = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_STRICT, 9, true, Platform::kTlsCipherList);
    Platform::trustSystemAuthorities(context->sslContext());
    return context;
}

}  // namespace

Poco::AutoPtr<Poco::Net::Context> clientTlsContext() {
    static std::mutex mutex;
    // Never destroyed: OpenSSL's own clean-up at exit may come before static destructors.
    static auto* context = new Poco::AutoPtr<Poco::Net::Context>();
    static BundleStamp loadedFrom;
    const BundleStamp bundle = currentBundle();
    std::lock_guard<std::mutex> lock(mutex);
    if (context->isNull() || !(bundle == loadedFrom)) {
        *context = makeContext();
        loadedFrom = bundle;
    }
    return *context;
}

}  // namespace quorbal::Engine::REST
