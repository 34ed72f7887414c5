/*
 * Turns FUSE requests into system calls relative to the backing folder's descriptor and keeps the
 * journal informed, so that a cut can take changes back. Nearly every callback runs through
 * guarded(), which holds the mount's mutex, refuses work during a cut and hides the grave. Content
 * is saved in the journal before it is overwritten or truncated; new names and removed folders are
 * recorded after the call succeeds; unlink and rename are carried out by the journal itself. Open
 * files and folders live in a Handle, from open until release.
 */
#include "fs_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace power_cut {
namespace {

// One open file or folder, owned by the fuse_file_info whose fh points to it. The flags are those
// the program asked for, which can differ from the descriptor's, as a write-only file is opened
// for reading too.
struct Handle {
    int fd = -1;
    int flags = 0;
};

// private_data is the MountState that main hands to fuse_main, so this works only inside a FUSE
// callback.
MountState& state() {
    return *static_cast<MountState*>(fuse_get_context()->private_data);
}

Handle& handleOf(const fuse_file_info* info) {
    return *reinterpret_cast<Handle*>(info->fh);
}

// Drops the leading slash, since the *at calls ignore their folder descriptor for an absolute
// path: "/a/b" becomes "a/b" and "/" becomes ".".
std::string relative(const char* path) {
    return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

// The slash is part of the comparison, so "grave/7" is hidden with "grave" itself, while a
// neighbour called "grave2" stays visible.
bool hidden(const MountState& mount, const std::string& path) {
    return path == mount.grave || path.compare(0, mount.grave.size() + 1, mount.grave + "/") == 0;
}

// Runs `operation(mount, relativePath)` under the mount's lock; the grave is never visible.
template <typename Operation>
int guarded(const char* path, Operation operation) {
    MountState& mount = state();
    std::lock_guard<std::mutex> lock(mount.mutex);
    // Checked after the lock is taken, so a request that waited out the rollback fails as well.
    if (mount.cutting) return -EIO;
    // Callbacks that work on an open handle alone pass a null path and get an empty name, which
    // skips the grave check.
    const std::string name = path == nullptr ? std::string() : relative(path);
    if (path != nullptr && hidden(mount, name)) return -ENOENT;
    return operation(mount, name);
}

// Must wrap the system call directly, as errno holds the cause only until another call changes it.
int result(int returned) {
    return returned < 0 ? -errno : 0;
}

void* initialise(fuse_conn_info* connection, fuse_config* config) {
    // The kernel must not answer from its caches what a cut has changed underneath.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // Without this libfuse renames an open file on unlink, and the journal would see a rename
    // instead of a removal. The open descriptor keeps working when the file moves to the grave.
    config->hard_remove = 1;
    config->use_ino = 1;
    // With write-back caching the kernel would hold written data for a while, and the journal
    // would learn of a write late or merged with others.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // libfuse takes this return value as the new private_data, so state() depends on it.
    return fuse_get_context()->private_data;
}

int getAttributes(const char* path, struct stat* info, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // An open descriptor still answers for its file after the name has been renamed or
        // unlinked.
        if (file != nullptr) return result(fstat(handleOf(file).fd, info));
        return result(fstatat(mount.root, name.c_str(), info, AT_SYMLINK_NOFOLLOW));
    });
}

int access(const char* path, int mask) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        return result(faccessat(mount.root, name.c_str(), mask, AT_SYMLINK_NOFOLLOW));
    });
}

int readLink(const char* path, char* buffer, size_t size) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // readlinkat adds no terminator, so one byte is kept for it: with size 5 the target
        // "abcdef" comes back as "abcd".
        const ssize_t length = readlinkat(mount.root, name.c_str(), buffer, size - 1);
        if (length < 0) return -errno;
        buffer[length] = '\0';
        return 0;
    });
}

int makeFolder(const char* path, mode_t mode) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        if (mkdirat(mount.root, name.c_str(), mode) != 0) return -errno;
        // Recorded only after success; otherwise a cut would try to undo a folder that this call
        // never made.
        mount.journal.created(name);
        return 0;
    });
}

int unlinkFile(const char* path) {
    // The journal moves the file into the grave instead of deleting it, so a cut can rename it
    // back.
    return guarded(path, [&](MountState& mount, const std::string& name) { return mount.journal.unlinkEntry(name); });
}

int removeFolder(const char* path) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // The mode has to be read while the folder exists; the journal needs it to make the folder
        // again.
        struct stat info {};
        if (fstatat(mount.root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
        if (unlinkat(mount.root, name.c_str(), AT_REMOVEDIR) != 0) return -errno;
        mount.journal.removedFolder(name, info.st_mode);
        return 0;
    });
}

int makeSymlink(const char* target, const char* path) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // The target is stored exactly as given; only the link's own path is made relative to the
        // backing folder.
        if (symlinkat(target, mount.root, name.c_str()) != 0) return -errno;
        mount.journal.created(name);
        return 0;
    });
}

