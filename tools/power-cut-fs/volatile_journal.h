#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

// What a disk would forget at a power cut: the bytes written to a file since its last fsync, and the
// changes of a folder's entries (create, rename, unlink) since that folder's last fsync. The backing
// folder always holds the live state; the journal holds what is needed to turn it back into the
// durable one. Not thread-safe: the caller serialises every call.
namespace power_cut {

struct InodeKey {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const InodeKey& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

struct CutReport {
    std::size_t files = 0;      // files whose unsynced bytes were dropped
    std::size_t entries = 0;    // folder-entry changes undone
    std::size_t conflicts = 0;  // undo steps that found the tree changed under them
    std::size_t tornBytes = 0;  // bytes of the last unsynced write kept in torn mode
};

class VolatileJournal {
public:
    // `root` is a descriptor of the backing folder; `grave` the name (under it) of the hidden folder that
    // keeps unlinked entries until their removal is durable.
    VolatileJournal(int root, std::string grave, unsigned seed);
    ~VolatileJournal();
    VolatileJournal(const VolatileJournal&) = delete;
    VolatileJournal& operator=(const VolatileJournal&) = delete;

    // Before `fd` (open for reading and writing) changes in [offset, offset + length), or is cut or
    // grown to `length` bytes.
    void beforeWrite(int fd, off_t offset, std::size_t length);
    void beforeTruncate(int fd, off_t length);
    // After a write that landed: kept for torn mode.
    void afterWrite(int fd, off_t offset, const char* data, std::size_t length);
    // False when the sync fails: as a disk's failed flush, the bytes held then never become durable
    // (the kernel counts them clean), however often the file is synced again afterwards.
    bool fileSynced(int fd);
    void failNextSyncs(std::size_t count) { failingSyncs_ = count; }

    // Folder entries; paths are relative to the root. Each is recorded after the change was made.
    void created(const std::string& path);
    // Moves the entry into the grave instead of removing it; returns 0 or -errno.
    int unlinkEntry(const std::string& path);
    void removedFolder(const std::string& path, mode_t mode);
    // Renames, keeping a replaced target in the grave; returns 0 or -errno.
    int renameEntry(const std::string& from, const std::string& to);
    void folderSynced(const std::string& path);

    CutReport cut(bool torn);
    std::size_t unsyncedFiles() const { return files_.size(); }
    std::size_t unsyncedEntries() const { return entries_.size(); }

private:
    struct FileUndo {
        int fd = -1;
        off_t durableSize = 0;
        std::map<off_t, std::string> blocks;  // block index -> durable bytes
        bool failedSync = false;
    };
    enum class Kind { Created, Unlinked, RemovedFolder, Renamed };
    struct EntryUndo {
        std::uint64_t sequence = 0;
        Kind kind = Kind::Created;
        std::string path;      // created, unlinked, removed folder, rename target
        std::string from;      // rename source
        std::string graveName;  // what the change moved into the grave, if anything
        mode_t mode = 0;
        std::vector<InodeKey> folders;  // the folders whose fsync makes it durable
    };
    struct LastWrite {
        InodeKey key;
        off_t offset = 0;
        std::string data;
    };

    FileUndo& undoFor(int fd);
    InodeKey folderOf(const std::string& path) const;
    std::string newGraveName();
    void settle(const EntryUndo& entry);
    void undo(const EntryUndo& entry, CutReport& report);
    void record(EntryUndo entry);

    const int root_;
    const std::string grave_;
    std::mt19937 random_;
    std::map<InodeKey, FileUndo> files_;
    std::vector<EntryUndo> entries_;
    std::map<InodeKey, std::uint64_t> syncedAt_;
    std::uint64_t sequence_ = 0;
    std::uint64_t graveCounter_ = 0;
    LastWrite lastWrite_;
    bool lastWriteHeld_ = false;
    std::size_t failingSyncs_ = 0;
};

// Removes a tree relative to `folder`; true when nothing is left.
bool removeTree(int folder, const std::string& path);

}  // namespace power_cut
