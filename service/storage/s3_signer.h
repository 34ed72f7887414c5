#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorbal::Engine::Sync {

struct S3Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;  // secret: never logged
};

using S3HeaderList = std::vector<std::pair<std::string, std::string>>;

// AWS Signature Version 4 for S3 requests whose payload is sent unsigned.
class S3Signer {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // An empty clock means the system clock.
    S3Signer(S3Credentials credentials, std::string region, Clock clock = {});

    // Adds x-amz-date, x-amz-content-sha256 and Authorization to `headers`. Every header given is
    // signed, so `headers` must hold Host and nothing a proxy may rewrite. `encodedPath` is the
    // path as sent on the wire; query names and values are given raw.
    void sign(const std::string& method, const std::string& encodedPath, const S3HeaderList& query,
              S3HeaderList& headers) const;

    const std::string& region() const { return region_; }

private:
    S3Credentials credentials_;
    std::string region_;
    Clock clock_;
};

// Percent-encoding of RFC 3986 with only unreserved characters kept (and "/" when asked).
std::string s3UriEncode(const std::string& text, bool keepSlash);
// "/<bucket>/<key>" with the key encoded segment by segment, as S3 expects on the path.
std::string s3ObjectPath(const std::string& bucket, const std::string& key);
// Canonical query string of the signature: pairs encoded, then sorted.
std::string s3CanonicalQuery(const S3HeaderList& query);

}  // namespace quorbal::Engine::Sync
