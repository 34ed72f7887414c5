/*
 * Cuts the first part's content out of a multipart body held in memory, by searching for the
 * delimiter, the blank line after the part's headers and the next delimiter.
 */
#include "multipart_upload.h"

#include <spdlog/spdlog.h>

#include "log_holder.h"

namespace quorbal::Engine::Test {
namespace {

// The returned nullopt becomes the caller's empty optional, so logging and giving up fit in one
// return statement.
std::nullopt_t failure(const char* line) {
    LogHolder::instance().logger()->error(line);
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<char>> extractFirstPart(const std::string& contentType, const std::string& body) {
    static const std::string kBoundaryParameter = "boundary=";
    static const std::string kBlankLine = "\r\n\r\n";
    const auto parameter = contentType.find(kBoundaryParameter);
    if (parameter == std::string::npos) return failure("Boundary not found in Content-Type");
    // Everything after "boundary=", as sent: no quote or parameter stripping.
    const std::string delimiter = "--" + contentType.substr(parameter + kBoundaryParameter.size());

    const auto first = body.find(delimiter);
    if (first == std::string::npos) return failure("Boundary not found in request body");
    const auto blank = body.find(kBlankLine, first);
    if (blank == std::string::npos) return failure("File data start not found");
    const auto start = blank + kBlankLine.size();
    const auto next = body.find(delimiter, start);
    if (next == std::string::npos) return failure("File data end not found");
    // The CR LF before the next delimiter belongs to the framing.
    if (next < 2 || start >= next - 2) return failure("Invalid file data range");
    return std::vector<char>(body.begin() + static_cast<std::ptrdiff_t>(start),
                             body.begin() + static_cast<std::ptrdiff_t>(next - 2));
}

}  // namespace quorbal::Engine::Test
