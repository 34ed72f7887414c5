/*
 * Percent-encodes text for request targets and resolves references against a base path, working on
 * strings alone with no shared state. The two encoders differ in how they read their input:
 * percentEncode takes raw text and escapes its % signs too, while encodeTargetPart expects escapes
 * already written and keeps them. resolveReference cuts off fragment and query, merges and
 * normalises the path, and encodes last.
 */
#include "uri_text.h"

namespace quorbal::Engine::REST {
namespace {

constexpr std::string_view kAlwaysEncoded = "%<>{}|\\\"^`!*'()$,[]";
// Characters that may never appear raw in a request target.
constexpr std::string_view kNotInTarget = "<>{}|\\\"^`[]";

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The unsigned byte keeps both table indexes within 0 to 15: 0xC3 gives C and 3, hence %C3.
void appendEscape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Keeps the escapes a caller wrote and encodes what cannot stand in a request line.
std::string encodeTargetPart(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // A % counts as an escape only with two hex digits after it, so %2F passes through while a
        // final 50% becomes 50%25.
        const bool escape = c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
        const bool plain = byte > 0x20 && byte < 0x7F && c != '%' && kNotInTarget.find(c) == std::string_view::npos;
        if (escape || plain) {
            out += c;
        } else {
            appendEscape(out, byte);
        }
    }
    return out;
}

void dropLastSegment(std::string& output) {
    const size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

// Moves one segment at a time from input to output; a parent step takes the last one back. For
// /a/b/../c the output grows to /a/b, shrinks to /a and ends as /a/c. Steps above the root find
// nothing left to drop.
std::string removeDotSegments(std::string input) {
    std::string output;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0) {
            input.erase(0, 2);
        } else if (input.rfind("/./", 0) == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0) {
            input.erase(0, 3);
            dropLastSegment(output);
        } else if (input == "/..") {
            input = "/";
            dropLastSegment(output);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            const size_t next = input.find('/', 1);
            output += input.substr(0, next);
            input.erase(0, next);
        }
    }
    return output;
}

}  // namespace

std::string encodePathSegment(std::string_view text) {
    // percentEncode leaves dots alone, and removeDotSegments would consume a bare one; it compares
    // literal dots, so %2E survives.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return percentEncode(text, "/?#;:@&=+");
}

std::string percentEncode(std::string_view text, std::string_view reserved) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (!unreserved && (byte <= 0x20 || byte >= 0x7F || kAlwaysEncoded.find(c) != std::string_view::npos ||
                            reserved.find(c) != std::string_view::npos)) {
            appendEscape(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string resolveReference(const std::string& basePath, const std::string& reference) {
    // Cut first, so that a ? inside the fragment does not start a query.
    const std::string withoutFragment = reference.substr(0, reference.find('#'));
    const size_t question = withoutFragment.find('?');
    const std::string referencePath = withoutFragment.substr(0, question);

    std::string path;
    if (referencePath.empty()) {
        path = basePath;
    } else if (referencePath[0] == '/') {
        path = removeDotSegments(referencePath);
    } else {
        // Keeps the base up to its last slash: x against /api/v1 gives /api/x, against /api/v1/ it
        // gives /api/v1/x.
        const size_t slash = basePath.rfind('/');
        const std::string directory = slash == std::string::npos ? "/" : basePath.substr(0, slash + 1);
        path = removeDotSegments(directory + referencePath);
    }
    if (path.empty()) path = "/";

    std::string target = encodeTargetPart(path);
    if (question != std::string::npos) target += '?' + encodeTargetPart(withoutFragment.substr(question + 1));
    return target;
}

}  // namespace quorbal::Engine::REST
