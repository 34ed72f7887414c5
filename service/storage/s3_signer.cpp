/*
 * Signs S3 requests by adding headers that hold an HMAC-SHA256 over a canonical text of the
 * request. sign() reads the clock once, replaces its own earlier headers, brings headers and query
 * into canonical form, hashes the result, and signs that hash with a key derived from the secret.
 * The server rebuilds the same text from what it receives, so path, query and headers must go out
 * just as they were signed. The path helper produces the encoded form that sign() expects.
 */
#include "s3_signer.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace quorbal::Engine::Sync {
namespace {

const char kAlgorithm[] = "AWS4-HMAC-SHA256";
const char kService[] = "s3";
// Stands both in the x-amz-content-sha256 header and on the last line of the canonical request,
// and the two must agree. The signature therefore doesn't cover the body.
const char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

// Lowercase digits are part of the signature format, whereas percent-encoding below uses uppercase
// ones.
std::string toHex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0x0f]);
    }
    return hex;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return toHex(digest, sizeof(digest));
}

std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
    // The raw bytes are kept, zero bytes included, because the result serves as the key of the
    // next HMAC; hex text there would give another signature.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Trims the value and folds runs of blanks into one space.
std::string trimAll(const std::string& value) {
    std::string folded;
    bool pendingSpace = false;
    for (unsigned char c : value) {
        if (std::isspace(c)) {
            // The space is only noted here and written once another character follows, so blanks
            // at either end vanish: "  a \t b " becomes "a b".
            pendingSpace = !folded.empty();
            continue;
        }
        if (pendingSpace) folded.push_back(' ');
        pendingSpace = false;
        folded.push_back(static_cast<char>(c));
    }
    return folded;
}

std::string amzTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    // Gives 16 characters in UTC; sign() relies on the first eight being the date.
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

std::string s3UriEncode(const std::string& text, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    // Taking bytes as unsigned keeps those above 0x7f in range for isalnum and the digit table. A
    // space becomes "%20", never "+", and a two-byte UTF-8 character becomes two escapes.
    for (unsigned char c : text) {
        const bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keepSlash && c == '/')) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 0x0f]);
        }
    }
    return encoded;
}

std::string s3ObjectPath(const std::string& bucket, const std::string& key) {
    // A slash in the key separates segments and stays, while one in the bucket would be escaped:
    // bucket "a" and key "x y/z" give "/a/x%20y/z".
    return "/" + s3UriEncode(bucket, false) + "/" + s3UriEncode(key, true);
}

std::string s3CanonicalQuery(const S3HeaderList& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(s3UriEncode(name, false), s3UriEncode(value, false));
    // Sorting has to follow encoding, which can change the order: "z" sorts before "{", but "%7B"
    // sorts before "z". Equal names are ordered by value.
    std::sort(encoded.begin(), encoded.end());
    std::string canonical;
    for (const auto& [name, value] : encoded) {
        if (!canonical.empty()) canonical.push_back('&');
        canonical += name + "=" + value;
    }
    return canonical;
}

S3Signer::S3Signer(S3Credentials credentials, std::string region, Clock clock)
    : credentials_(std::move(credentials)), region_(std::move(region)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void S3Signer::sign(const std::string& method, const std::string& encodedPath, const S3HeaderList& query,
                    S3HeaderList& headers) const {
    const std::string timestamp = amzTimestamp(clock_());
    // Cut from the same clock reading as the timestamp, so the two can't disagree around midnight.
    const std::string date = timestamp.substr(0, 8);

    // A request may be signed again on retry: drop what an earlier signing added.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const auto& header) {
                                     // Header names ignore case, so the "Authorization" added
                                     // below is found here on the next signing.
                                     const std::string name = lower(header.first);
                                     return name == "authorization" || name == "x-amz-date" ||
                                            name == "x-amz-content-sha256";
                                 }),
                  headers.end());
    // Both are added before the canonical headers are built, so that they are signed too.
    // Authorization can only follow at the end, since it carries the signature.
    headers.emplace_back("x-amz-date", timestamp);
    headers.emplace_back("x-amz-content-sha256", kUnsignedPayload);

    // The map gives the sorted lowercase names the signature needs, and headers that repeat a name
    // are joined in their given order: "X-A: 1" and "x-a: 2" become "x-a:1,2".
    std::map<std::string, std::string> canonicalHeaders;
    for (const auto& [name, value] : headers) {
        std::string& joined = canonicalHeaders[lower(name)];
        if (!joined.empty()) joined.push_back(',');
        joined += trimAll(value);
    }
    std::string headerBlock;
    std::string signedHeaders;
    for (const auto& [name, value] : canonicalHeaders) {
        headerBlock += name + ":" + value + "\n";
        if (!signedHeaders.empty()) signedHeaders.push_back(';');
        signedHeaders += name;
    }

    // Each header line already ends in a newline, so the one added after the block makes the blank
    // line the format requires. An empty query still keeps its own empty line.
    const std::string canonicalRequest = method + "\n" + encodedPath + "\n" + s3CanonicalQuery(query) + "\n" +
                                         headerBlock + "\n" + signedHeaders + "\n" + kUnsignedPayload;
    const std::string scope = date + "/" + region_ + "/" + kService + "/aws4_request";
    const std::string stringToSign =
        std::string(kAlgorithm) + "\n" + timestamp + "\n" + scope + "\n" + sha256Hex(canonicalRequest);

    // Each step keys the next, so the order is fixed, and date, region and service must be the
    // ones named in the scope, from which the server derives the same key.
    const std::string dateKey = hmacSha256("AWS4" + credentials_.secretAccessKey, date);
    const std::string regionKey = hmacSha256(dateKey, region_);
    const std::string serviceKey = hmacSha256(regionKey, kService);
    const std::string signingKey = hmacSha256(serviceKey, "aws4_request");
    const std::string signature = hmacSha256(signingKey, stringToSign);

    headers.emplace_back("Authorization",
                         std::string(kAlgorithm) + " Credential=" + credentials_.accessKeyId + "/" + scope +
                             ", SignedHeaders=" + signedHeaders + ", Signature=" +
                             toHex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
}

}  // namespace quorbal::Engine::Sync
