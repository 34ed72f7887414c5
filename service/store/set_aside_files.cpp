/*
 * Gets a damaged SQLite database out of the way by renaming it, which leaves its old path free and
 * its bytes readable. setAsideDatabase picks an unused name, moves the database, lets its log
 * follow, clears what remains at the old path and then prunes older copies. A failed rename of the
 * database throws, while errors from the later renames and removals are dropped. Copies are found
 * again by name alone, so setAsidePath and setAsideDatabases must build on the same infix.
 */
#include "set_aside_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include "platform.h"

namespace quorbal::Engine::Test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetAsideInfix = ".damaged-";
constexpr const char* kCompanions[] = {"-wal", "-shm"};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The set-aside databases of `path`, oldest first (their names sort by time).
std::vector<std::string> setAsideDatabases(const std::string& path) {
    const fs::path database(path);
    const std::string prefix = database.filename().string() + kSetAsideInfix;
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator entry(database.parent_path().empty() ? fs::path(".") : database.parent_path(), error),
         end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Companion files share the prefix but belong to their database; counted here, they would
        // use up places meant for databases.
        if (name.rfind(prefix, 0) != 0 || endsWith(name, "-wal") || endsWith(name, "-shm")) continue;
        found.push_back(entry->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::string setAsidePath(const std::string& path, std::chrono::system_clock::time_point time) {
    const auto stamp = Poco::Timestamp::fromEpochTime(std::chrono::system_clock::to_time_t(time));
    return path + kSetAsideInfix + Poco::DateTimeFormatter::format(stamp, "%Y%m%dT%H%M%SZ");
}

std::string setAsideDatabase(const std::string& path, std::chrono::system_clock::time_point time, std::size_t kept) {
    std::string aside = setAsidePath(path, time);
    std::error_code error;
    // Two in the same second keep both.
    for (int n = 2; fs::exists(aside, error); ++n) aside = setAsidePath(path, time) + "-" + std::to_string(n);
    fs::rename(path, aside, error);
    if (error) throw std::runtime_error("Cannot set " + path + " aside: " + error.message());
    Platform::makePrivateFile(aside);
    // Committed transactions may still be in the log only, so it has to follow the database under
    // the matching name.
    if (fs::exists(path + "-wal", error)) {
        fs::rename(path + "-wal", aside + "-wal", error);
        if (!error) Platform::makePrivateFile(aside + "-wal");
    }
    // SQLite rebuilds this index from the log when the database is opened, so nothing is lost with
    // it.
    fs::remove(path + "-shm", error);
    fs::remove(damageMarkPath(path), error);

    std::vector<std::string> all = setAsideDatabases(path);
    // The list is oldest first: with 5 found and 3 kept, indexes 0 and 1 go.
    for (std::size_t i = 0; i + kept < all.size(); ++i) removeDatabaseFiles(all[i]);
    return aside;
}

void removeDatabaseFiles(const std::string& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    for (const char* companion : kCompanions) fs::remove(path + companion, ignored);
}

std::string damageMarkPath(const std::string& path) {
    return path + ".damage-seen";
}

bool markDamage(const std::string& path) {
    // Opening creates the file or empties it; nothing is written, since its presence is the mark.
    std::ofstream mark(damageMarkPath(path), std::ios::trunc);
    return static_cast<bool>(mark);
}

}  // namespace quorbal::Engine::Test
