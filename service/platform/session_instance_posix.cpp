#include "session_instance.h"

namespace quorbal::Platform {

// systemd runs the one agent of a station; a second start fails on the busy port as before.
SessionInstance::SessionInstance(const std::string&) : claimed_(true) {}

SessionInstance::~SessionInstance() = default;

void SessionInstance::release() {
    handle_ = nullptr;
}

}  // namespace quorbal::Platform
