#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "s3_client.h"

namespace spdlog {
class logger;
}

namespace quorbal::Engine::Sync {

struct S3Session {
    std::unique_ptr<S3Client> client;
    std::string address;
    std::string bucket;
    std::string login;
    std::string password;  // secret: only the client's secret key, never logged
};

// URL of a stored object: the address without trailing "/" and ".", then "/<bucket>/<key>" (key unencoded).
std::string makeObjectUrl(const std::string& address, const std::string& bucket, const std::string& key);

// The station's access to the S3-compatible file storage.
class S3ClientProvider {
public:
    static constexpr int kUploadAttempts = 5;
    static constexpr std::chrono::milliseconds kDefaultRetryPause{300};

    // An address the client cannot use (empty, malformed) does not throw: the provider is built
    // without a client, and each transfer then fails at once with its error line.
    S3ClientProvider(const std::string& address, const std::string& bucket, const std::string& login,
                     const std::string& password, std::chrono::milliseconds retryPause = kDefaultRetryPause,
                     S3ClientOptions clientOptions = {});
    ~S3ClientProvider();
    S3ClientProvider(const S3ClientProvider&) = delete;
    S3ClientProvider& operator=(const S3ClientProvider&) = delete;

    // Stores the file under `objectKey` (up to five attempts) and deletes it; `url` gets the object URL.
    // A storage that asks to slow down (503) gets no further attempt; `failure`, when given, gets the
    // last error.
    bool uploadFile(const std::string& localPath, const std::string& objectKey, std::string& url,
                    S3Error* failure = nullptr);
    // The object's bytes; empty when the download failed.
    std::vector<char> GetObjectData(const std::string& objectKey);

private:
    bool putObject(const std::string& localPath, const std::string& objectKey, S3Error& failure);
    bool upload(const std::string& localPath, const std::string& objectKey, std::string& url, S3Error& failure);

    std::unique_ptr<S3Session> session_;
    std::string unusable_;  // why session_ has no client; empty when it has one
    std::string bucket_;
    std::shared_ptr<spdlog::logger> logger_;
    std::chrono::milliseconds retry_pause_;
};

}  // namespace quorbal::Engine::Sync
