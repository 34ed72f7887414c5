#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
class Pipe;
class ProcessHandle;
}  // namespace Poco

namespace quorbal::Testing {

// An s3rver (tests/peers) of this test's own on 127.0.0.1 and a free port, with one empty bucket.
// Throws when it cannot be started (node or the npm package missing); killed when destroyed.
class S3rverProcess {
public:
    static constexpr const char* kAccessKey = "S3RVER";  // the only key pair s3rver knows
    static constexpr const char* kSecretKey = "S3RVER";

    explicit S3rverProcess(const std::string& bucket = "develop");
    ~S3rverProcess();
    S3rverProcess(const S3rverProcess&) = delete;
    S3rverProcess& operator=(const S3rverProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const;  // "http://127.0.0.1:<port>"
    const std::string& bucket() const { return bucket_; }
    const std::string& directory() const { return directory_; }  // s3rver's data folder

private:
    std::string bucket_;
    std::string directory_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Poco::Pipe> output_;
    std::unique_ptr<Poco::ProcessHandle> process_;
};

}  // namespace quorbal::Testing
