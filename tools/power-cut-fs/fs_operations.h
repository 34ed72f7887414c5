#pragma once

#define FUSE_USE_VERSION 314
#include <fuse.h>

#include <mutex>
#include <string>

#include "volatile_journal.h"

namespace power_cut {

// The mount's shared state; every operation and every cut runs under `mutex`. While `cutting` is set
// (the power is off and the process above is still dying) every operation fails with EIO.
struct MountState {
    MountState(int rootFolder, const std::string& graveName, unsigned seed)
        : root(rootFolder), grave(graveName), journal(rootFolder, graveName, seed) {}
    const int root;
    const std::string grave;
    VolatileJournal journal;
    std::mutex mutex;
    bool cutting = false;
};

// A pass-through to the backing folder that tells the journal about every change first.
const fuse_operations& passThroughOperations();

}  // namespace power_cut
