#pragma once

#include <exception>
#include <string>

namespace quorbal::Engine::Test {

// Why a request failed without a mapped reply, for its log line: the exception's own text, but never
// the request's bytes (a body may hold a secret), so a body that is not JSON is named as such.
std::string failureReason(std::exception_ptr failure);

}  // namespace quorbal::Engine::Test
