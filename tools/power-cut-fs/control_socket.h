#pragma once

#include <string>
#include <thread>

#include "fs_operations.h"

namespace power_cut {

// Serves the mount's commands on a Unix socket, one line in, one line out:
//   cut [PID]    the power goes: PID (if given) is killed, everything not durable is forgotten at that
//                instant, and the answer comes once PID is gone: "cut files=F entries=E conflicts=C torn=0"
//   torn [PID]   the same, keeping a random prefix of the last unsynced write (torn=<bytes kept>)
//   pending      "pending files=F entries=E": what a cut would forget now
//   fail-sync N  the next N file syncs fail with EIO, and what those files held then stays unsynced
class ControlSocket {
public:
    ControlSocket(const std::string& path, MountState& mount);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    void serve();
    std::string answer(const std::string& command);

    const std::string path_;
    MountState& mount_;
    int listener_ = -1;
    std::thread thread_;
};

}  // namespace power_cut
