#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace quorbal::CameraSim {

// The upload is not a multipart body that can be taken apart.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of the part named "file" of a multipart/form-data body; nullopt when there is no such part.
std::optional<std::string> fileFromMultipart(const std::string& contentType, const std::string& body);

}  // namespace quorbal::CameraSim