int renameEntry(const char* from, const char* to, unsigned int flags) {
    return guarded(from, [&](MountState& mount, const std::string& source) {
        const std::string target = relative(to);
        // guarded() has checked the source only, so the target is checked here.
        if (hidden(mount, target)) return -EACCES;
        // A journal entry describes one move and at most one replaced target, which cannot express
        // a swap of two names.
        if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
        struct stat info {};
        // The mutex is held from this test to the rename, so no other request through the mount
        // can create the target in between.
        if ((flags & RENAME_NOREPLACE) != 0 && fstatat(mount.root, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return -EEXIST;
        return mount.journal.renameEntry(source, target);
    });
}

int makeLink(const char* from, const char* to) {
    return guarded(from, [&](MountState& mount, const std::string& source) {
        const std::string target = relative(to);
        if (hidden(mount, target)) return -EACCES;
        if (linkat(mount.root, source.c_str(), mount.root, target.c_str(), 0) != 0) return -errno;
        // Only the new name is recorded. Undoing it unlinks that name and leaves the file under
        // its first one.
        mount.journal.created(target);
        return 0;
    });
}

int changeMode(const char* path, mode_t mode, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        if (file != nullptr) return result(fchmod(handleOf(file).fd, mode));
        return result(fchmodat(mount.root, name.c_str(), mode, 0));
    });
}

int changeOwner(const char* path, uid_t user, gid_t group, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        if (file != nullptr) return result(fchown(handleOf(file).fd, user, group));
        return result(fchownat(mount.root, name.c_str(), user, group, AT_SYMLINK_NOFOLLOW));
    });
}

int truncateTo(int fd, MountState& mount, off_t size) {
    // Must come before ftruncate, which destroys the bytes the journal has to save.
    mount.journal.beforeTruncate(fd, size);
    return result(ftruncate(fd, size));
}

int truncateFile(const char* path, off_t size, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        if (file != nullptr) return truncateTo(handleOf(file).fd, mount, size);
        // Opened for reading as well, because the journal reads the tail it saves through a
        // duplicate of this descriptor. That duplicate also outlives the close below.
        const int fd = openat(mount.root, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return -errno;
        const int done = truncateTo(fd, mount, size);
        close(fd);
        return done;
    });
}

// The backing file is opened for reading too, so that the journal can keep what a write replaces.
int openBacking(MountState& mount, const std::string& name, int flags, mode_t mode, fuse_file_info* file) {
    // These three flags are handled by hand. O_TRUNC in the real open would drop the content
    // before the journal saved it, so an existing file opened with O_WRONLY | O_CREAT | O_TRUNC is
    // opened O_RDWR and then truncated to 0 through truncateTo().
    int backingFlags = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_CLOEXEC;
    if ((flags & O_ACCMODE) == O_WRONLY) backingFlags = (backingFlags & ~O_ACCMODE) | O_RDWR;
    struct stat before {};
    const bool existed = fstatat(mount.root, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return -EEXIST;
    // O_CREAT is passed on only for a missing name, so that a creation is the case recorded below.
    const int fd = openat(mount.root, name.c_str(), backingFlags | (existed ? 0 : (flags & O_CREAT)), mode);
    if (fd < 0) return -errno;
    if (!existed) mount.journal.created(name);
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
        const int truncated = truncateTo(fd, mount, 0);
        if (truncated != 0) {
            // A failed open gets no release call, so the descriptor is closed here and no Handle
            // is made.
            close(fd);
            return truncated;
        }
    }
    // releaseFile() deletes this Handle. It keeps the caller's flags, which writeFile() searches
    // for O_APPEND.
    file->fh = reinterpret_cast<uint64_t>(new Handle{fd, flags});
    return 0;
}

int createFile(const char* path, mode_t mode, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        return openBacking(mount, name, file->flags | O_CREAT, mode, file);
    });
}

int openFile(const char* path, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // Without O_CREAT a missing file gives ENOENT, so the mode of 0 is never applied.
        return openBacking(mount, name, file->flags & ~O_CREAT, 0, file);
    });
}

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    // Works by handle alone, so a file that was renamed or unlinked after opening can still be
    // read.
    return guarded(nullptr, [&](MountState&, const std::string&) {
        (void)path;
        const ssize_t got = pread(handleOf(file).fd, buffer, size, offset);
        return got < 0 ? -errno : static_cast<int>(got);
    });
}

int writeFile(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    return guarded(nullptr, [&](MountState& mount, const std::string&) {
        (void)path;
        const Handle& handle = handleOf(file);
        // An append goes to the current end whatever offset came in: at size 100, 20 bytes are
        // recorded and written at 100. The mutex keeps two appends from picking the same end.
        if ((handle.flags & O_APPEND) != 0) {
            struct stat info {};
            if (fstat(handle.fd, &info) != 0) return -errno;
            offset = info.st_size;
        }
        mount.journal.beforeWrite(handle.fd, offset, size);
        const ssize_t written = pwrite(handle.fd, buffer, size, offset);
        if (written < 0) return -errno;
        // Uses the count really written, so a short write is not remembered as longer than it was.
        mount.journal.afterWrite(handle.fd, offset, buffer, static_cast<size_t>(written));
        return static_cast<int>(written);
    });
}

int allocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* file) {
    return guarded(nullptr, [&](MountState& mount, const std::string&) {
        (void)path;
        // Only plain allocation is supported; other modes, such as punching holes, would alter
        // content that is not saved here.
        if (mode != 0) return -EOPNOTSUPP;
        const int fd = handleOf(file).fd;
        struct stat info {};
        if (fstat(fd, &info) != 0) return -errno;
        // Growth needs the old size on record. A file of 1000 bytes allocated up to 4096 is cut
        // back to 1000.
        if (offset + length > info.st_size) mount.journal.beforeTruncate(fd, offset + length);
        // posix_fallocate returns the error number itself and does not set errno, so result()
        // would not fit.
        return -posix_fallocate(fd, offset, length);
    });
}

int statistics(const char* path, struct statvfs* info) {
    return guarded(path, [&](MountState& mount, const std::string&) { return result(fstatvfs(mount.root, info)); });
}

// Under the lock too, so that a handle goes only after every operation that used it.
int releaseFile(const char*, fuse_file_info* file) {
    // Does not use guarded(), because the handle must be freed even while a cut makes other
    // operations fail.
    MountState& mount = state();
    std::lock_guard<std::mutex> lock(mount.mutex);
    Handle* handle = reinterpret_cast<Handle*>(file->fh);
    close(handle->fd);
    delete handle;
    return 0;
}

int syncFile(const char* path, int, fuse_file_info* file) {
    return guarded(nullptr, [&](MountState& mount, const std::string&) {
        (void)path;
        // Nothing is flushed to the backing disk: a file becomes durable when the journal drops
        // its undo record.
        return mount.journal.fileSynced(handleOf(file).fd) ? 0 : -EIO;
    });
}

int openFolder(const char* path, fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        const int fd = openat(mount.root, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -errno;
        // The same Handle type as for files, so that releaseFile() can serve releasedir too.
        file->fh = reinterpret_cast<uint64_t>(new Handle{fd, O_RDONLY});
        return 0;
    });
}

int readFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file,
               fuse_readdir_flags) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // A fresh descriptor starts each listing at the beginning, and closedir can close it
        // without ending the caller's handle.
        const int fd = openat(handleOf(file).fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -errno;
        DIR* listing = fdopendir(fd);
        if (listing == nullptr) {
            close(fd);
            return -errno;
        }
        while (const dirent* entry = readdir(listing)) {
            // The grave lies directly in the backing folder, so it can only turn up in the listing
            // of ".".
            if (name == "." && mount.grave == entry->d_name) continue;
            // The entry's kind spares a listing program a lookup of every entry.
            struct stat kind {};
            kind.st_ino = entry->d_ino;
            kind.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
            // The offset of 0 tells libfuse that the whole listing comes in one call, which is why
            // the offset passed in is ignored.
            if (fill(buffer, entry->d_name, &kind, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
        }
        closedir(listing);
        return 0;
    });
}

int syncFolder(const char* path, int, fuse_file_info*) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        // Makes name changes in this folder durable, not the content of the files in it.
        mount.journal.folderSynced(name);
        return 0;
    });
}

int changeTimes(const char* path, const struct timespec times[2], fuse_file_info* file) {
    return guarded(path, [&](MountState& mount, const std::string& name) {
        if (file != nullptr) return result(futimens(handleOf(file).fd, times));
        return result(utimensat(mount.root, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
    });
}

fuse_operations makeOperations() {
    // Callbacks left null count as not implemented for libfuse.
    fuse_operations operations {};
    operations.init = initialise;
    operations.getattr = getAttributes;
    operations.access = access;
    operations.readlink = readLink;
    operations.mkdir = makeFolder;
    operations.unlink = unlinkFile;
    operations.rmdir = removeFolder;
    operations.symlink = makeSymlink;
    operations.rename = renameEntry;
    operations.link = makeLink;
    operations.chmod = changeMode;
    operations.chown = changeOwner;
    operations.truncate = truncateFile;
    operations.create = createFile;
    operations.open = openFile;
    operations.read = readFile;
    operations.write = writeFile;
    operations.fallocate = allocate;
    operations.statfs = statistics;
    operations.release = releaseFile;
    operations.fsync = syncFile;
    operations.opendir = openFolder;
    operations.readdir = readFolder;
    operations.releasedir = releaseFile;
    operations.fsyncdir = syncFolder;
    operations.utimens = changeTimes;
    return operations;
}

}  // namespace

const fuse_operations& passThroughOperations() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid while FUSE runs.
    static const fuse_operations operations = makeOperations();
    return operations;
}

}  // namespace power_cut
