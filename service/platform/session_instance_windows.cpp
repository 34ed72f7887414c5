#include "session_instance.h"

#include <windows.h>

namespace quorbal::Platform {

SessionInstance::SessionInstance(const std::string& name) {
    // The mutex is never owned: its existence is the mark, and it goes with its last handle.
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Local\\" + name).c_str());
    if (mutex == nullptr) {
        // Nothing can mark this process; the busy port still stops a true second agent.
        claimed_ = true;
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return;
    }
    handle_ = mutex;
    claimed_ = true;
}

SessionInstance::~SessionInstance() {
    release();
}

void SessionInstance::release() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

}  // namespace quorbal::Platform
