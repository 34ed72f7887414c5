#pragma once

#include <string>

namespace quorbal::CameraSim {

// The camera's picture: a small, real, decodable JPEG.
const std::string& sampleJpeg();

}  // namespace quorbal::CameraSim
