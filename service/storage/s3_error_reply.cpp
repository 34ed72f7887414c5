/*
 * Turns the status and body of a failed request into an S3Error by plain text search, without an
 * XML parser. A code found in the body wins; otherwise the status alone supplies name and message.
 */
#include "s3_error_reply.h"

#include <Poco/Net/HTTPResponse.h>

namespace quorbal::Engine::Sync {
namespace {

// Works in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Unknown entities and numeric references are copied as they stand.
std::string unescapeXml(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string plain;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, character] : entities) {
                const std::string name(entity);
                if (text.compare(i, name.size(), name) == 0) {
                    plain.push_back(character);
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) plain.push_back(text[i++]);
    }
    return plain;
}

// The text of <tag>...</tag> inside `xml`, or nothing.
bool xmlElement(const std::string& xml, const std::string& tag, std::string& value) {
    // Only the bare tag matches: one with attributes or a namespace prefix isn't found.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const size_t begin = xml.find(open);
    if (begin == std::string::npos) return false;
    const size_t end = xml.find(close, begin + open.size());
    if (end == std::string::npos) return false;
    // For "<Code>NoSuchKey</Code>" begin is 0, the opening tag has 6 characters and end is 15, so
    // 15 - 0 - 6 = 9 characters are taken.
    value = unescapeXml(xml.substr(begin + open.size(), end - begin - open.size()));
    return true;
}

}  // namespace

S3Error s3ErrorOfReply(int status, const std::string& body) {
    S3Error error;
    error.httpStatus = status;
    if (body.find("<Error>") != std::string::npos && xmlElement(body, "Code", error.name)) {
        // The result is ignored on purpose: a document with a code but no message is still S3's
        // answer, and the message stays empty.
        xmlElement(body, "Message", error.message);
        return error;
    }
    error.name = "HTTP " + std::to_string(status);
    // The standard phrase: what a peer sends there is free text (and absent in HTTP/2).
    error.message = Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    return error;
}

}  // namespace quorbal::Engine::Sync
