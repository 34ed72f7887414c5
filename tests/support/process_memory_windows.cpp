/*
 * Answers the same memory and thread questions through the Windows process and snapshot APIs, with
 * -1 or false where there is no answer.
 */
#include "process_memory.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

namespace quorbal::Testing {

ResidentMemory residentMemory(pid_t pid) {
    ResidentMemory memory;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Without a process handle both fields keep their -1.
    if (process == nullptr) return memory;
    PROCESS_MEMORY_COUNTERS counters{};
    if (GetProcessMemoryInfo(process, &counters, sizeof(counters))) {
        // The counters are in bytes: 5242880 becomes 5120 KiB.
        memory.currentKiB = static_cast<long>(counters.WorkingSetSize / 1024);
        memory.peakKiB = static_cast<long>(counters.PeakWorkingSetSize / 1024);
    }
    CloseHandle(process);
    return memory;
}

int threadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id is passed, so this
        // process's threads are picked out by owner.
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// Windows keeps a process's peak working set for its whole life.
bool resetPeakMemory(pid_t /*pid*/) {
    return false;
}

}  // namespace quorbal::Testing
