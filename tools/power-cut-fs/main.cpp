// sightra-power-cut-fs: a pass-through file system for tests that forgets, on command, everything that
// was not made durable, as a disk does when the power goes.
//   sightra-power-cut-fs BACKING MOUNTPOINT CONTROL_SOCKET [SEED]
// Runs in the foreground until unmounted or sent SIGTERM; commands in control_socket.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "control_socket.h"
#include "fs_operations.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL_SOCKET [SEED]\n", argv[0]);
        return 2;
    }
    const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const std::string grave = ".power-cut-grave";
    power_cut::removeTree(root, grave);
    mkdirat(root, grave.c_str(), 0700);
    const unsigned seed = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 1;
    try {
        power_cut::MountState mount(root, grave, seed);
        power_cut::ControlSocket control(argv[3], mount);
        std::string name = argv[0];
        std::vector<char*> arguments = {name.data(), argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                                        const_cast<char*>("fsname=power-cut,subtype=power-cut,max_threads=16,max_idle_threads=8")};
        const int code = fuse_main(static_cast<int>(arguments.size()), arguments.data(),
                                   &power_cut::passThroughOperations(), &mount);
        return code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
