#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Net/Context.h>

#include "s3_error_reply.h"
#include "s3_signer.h"

namespace quorbal::Engine::Sync {


struct S3PutOutcome {
    bool ok = false;
    S3Error error;
};

struct S3GetOutcome {
    bool ok = false;
    S3Error error;
    std::vector<char> bytes;
};

struct S3ClientOptions {
    std::string region;  // empty: AWS_REGION, else AWS_DEFAULT_REGION, else us-east-1
    int maxAttempts = 3;  // network errors and 5xx replies are retried up to this many attempts in all
    std::chrono::milliseconds connectTimeout{1000};
    std::chrono::milliseconds requestTimeout{3000};  // longest silence while sending or receiving
    std::chrono::milliseconds deadline{600000};      // one attempt from connecting to the last byte
    std::size_t maxObjectBytes = 512 * 1024 * 1024;  // a larger object fails as "ObjectTooLarge"
    // Waits before retry n (1, 2, ...); empty: sleeps 50 ms × 2^(n-1).
    std::function<void(int retry)> backoff;
    S3Signer::Clock clock;  // empty: the system clock
    // The process's shared client context (its trusted authorities loaded once); empty: the client
    // loads a context of its own.
    Poco::Net::Context::Ptr tlsContext;
    // False: an http:// endpoint off this PC is refused, since the login and its signatures would
    // cross the network in clear (and with them whatever is uploaded).
    bool plainHttpCredentials = false;
};

// The region the environment names, else us-east-1.
std::string s3RegionFromEnvironment();

// A small S3 client: PutObject and GetObject with path-style addressing, Signature Version 4 and
// unsigned payloads, over HTTPS with verified certificates (plain HTTP for an http:// endpoint).
// Safe to use from several threads; each request opens its own connection.
class S3Client {
public:
    // `endpoint` is a URL ("https://host:port"); without a scheme HTTPS is assumed. Throws on a
    // malformed endpoint, and on plain HTTP to a host off this PC unless the options allow it.
    S3Client(S3Credentials credentials, const std::string& endpoint, S3ClientOptions options = {});
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    // Sends the rest of `body` (from its current position to its end) as the object's content.
    // The stream must be seekable, so that a retry can send it again.
    S3PutOutcome putObject(const std::string& bucket, const std::string& key, std::istream& body,
                           const std::string& contentType = "binary/octet-stream");
    S3GetOutcome getObject(const std::string& bucket, const std::string& key);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorbal::Engine::Sync
