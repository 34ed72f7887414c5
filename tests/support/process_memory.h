#pragma once

#include <sys/types.h>

namespace quorbal::Testing {

// Resident memory of a process (from /proc/<pid>/status; the working set on Windows), in KiB.
struct ResidentMemory {
    long currentKiB = -1;  // VmRSS
    long peakKiB = -1;     // VmHWM: the highest since start or since the last resetPeakMemory
};
ResidentMemory residentMemory(pid_t pid);
// Threads of this process (from /proc/self/status; a snapshot of the system's threads on Windows); -1
// when unknown.
int threadCount();
// The peak starts again from the current size (written to /proc/<pid>/clear_refs); false on failure.
bool resetPeakMemory(pid_t pid);

}  // namespace quorbal::Testing
