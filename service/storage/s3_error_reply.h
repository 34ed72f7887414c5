#pragma once

#include <string>

namespace quorbal::Engine::Sync {

// What S3 (or the network) said when a request failed.
struct S3Error {
    std::string name;     // S3's error code ("NoSuchKey"), "HTTP <status>" without an XML body, "NetworkError"
    std::string message;  // S3's message, the reason phrase, or the network failure
    int httpStatus = 0;   // 0 when no reply came
    std::string retryAfter;  // the reply's Retry-After header; empty without one
};

// The error of a reply that is not a success: S3's <Error> document when the body holds one, else
// "HTTP <status>" with the standard reason phrase.
S3Error s3ErrorOfReply(int status, const std::string& body);

}  // namespace quorbal::Engine::Sync
