#pragma once

#include <optional>
#include <string>

#include "restclient.h"

namespace quorbal::Engine::Test {

class RequestBody;

// "--" followed by everything after "boundary=" in the content type, as sent (no quote or parameter
// stripping); nullopt, after the error line, when there is none.
std::optional<std::string> multipartDelimiter(const std::string& contentType);

// Where the file bytes of the first part lie in a stored multipart body; part headers are not
// examined. nullopt, after one error line saying why, when the body cannot be taken apart.
std::optional<REST::FileRange> locateFirstPart(const std::string& delimiter, const std::string& bodyPath);

// A request body kept in a new private temporary file (mode 0600) for as long as this object lives.
class StoredBody {
public:
    // Throws PayloadTooLarge past the upload limit, and when the file cannot be made or written.
    explicit StoredBody(RequestBody& body);
    ~StoredBody();
    StoredBody(const StoredBody&) = delete;
    StoredBody& operator=(const StoredBody&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quorbal::Engine::Test
