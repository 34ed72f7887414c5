/*
 * Turns one HTTP exchange into a single JSON line, tagged with the running test's name, and
 * appends it to the log named by an environment variable. Without that variable it returns before
 * doing any work.
 */
#include "reply_log.h"

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Object.h>

namespace quorbal::Testing {
namespace {

std::string base64(const std::string& bytes) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // A line length of 0 turns off the encoder's line breaks.
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    // Closing writes out the last incomplete group with its padding: "ab" becomes "YWI=". The text
    // must not be read before this.
    encoder.close();
    return out.str();
}

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

void recordAgentReply(const std::string& request, int status, const std::string& contentType,
                      const std::string& body) {
    const char* path = std::getenv("SIGHTRA_REPLY_LOG");
    if (path == nullptr || *path == '\0') return;

    // "GET /x HTTP/1.1" yields the method GET and the target /x.
    std::istringstream requestLine(request.substr(0, request.find("\r\n")));
    std::string method, target;
    requestLine >> method >> target;

    Poco::JSON::Object line;
    line.set("test", currentTestName());
    line.set("method", method);
    line.set("target", target);
    line.set("status", status);
    line.set("contentType", contentType);
    // A body can hold arbitrary bytes, which base64 turns into plain ASCII for the JSON text.
    line.set("body", base64(body));
    std::ostringstream text;
    line.stringify(text);
    text << "\n";

    // One write per line in append mode: lines from test processes never interleave.
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A failed ASSERT returns from the function, so write() is never reached with a bad
    // descriptor.
    ASSERT_GE(descriptor, 0) << "cannot open the reply log " << path;
    const std::string bytes = text.str();
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    close(descriptor);
    ASSERT_EQ(written, static_cast<ssize_t>(bytes.size())) << "short write to the reply log " << path;
}

}  // namespace quorbal::Testing
