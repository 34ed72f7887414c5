/*
 * Checks S3Signer against signatures computed by botocore, so the expected values come from an
 * independent signer and not from constants kept here. The fixed cases go to a Python script as
 * one JSON file, come back as one line per case, and are matched to the signer's output by
 * position. Each case pins the signer's clock to its own timestamp, which makes the result
 * repeatable. A second test signs one header list twice to check that the signer replaces its own
 * headers instead of adding to them.
 */
#include "s3_signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "temp_home.h"

using quorbal::Engine::Sync::S3Credentials;
using quorbal::Engine::Sync::S3HeaderList;
using quorbal::Engine::Sync::s3ObjectPath;
using quorbal::Engine::Sync::S3Signer;

namespace {

struct SignCase {
    std::string name;
    std::string time;  // YYYYMMDDTHHMMSSZ
    std::string accessKey;
    std::string secretKey;
    std::string region;
    std::string method;
    std::string bucket;
    std::string key;
    // Pairs and not a map, so a row can give its names out of order; the query case relies on this
    // to check the sorting.
    S3HeaderList query;
    S3HeaderList headers;  // Host included
};

// Built once, on the first call, so the returned reference stays valid for the whole run. The
// order matters only in that the script must answer in the same one; a row added here is signed by
// both sides.
const std::vector<SignCase>& signCases() {
    static const std::vector<SignCase> cases = {
        {"plain key", "20150830T123600Z", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1",
         "GET", "develop", "a/b.jpg", {}, {{"Host", "127.0.0.1:9000"}}},
        {"spaces in the key", "20240229T235959Z", "AKIDEXAMPLE", "secret", "us-east-1", "PUT", "develop",
         "Quorbal Monitoring/my file  name.txt", {}, {{"Host", "storage.example.com"}, {"Content-Type", "binary/octet-stream"}}},
        {"unicode key", "20250101T000000Z", "AKIDEXAMPLE", "secret", "eu-central-1", "PUT", "develop",
         "Журнал/日本/€ 😀.log", {}, {{"Host", "storage.example.com:8443"}}},
        {"plus, tilde and reserved characters", "20251107T093610Z", "AKID", "s3cr3t", "us-west-2", "GET",
         "develop", "a+b~c/=&?#%;,@$!'()*[]:d", {}, {{"Host", "127.0.0.1:9000"}}},
        {"slashes kept, doubled and trailing", "20251107T093610Z", "AKID", "s3cr3t", "us-east-1", "GET",
         "develop", "/lead//double/trail/", {}, {{"Host", "127.0.0.1:9000"}}},
        {"query sorted and encoded", "20251107T093610Z", "AKID", "s3cr3t", "us-east-1", "GET", "develop",
         "list", {{"prefix", "a b+c/~"}, {"list-type", "2"}, {"acl", ""}, {"marker", "€"}},
         {{"Host", "127.0.0.1:9000"}}},
        {"header values folded, names lowered", "20251107T093610Z", "AKID", "s3cr3t", "us-east-1", "PUT",
         "develop", "meta.bin", {},
         {{"Host", "127.0.0.1:9000"}, {"X-Amz-Meta-Note", "  two   spaces  here "}, {"Content-Type", "text/plain"}}},
    };
    return cases;
}

// JSON string for the reference script; UTF-8 passes through unchanged.
std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    // Bytes are read as unsigned: where char is signed, a UTF-8 byte such as 0xD0 would be
    // negative, fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted.push_back(static_cast<char>(c));
        }
    }
    return quoted + "\"";
}

// Writes an array of two-element arrays instead of an object, which keeps the order and any
// repeated name.
std::string jsonPairs(const S3HeaderList& pairs) {
    std::string json = "[";
    for (const auto& [name, value] : pairs) {
        if (json.size() > 1) json += ",";
        json += "[" + jsonString(name) + "," + jsonString(value) + "]";
    }
    return json + "]";
}

