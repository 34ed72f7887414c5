#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Where a damaged database goes: beside it, under its name and the time, for whoever wants to look at it.
namespace quorbal::Engine::Test {

constexpr std::size_t kSetAsideKept = 3;

// "<path>.damaged-YYYYMMDDTHHMMSSZ" for that UTC time.
std::string setAsidePath(const std::string& path, std::chrono::system_clock::time_point time);

// Renames the database and its write-ahead log aside (the log as "<aside>-wal", so that the set-aside
// file opens with it), removes its shared-memory file, makes both private and keeps only the newest
// `kept` set-aside databases. Returns the set-aside path; throws when the database cannot be moved.
std::string setAsideDatabase(const std::string& path, std::chrono::system_clock::time_point time,
                             std::size_t kept = kSetAsideKept);

// The database with its "-wal" and "-shm" files; none may remain.
void removeDatabaseFiles(const std::string& path);

// A damage seen while running is remembered in a file beside the database, so that the next start
// sets the database aside even if its quick check passes.
std::string damageMarkPath(const std::string& path);
bool markDamage(const std::string& path);

}  // namespace quorbal::Engine::Test
