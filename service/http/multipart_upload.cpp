/*
 * Keeps a multipart request body in a temporary file and finds where the content of its first part
 * lies, without loading the whole body into memory. The delimiter taken from the content type
 * drives a chain of forward searches, each starting where the one before it ended. The resulting
 * range names the stored file and holds none of its bytes, so it is of use only while the
 * StoredBody that owns the file lives.
 */
#include "multipart_upload.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <spdlog/spdlog.h>

#include "data_folders.h"
#include "log_holder.h"
#include "platform.h"
#include "request_body.h"

namespace quorbal::Engine::Test {
namespace {

constexpr std::uint64_t kNotFound = ~std::uint64_t{0};
constexpr std::size_t kSearchBlock = 64 * 1024;

// Its return type converts to both optional results below, so a caller logs and gives up in one
// statement.
std::nullopt_t failure(const char* line) {
    LogHolder::instance().logger()->error(line);
    return std::nullopt;
}

// Offset of the first `pattern` at or after `from`, reading the file a block at a time.
std::uint64_t findInFile(std::ifstream& file, const std::string& pattern, std::uint64_t from) {
    // An earlier search may have read to the end of the file, and with the fail bit still set the
    // seek would do nothing.
    file.clear();
    file.seekg(static_cast<std::streamoff>(from));
    std::string window;
    std::uint64_t windowStart = from;
    std::vector<char> block(kSearchBlock);
    for (;;) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto count = static_cast<std::size_t>(file.gcount());
        if (count == 0) return kNotFound;
        window.append(block.data(), count);
        const auto found = window.find(pattern);
        if (found != std::string::npos) return windowStart + found;
        // Keep just enough of the tail for a match that straddles two blocks.
        const std::size_t keep = std::min(window.size(), pattern.size() - 1);
        // With a 4-byte pattern and a first block of 65536 bytes, 3 bytes stay and the window
        // start moves to 65533, so offsets remain relative to the file.
        windowStart += window.size() - keep;
        window.erase(0, window.size() - keep);
    }
}

}  // namespace

std::optional<std::string> multipartDelimiter(const std::string& contentType) {
    static const std::string kBoundaryParameter = "boundary=";
    const auto parameter = contentType.find(kBoundaryParameter);
    if (parameter == std::string::npos) return failure("Boundary not found in Content-Type");
    return "--" + contentType.substr(parameter + kBoundaryParameter.size());
}

std::optional<REST::FileRange> locateFirstPart(const std::string& delimiter, const std::string& bodyPath) {
    static const std::string kBlankLine = "\r\n\r\n";
    std::ifstream file(bodyPath, std::ios::binary);
    // An unreadable file is a failure on this side and throws; a body that cannot be taken apart
    // gives nullopt.
    if (!file) throw std::runtime_error("cannot read the stored upload");

    const auto first = findInFile(file, delimiter, 0);
    if (first == kNotFound) return failure("Boundary not found in request body");
    const auto blank = findInFile(file, kBlankLine, first);
    if (blank == kNotFound) return failure("File data start not found");
    const auto start = blank + kBlankLine.size();
    // The closing delimiter begins with the same text, so this also ends a part that is the last
    // one.
    const auto next = findInFile(file, delimiter, start);
    if (next == kNotFound) return failure("File data end not found");
    // The CR LF before the next delimiter belongs to the framing.
    if (next < 2 || start >= next - 2) return failure("Invalid file data range");
    // With start 100 and the next delimiter at 152 the length is 50; at 102 the part is empty and
    // was refused above.
    return REST::FileRange{bodyPath, start, next - 2 - start};
}

StoredBody::StoredBody(RequestBody& body) : path_(createTemporaryFile("upload_", ".part")) {
    if (path_.empty()) throw std::runtime_error("cannot create a temporary file for the upload");
    // A constructor that throws gets no destructor call, so the file has to be removed here.
    try {
        std::string error;
        const auto file = Platform::openWriteBehind(path_, error);
        if (!file) throw std::runtime_error("cannot open the temporary file for the upload: " + error);
        body.copyTo(*file);
        file->flush();
        if (!*file) throw std::runtime_error("cannot write the temporary file for the upload");
    } catch (...) {
        std::remove(path_.c_str());
        throw;
    }
}

StoredBody::~StoredBody() {
    std::remove(path_.c_str());
}

}  // namespace quorbal::Engine::Test