// "<path>\t<Authorization>" per case, from botocore's signer (Debian's python3-botocore).
std::vector<std::pair<std::string, std::string>> referenceSignatures(const std::vector<SignCase>& cases) {
    const std::string folder = quorbal::Testing::makeScratchFolder("botocore");
    std::string json = "[";
    for (const auto& row : cases) {
        if (json.size() > 1) json += ",";
        json += "{\"time\":" + jsonString(row.time) + ",\"access_key\":" + jsonString(row.accessKey) +
                ",\"secret_key\":" + jsonString(row.secretKey) + ",\"region\":" + jsonString(row.region) +
                ",\"method\":" + jsonString(row.method) + ",\"bucket\":" + jsonString(row.bucket) +
                ",\"key\":" + jsonString(row.key) + ",\"query\":" + jsonPairs(row.query) +
                ",\"headers\":" + jsonPairs(row.headers) + "}";
    }
    quorbal::Testing::writeFile(folder + "/cases.json", json + "]");
    // SIGHTRA_SOURCE_DIR must be a string literal here, as it is joined to its neighbours at
    // compile time.
    const std::string command = "/usr/bin/python3 " SIGHTRA_SOURCE_DIR "/tests/unit/storage/botocore_sign.py '" +
                                folder + "/cases.json' > '" + folder + "/signatures.txt'";
    const int status = std::system(command.c_str());
    // The output is read and the folder removed before the status is checked, so a failing script
    // leaves no scratch folder behind.
    std::istringstream lines(quorbal::Testing::readFile(folder + "/signatures.txt"));
    quorbal::Testing::removeTree(folder);
    if (status != 0) throw std::runtime_error("the botocore reference script failed: " + command);
    std::vector<std::pair<std::string, std::string>> signatures;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        signatures.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return signatures;
}

// The Z is matched as a plain character and sets no zone; timegm then reads the fields as UTC,
// where mktime would shift them by the machine's time zone.
std::chrono::system_clock::time_point parseAmzTime(const std::string& text) {
    std::tm utc{};
    std::istringstream(text) >> std::get_time(&utc, "%Y%m%dT%H%M%SZ");
    return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// Compares names exactly, so callers must use the spelling the signer writes. A missing header and
// an empty one both give an empty string.
std::string headerValue(const S3HeaderList& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

}  // namespace

TEST(S3SignerTest, MatchesBotocoreOnFixedInputs) {
    const auto& cases = signCases();
    const auto expected = referenceSignatures(cases);
    // An assertion and not an expectation: the loop indexes expected by case number and must not
    // start with fewer lines than cases.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const SignCase& row = cases[i];
        const auto fixed = parseAmzTime(row.time);
        const S3Signer signer({row.accessKey, row.secretKey}, row.region, [fixed] { return fixed; });
        const std::string path = s3ObjectPath(row.bucket, row.key);
        // A copy, because sign() adds its headers to the list it is given and the table is const.
        S3HeaderList headers = row.headers;
        signer.sign(row.method, path, row.query, headers);

        EXPECT_EQ(path, expected[i].first) << "case: " << row.name;
        EXPECT_EQ(headerValue(headers, "Authorization"), expected[i].second) << "case: " << row.name;
        EXPECT_EQ(headerValue(headers, "x-amz-date"), row.time) << "case: " << row.name;
        EXPECT_EQ(headerValue(headers, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD") << "case: " << row.name;
    }
}

TEST(S3SignerTest, SigningAgainReplacesTheEarlierSignature) {
    auto now = parseAmzTime("20251107T093610Z");
    // The clock captures now by reference, so moving now forward later changes the time that the
    // same signer sees.
    const S3Signer signer({"AKID", "s3cr3t"}, "us-east-1", [&now] { return now; });
    S3HeaderList headers{{"Host", "127.0.0.1:9000"}};
    signer.sign("PUT", "/develop/a", {}, headers);
    const std::string first = headerValue(headers, "Authorization");

    now += std::chrono::seconds(1);
    signer.sign("PUT", "/develop/a", {}, headers);
    EXPECT_EQ(headers.size(), 4u);  // Host, x-amz-date, x-amz-content-sha256, Authorization: no duplicates
    EXPECT_EQ(headerValue(headers, "x-amz-date"), "20251107T093611Z");
    // The time is part of what is signed, so one second is enough to change the signature.
    EXPECT_NE(headerValue(headers, "Authorization"), first);
    EXPECT_EQ(headerValue(headers, "Authorization").find("s3cr3t"), std::string::npos);
}
