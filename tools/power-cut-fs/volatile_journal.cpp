/*
 * Remembers how to take back whatever has not been synced. For file content it keeps the durable
 * size and the old blocks per inode; for names it keeps an ordered list of changes, with removed
 * or replaced items parked in the grave folder. Syncing a file or folder drops the records it
 * makes durable, and cut() plays the rest back, content first and then names from newest to
 * oldest. Nothing here locks, so callers must hold the mount's mutex.
 */
#include "volatile_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace power_cut {
namespace {

constexpr off_t kBlock = 4096;
// Caps the copy of the last write at 1 MiB, so a torn prefix comes from its first 1 MiB at most.
constexpr std::size_t kLastWriteKept = 1 << 20;

// Device and inode together name a file whatever it is called, so records survive renames and
// cover all hard links.
InodeKey keyOf(const struct stat& info) {
    return InodeKey{info.st_dev, info.st_ino};
}

// "a/b/c" gives "a/b", and a name without a slash gives ".", the backing folder.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool exists(int root, const std::string& path) {
    struct stat info {};
    return fstatat(root, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool emptyFolder(int root, const std::string& path) {
    const int fd = openat(root, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be read counts as not empty, so a rename will not replace it.
    if (fd < 0) return false;
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") empty = false;
    }
    closedir(folder);
    return empty;
}

}  // namespace

bool removeTree(int folder, const std::string& path) {
    struct stat info {};
    // A missing path counts as success. Links are not followed, so a symlink is removed and its
    // target left alone.
    if (fstatat(folder, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return unlinkat(folder, path.c_str(), 0) == 0;
    const int fd = openat(folder, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return false;
    }
    // Names are collected first, so that deleting does not disturb the listing being read.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // A child that cannot be removed makes the final rmdir fail, which reports it. The listing
    // owns fd, so it is closed only after this loop.
    for (const auto& name : names) removeTree(fd, name);
    closedir(listing);
    return unlinkat(folder, path.c_str(), AT_REMOVEDIR) == 0;
}

VolatileJournal::VolatileJournal(int root, std::string grave, unsigned seed)
    : root_(root), grave_(std::move(grave)), random_(seed) {}

VolatileJournal::~VolatileJournal() {
    // Only closes descriptors and rolls nothing back; what is left in the grave is cleared by main
    // at the next start.
    for (auto& [key, undo] : files_) close(undo.fd);
}

// Finds the file's undo record or starts one, taking the present size as the durable one. It must
// therefore run before the first change since the last sync.
VolatileJournal::FileUndo& VolatileJournal::undoFor(int fd) {
    struct stat info {};
    fstat(fd, &info);
    const auto found = files_.find(keyOf(info));
    if (found != files_.end()) return found->second;
    FileUndo& undo = files_[keyOf(info)];
    // The duplicate outlives the program's handle and keeps the inode in use, so its number cannot
    // pass to another file while the record exists.
    undo.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    undo.durableSize = info.st_size;
    return undo;
}

void VolatileJournal::beforeWrite(int fd, off_t offset, std::size_t length) {
    if (length == 0) return;
    FileUndo& undo = undoFor(fd);
    const off_t last = offset + static_cast<off_t>(length) - 1;
    // Blocks past the durable size need no copy, since a cut truncates them away. With durable
    // size 10000, a write of 4000 bytes at 5000 saves block 1 in full and the 1808 durable bytes
    // of block 2.
    for (off_t block = offset / kBlock; block <= last / kBlock && block * kBlock < undo.durableSize; ++block) {
        // The first copy is the durable one; a later copy would hold unsynced data.
        if (undo.blocks.count(block) != 0) continue;
        std::string bytes(static_cast<std::size_t>(std::min(kBlock, undo.durableSize - block * kBlock)), '\0');
        const ssize_t got = pread(undo.fd, bytes.data(), bytes.size(), block * kBlock);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        undo.blocks.emplace(block, std::move(bytes));
    }
}

void VolatileJournal::beforeTruncate(int fd, off_t length) {
    FileUndo& undo = undoFor(fd);
    // Shrinking is treated as overwriting the tail: from 10000 to 6000 saves the blocks from byte
    // 6000 on. Growing only needs the size noted by undoFor().
    if (length < undo.durableSize) beforeWrite(fd, length, static_cast<std::size_t>(undo.durableSize - length));
}

void VolatileJournal::afterWrite(int fd, off_t offset, const char* data, std::size_t length) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return;
    lastWrite_.key = keyOf(info);
    lastWrite_.offset = offset;
    lastWrite_.data.assign(data, std::min(length, kLastWriteKept));
    lastWriteHeld_ = true;
}

bool VolatileJournal::fileSynced(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    if (failingSyncs_ > 0) {
        --failingSyncs_;
        // Marks the record so that it stays until a cut, even if the file had no unsynced change
        // before.
        undoFor(fd).failedSync = true;
        return false;
    }
    const auto found = files_.find(keyOf(info));
    // After a failed sync later ones report success, yet the old content is kept and a cut still
    // goes back to it.
    if (found != files_.end() && found->second.failedSync) return true;
    if (found != files_.end()) {
        close(found->second.fd);
        files_.erase(found);
    }
    // Keys are compared with < alone, so neither being smaller means the same file. Its last write
    // is durable now and can no longer be torn.
    if (lastWriteHeld_ && !(lastWrite_.key < keyOf(info)) && !(keyOf(info) < lastWrite_.key)) lastWriteHeld_ = false;
    return true;
}

InodeKey VolatileJournal::folderOf(const std::string& path) const {
    struct stat info {};
    fstatat(root_, parentOf(path).c_str(), &info, 0);
    return keyOf(info);
}

std::string VolatileJournal::newGraveName() {
    // The counter is not reset by a cut, so a grave name is not used twice in one run.
    return grave_ + "/" + std::to_string(++graveCounter_);
}

void VolatileJournal::record(EntryUndo entry) {
    // Changes and folder syncs draw from one counter, which lets folderSynced() tell which came
    // first.
    entry.sequence = ++sequence_;
    entries_.push_back(std::move(entry));
}

void VolatileJournal::created(const std::string& path) {
    EntryUndo entry;
    entry.kind = Kind::Created;
    entry.path = path;
    entry.folders = {folderOf(path)};
    record(std::move(entry));
}

int VolatileJournal::unlinkEntry(const std::string& path) {
    struct stat info {};
    if (fstatat(root_, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    // The rename below would move a folder too, so unlink's refusal has to be made here.
    if (S_ISDIR(info.st_mode)) return -EISDIR;
    EntryUndo entry;
    entry.kind = Kind::Unlinked;
    entry.path = path;
    entry.folders = {folderOf(path)};
    entry.graveName = newGraveName();
    if (renameat(root_, path.c_str(), root_, entry.graveName.c_str()) != 0) return -errno;
    record(std::move(entry));
    return 0;
}

void VolatileJournal::removedFolder(const std::string& path, mode_t mode) {
    EntryUndo entry;
    entry.kind = Kind::RemovedFolder;
    entry.path = path;
    entry.mode = mode;
    entry.folders = {folderOf(path)};
    record(std::move(entry));
}

int VolatileJournal::renameEntry(const std::string& from, const std::string& to) {
    struct stat source {};
    struct stat target {};
    if (fstatat(root_, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    EntryUndo entry;
    entry.kind = Kind::Renamed;
    entry.from = from;
    entry.path = to;
    entry.folders = {folderOf(from)};
    const InodeKey toFolder = folderOf(to);
    // A move between two folders is durable only when both are synced; within one folder a single
    // key is enough.
    if (entry.folders[0] < toFolder || toFolder < entry.folders[0]) entry.folders.push_back(toFolder);
    if (fstatat(root_, to.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        // Renaming between two hard links of one file does nothing, and returning here keeps the
        // target out of the grave.
        if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) return 0;  // two names of one file
        // These checks stand in for the kernel's own, which would find no target once it has moved
        // to the grave.
        if (S_ISDIR(target.st_mode) && !S_ISDIR(source.st_mode)) return -EISDIR;
        if (!S_ISDIR(target.st_mode) && S_ISDIR(source.st_mode)) return -ENOTDIR;
        if (S_ISDIR(target.st_mode) && !emptyFolder(root_, to)) return -ENOTEMPTY;
        entry.graveName = newGraveName();
        if (renameat(root_, to.c_str(), root_, entry.graveName.c_str()) != 0) return -errno;
    }
    if (renameat(root_, from.c_str(), root_, to.c_str()) != 0) {
        // Saved first, because putting the old target back may change errno.
        const int error = errno;
        if (!entry.graveName.empty()) renameat(root_, entry.graveName.c_str(), root_, to.c_str());
        return -error;
    }
    record(std::move(entry));
    return 0;
}

void VolatileJournal::folderSynced(const std::string& path) {
    struct stat info {};
    if (fstatat(root_, path.c_str(), &info, 0) != 0) return;
    syncedAt_[keyOf(info)] = ++sequence_;
    // Every folder of the entry must have been synced after the change. If a move from a to b is
    // number 5, syncing a as 6 keeps it, and syncing b as 7 settles it.
    const auto durable = [this](const EntryUndo& entry) {
        return std::all_of(entry.folders.begin(), entry.folders.end(), [&](const InodeKey& folder) {
            const auto synced = syncedAt_.find(folder);
            return synced != syncedAt_.end() && synced->second > entry.sequence;
        });
    };
    std::vector<EntryUndo> kept;
    for (auto& entry : entries_) {
        if (durable(entry)) {
            settle(entry);
        } else {
            kept.push_back(std::move(entry));
        }
    }
    entries_ = std::move(kept);
}

void VolatileJournal::settle(const EntryUndo& entry) {
    // The change can no longer be undone, so the item it replaced or removed is deleted for good.
    if (!entry.graveName.empty()) removeTree(root_, entry.graveName);
}

void VolatileJournal::undo(const EntryUndo& entry, CutReport& report) {
    bool done = false;
    switch (entry.kind) {
        case Kind::Created:
            // Takes a created folder away with whatever is in it.
            done = exists(root_, entry.path) && removeTree(root_, entry.path);
            break;
        case Kind::Unlinked:
            done = !exists(root_, entry.path) &&
                   renameat(root_, entry.graveName.c_str(), root_, entry.path.c_str()) == 0;
            break;
        case Kind::RemovedFolder:
            done = mkdirat(root_, entry.path.c_str(), entry.mode & 07777) == 0;
            break;
        case Kind::Renamed:
            // The moved item goes back first, which frees the name for the target it had replaced.
            done = !exists(root_, entry.from) && renameat(root_, entry.path.c_str(), root_, entry.from.c_str()) == 0;
            if (done && !entry.graveName.empty())
                done = renameat(root_, entry.graveName.c_str(), root_, entry.path.c_str()) == 0;
            break;
    }
    ++report.entries;
    // A step that cannot be undone is counted and the rollback goes on.
    if (!done) ++report.conflicts;
}

CutReport VolatileJournal::cut(bool torn) {
    CutReport report;
    for (auto& [key, undo] : files_) {
        for (const auto& [block, bytes] : undo.blocks)
            if (pwrite(undo.fd, bytes.data(), bytes.size(), block * kBlock) != static_cast<ssize_t>(bytes.size()))
                ++report.conflicts;
        // Drops bytes added past the durable end, or restores the size of a file that was
        // shortened.
        if (ftruncate(undo.fd, undo.durableSize) != 0) ++report.conflicts;
        ++report.files;
    }
    if (torn && lastWriteHeld_) {
        const auto found = files_.find(lastWrite_.key);
        if (found != files_.end() && !lastWrite_.data.empty()) {
            // The upper bound is one less than the data, so the write is never kept whole: 100
            // bytes leave 0 to 99. It runs after the restore, so the prefix lies over the old
            // content.
            const std::size_t kept =
                std::uniform_int_distribution<std::size_t>(0, lastWrite_.data.size() - 1)(random_);
            if (kept > 0 && pwrite(found->second.fd, lastWrite_.data.data(), kept, lastWrite_.offset) > 0)
                report.tornBytes = kept;
        }
    }
    for (auto& [key, undo] : files_) close(undo.fd);
    files_.clear();
    lastWriteHeld_ = false;
    // Newest first, as later changes build on earlier ones: after creating a and renaming it to b,
    // b must become a again before a can be removed.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) undo(*entry, report);
    entries_.clear();
    syncedAt_.clear();
    // Whatever is still in the grave belonged to no change that could come back.
    removeTree(root_, grave_);
    // The grave must exist again, or the next unlink would have nowhere to move its file.
    mkdirat(root_, grave_.c_str(), 0700);
    return report;
}

}  // namespace power_cut
