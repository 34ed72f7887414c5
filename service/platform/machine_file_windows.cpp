// The station's machine-wide file, written by the installer's system account without following
// links or junctions.
#include "platform.h"

#include <windows.h>
#include <sddl.h>

namespace quorbal::Platform {
namespace {

// System and administrators in full, users read and run; nothing inherited from the parent, whose
// default lets every user create files and folders.
constexpr const char* kMachineFolderAccess = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

std::string lastError(const std::string& what) {
    return what + ": system error " + std::to_string(GetLastError());
}

// A handle of the entry itself, never of what a link or junction there points to.
class Entry {
public:
    Entry(const std::string& path, DWORD disposition, DWORD access, SECURITY_ATTRIBUTES* security, DWORD flags)
        : handle_(CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                              disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
    ~Entry() {
        if (open()) CloseHandle(handle_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    DWORD attributes() const {
        BY_HANDLE_FILE_INFORMATION information{};
        return GetFileInformationByHandle(handle_, &information) ? information.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
    }

private:
    HANDLE handle_;
};

// Every folder of the path below its drive is a real folder, not a link or junction; missing ones are
// made with the machine folder's access list.
bool checkFolders(const std::string& folder, SECURITY_ATTRIBUTES* security, std::string& error) {
    for (std::size_t at = folder.find_first_of("\\/"); at != std::string::npos;) {
        at = folder.find_first_of("\\/", at + 1);
        const std::string partial = folder.substr(0, at);
        if (partial.empty() || partial.back() == ':') continue;
        if (!CreateDirectoryA(partial.c_str(), security) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = lastError(partial);
            return false;
        }
        const Entry entry(partial, OPEN_EXISTING, FILE_READ_ATTRIBUTES, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
        const DWORD attributes = entry.open() ? entry.attributes() : INVALID_FILE_ATTRIBUTES;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            error = lastError(partial);
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            error = partial + ": a link, a junction or no folder stands in its place";
            return false;
        }
    }
    return true;
}

}  // namespace

bool replaceMachineFile(const std::string& path, const std::string& content, std::string& error) {
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
        error = path + ": no folder named";
        return false;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kMachineFolderAccess, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        error = lastError("the folder's access list");
        return false;
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const bool done = [&] {
        if (!checkFolders(path.substr(0, cut), &security, error)) return false;
        const std::string draft = path + ".new";
        // A link there goes itself (its target stays); anything else that stays fails the create.
        DeleteFileA(draft.c_str());
        {
            Entry file(draft, CREATE_NEW, GENERIC_WRITE, nullptr, FILE_ATTRIBUTE_NORMAL);
            if (!file.open()) {
                error = lastError(draft);
                return false;
            }
            DWORD written = 0;
            if (!WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
                written != content.size() || !FlushFileBuffers(file.get())) {
                error = lastError(draft);
                DeleteFileA(draft.c_str());
                return false;
            }
        }
        // A rename replaces a link in the file's place, never what it points to.
        if (!MoveFileExA(draft.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = lastError(path);
            DeleteFileA(draft.c_str());
            return false;
        }
        return true;
    }();
    LocalFree(descriptor);
    return done;
}

}  // namespace quorbal::Platform
