#pragma once

#include <exception>
#include <string>

namespace quorbal::Engine::Sync {

// The message of a failure for a log line, escaped; Poco's exceptions give their full display text.
std::string errorText(const std::exception& error);

}  // namespace quorbal::Engine::Sync
