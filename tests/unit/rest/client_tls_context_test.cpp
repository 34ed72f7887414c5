#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client_tls_context.h"
#include "loopback_certificate.h"

using quorbal::Engine::REST::clientTlsContext;
using quorbal::Testing::LoopbackCertificate;

namespace {

// Points SSL_CERT_FILE somewhere for one test and puts the former value back.
class CertificateFileSetting {
public:
    CertificateFileSetting() {
        const char* former = std::getenv("SSL_CERT_FILE");
        if (former != nullptr) former_ = former;
        had_ = former != nullptr;
    }
    ~CertificateFileSetting() {
        if (had_) {
            setenv("SSL_CERT_FILE", former_.c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
    }
    void set(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }

private:
    std::string former_;
    bool had_ = false;
};

}  // namespace

// Every https client shares one context; a changed CA bundle, or another one, gives a fresh one.
TEST(ClientTlsContext, OnePerProcessUntilTheBundleChanges) {
    CertificateFileSetting setting;
    const LoopbackCertificate first;
    const LoopbackCertificate second;
    setting.set(first.certificateFile());

    const auto shared = clientTlsContext();
    EXPECT_EQ(clientTlsContext().get(), shared.get()) << "asked again, same bundle";

    // Removed first: mingw's copy_file refuses to overwrite ("File exists") whatever the options.
    std::filesystem::remove(first.certificateFile());
    std::filesystem::copy_file(second.certificateFile(), first.certificateFile());
    std::filesystem::last_write_time(first.certificateFile(),
                                     std::filesystem::last_write_time(first.certificateFile()) + std::chrono::seconds(2));
    const auto reloaded = clientTlsContext();
    EXPECT_NE(reloaded.get(), shared.get()) << "the bundle was rewritten";
    EXPECT_EQ(clientTlsContext().get(), reloaded.get()) << "and is then shared again";

    setting.set(second.certificateFile());
    EXPECT_NE(clientTlsContext().get(), reloaded.get()) << "another bundle";
}
