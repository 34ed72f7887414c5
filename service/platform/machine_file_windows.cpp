// The station's machine-wide file, written by the installer's system account without following
// links or junctions.
#include "platform.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <random>

namespace quorbal::Platform {
namespace {

// Owned by the administrators, nothing inherited from the parent (whose default lets every user create
// files and folders), system and administrators in full, users read and list.
constexpr const char* kMachineFolderAccess = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

std::string lastError(const std::string& what) {
    return what + ": system error " + std::to_string(GetLastError());
}

// A handle of the entry itself, never of what a link or junction there points to.
class Entry {
public:
    Entry(const std::string& path, DWORD disposition, DWORD access, DWORD flags)
        : handle_(CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
    ~Entry() {
        if (open()) CloseHandle(handle_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    bool isRealFolder() const {
        BY_HANDLE_FILE_INFORMATION information{};
        return GetFileInformationByHandle(handle_, &information) &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

private:
    HANDLE handle_;
};

class Descriptor {
public:
    Descriptor() {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kMachineFolderAccess, SDDL_REVISION_1, &descriptor_,
                                                                  nullptr))
            descriptor_ = nullptr;
    }
    ~Descriptor() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Gives the folder the machine folder's owner and access list, handed on to what it holds.
bool lockFolder(HANDLE folder, PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    PACL list = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) &&
           GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present &&
           SetSecurityInfo(folder, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           owner, nullptr, list, nullptr) == ERROR_SUCCESS;
}

// Every folder of the path below its drive is a real folder, not a link or junction; missing ones are
// made with the machine folder's access list, and the file's own folder gets it also when it was there
// before: another account may have made it first.
bool checkFolders(const std::string& folder, PSECURITY_DESCRIPTOR descriptor, std::string& error) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    for (std::size_t at = folder.find_first_of("\\/"); at != std::string::npos;) {
        at = folder.find_first_of("\\/", at + 1);
        const std::string partial = folder.substr(0, at);
        if (partial.empty() || partial.back() == ':') continue;
        if (!CreateDirectoryA(partial.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = lastError(partial);
            return false;
        }
        const bool last = at == std::string::npos;
        const Entry entry(partial, OPEN_EXISTING, FILE_READ_ATTRIBUTES | (last ? READ_CONTROL | WRITE_DAC | WRITE_OWNER : 0),
                          FILE_FLAG_BACKUP_SEMANTICS);
        if (!entry.open()) {
            error = lastError(partial);
            return false;
        }
        if (!entry.isRealFolder()) {
            error = partial + ": a link, a junction or no folder stands in its place";
            return false;
        }
        if (last && !lockFolder(entry.get(), descriptor)) {
            error = lastError(partial + ": its access list");
            return false;
        }
    }
    return true;
}

// A draft name nobody made before: whatever stands at another name (a link planted there among
// others) is neither opened nor removed, so it cannot be followed.
std::string draftName(const std::string& path) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
    std::string name = path + ".";
    for (int i = 0; i < 8; ++i) name.push_back(kLetters[pick(source)]);
    return name + ".new";
}

bool writeDraft(const std::string& path, const std::string& content, std::string& draft, std::string& error) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        draft = draftName(path);
        Entry file(draft, CREATE_NEW, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
        if (!file.open()) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            error = lastError(draft);
            return false;
        }
        DWORD written = 0;
        if (WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size() && FlushFileBuffers(file.get()))
            return true;
        error = lastError(draft);
        DeleteFileA(draft.c_str());  // the writer's own file: made by it just now
        return false;
    }
    error = path + ": no free draft name";
    return false;
}

}  // namespace

bool replaceMachineFile(const std::string& path, const std::string& content, std::string& error) {
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
        error = path + ": no folder named";
        return false;
    }
    const Descriptor descriptor;
    if (descriptor.get() == nullptr) {
        error = lastError("the folder's access list");
        return false;
    }
    if (!checkFolders(path.substr(0, cut), descriptor.get(), error)) return false;
    std::string draft;
    if (!writeDraft(path, content, draft, error)) return false;
    // A rename replaces a link in the file's place, never what it points to.
    if (!MoveFileExA(draft.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = lastError(path);
        DeleteFileA(draft.c_str());
        return false;
    }
    return true;
}

}  // namespace quorbal::Platform
