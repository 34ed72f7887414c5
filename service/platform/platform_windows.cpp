#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>
// After wincrypt.h, whose macros OpenSSL's headers take back.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>
#include <random>
#include <vector>

#include "descriptor_stream.h"

namespace quorbal::Platform {
namespace {

constexpr DWORD kPathCapacity = MAX_PATH;  // 260, the classic limit of the narrow calls
constexpr UINT kConsoleCodePage = 1251;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

std::string withTrailingSeparator(std::string path) {
    if (!path.empty() && !isSeparator(path.back())) path.push_back(kSeparator);
    return path;
}

std::string shellFolder(int folder) {
    char buffer[kPathCapacity] = {};
    if (FAILED(SHGetFolderPathA(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    return withTrailingSeparator(buffer);
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string errorText(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = length == 0 || text == nullptr ? "system error " + std::to_string(code)
                                                        : std::string(text, length);
    if (text != nullptr) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result;
}

// The security identifier of the user this process runs as, in its text form; empty when unknown.
std::string currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    std::string sid;
    char* text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// A security descriptor from its text form (SDDL), released with the object.
class SecurityDescriptor {
public:
    explicit SecurityDescriptor(const std::string& text) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr))
            descriptor_ = nullptr;
    }
    ~SecurityDescriptor() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

    bool valid() const { return descriptor_ != nullptr; }
    // For CreateFile and CreateDirectory; null (the inherited default) when the descriptor is unusable.
    SECURITY_ATTRIBUTES* attributes() {
        if (descriptor_ == nullptr) return nullptr;
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
        return &attributes_;
    }
    PACL dacl() const {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        if (descriptor_ == nullptr || !GetSecurityDescriptorDacl(descriptor_, &present, &list, &defaulted) ||
            !present)
            return nullptr;
        return list;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// The counterpart of modes 0700 and 0600: a protected access list (nothing inherited from the parent)
// granting full access to the user and to the system account only; a folder hands it on to what is
// created inside.
std::string privateAccessText(bool folder) {
    const std::string sid = currentUserSid();
    if (sid.empty()) return {};
    const char* inherit = folder ? "OICI" : "";
    return std::string("D:P(A;") + inherit + ";FA;;;" + sid + ")(A;" + inherit + ";FA;;;SY)";
}

bool makePrivate(HANDLE object, bool folder) {
    SecurityDescriptor descriptor(privateAccessText(folder));
    return descriptor.valid() &&
           SetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, descriptor.dacl(), nullptr) == ERROR_SUCCESS;
}

// Opens the entry itself, never what a link or junction in its place points to, and accepts a
// regular file only.
HANDLE openRegularNoFollow(const std::string& path, DWORD access, DWORD disposition, std::string& error) {
    SecurityDescriptor descriptor(privateAccessText(false));
    // Shared as a POSIX descriptor is: others may read, write, rename or remove it meanwhile.
    const HANDLE file = CreateFileA(path.c_str(), access, kShareAll, descriptor.attributes(), disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder cannot be opened as a file: say what stands there rather than "access denied".
        error = isDirectory(path) ? "not a regular file" : errorText(code);
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        error = errorText(GetLastError());
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = "a symbolic link stands in its place";
    } else if (GetFileType(file) != FILE_TYPE_DISK || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "not a regular file";
    } else {
        return file;
    }
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

// Hands the file to a C runtime descriptor, which then owns it; -1 (the file closed) on failure.
int runtimeDescriptor(HANDLE file, int flags, std::string& error) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY);
    if (descriptor < 0) {
        error = "no file descriptor left";
        CloseHandle(file);
    }
    return descriptor;
}

}  // namespace

std::unique_ptr<std::ostream> openPrivateNoFollow(const std::string& path, std::string& error) {
    // Truncated only once the handle is known to be a regular file.
    const HANDLE file = openRegularNoFollow(path, GENERIC_WRITE, OPEN_ALWAYS, error);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    if (!SetEndOfFile(file)) {
        error = errorText(GetLastError());
        CloseHandle(file);
        return nullptr;
    }
    const int descriptor = runtimeDescriptor(file, _O_WRONLY, error);
    if (descriptor < 0) return nullptr;
    return std::make_unique<DescriptorStream<std::ostream>>(descriptor, std::ios::out | std::ios::binary);
}

// Windows has no ranged write-back to start: the file is written as any other.
std::unique_ptr<std::ostream> openWriteBehind(const std::string& path, std::string& error) {
    return openPrivateNoFollow(path, error);
}

std::unique_ptr<std::istream> openReadNoFollow(const std::string& path, std::string& error) {
    const HANDLE file = openRegularNoFollow(path, GENERIC_READ, OPEN_EXISTING, error);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    const int descriptor = runtimeDescriptor(file, _O_RDONLY, error);
    if (descriptor < 0) return nullptr;
    return std::make_unique<DescriptorStream<std::istream>>(descriptor, std::ios::in | std::ios::binary);
}

std::string applicationDataRoot() {
    return shellFolder(CSIDL_APPDATA);
}

std::string documentsRoot() {
    return shellFolder(CSIDL_PERSONAL);
}

std::string stationSeedFile() {
    const std::string machineData = shellFolder(CSIDL_COMMON_APPDATA);
    return machineData.empty() ? std::string() : machineData + "QUORBAL\\SightraAgent\\seed.conf";
}

std::string executablePath() {
    char buffer[kPathCapacity] = {};
    const DWORD length = GetModuleFileNameA(nullptr, buffer, kPathCapacity);
    if (length == 0 || length >= kPathCapacity) return {};
    return std::string(buffer, length);
}

void setConsoleCodePages() {
    SetConsoleCP(kConsoleCodePage);
    SetConsoleOutputCP(kConsoleCodePage);
}

bool restartSelf(std::string& error) {
    const std::string path = executablePath();
    if (path.empty()) {
        error = "the executable's path cannot be read";
        return false;
    }
    // The program's own path as its only argument, as a shell would start it.
    std::string commandLine = "\"" + path + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        error = errorText(GetLastError());
        return false;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    error.clear();
    return true;
}

// A send to a closed connection fails with an error code here; there is no signal to ignore.
void ignoreBrokenPipe() {}

void holdStopSignals() {}

// A mode without group and other access makes the new folders private to the user; other modes
// leave them to inherit the parent's access list.
bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    SecurityDescriptor descriptor((mode & 077) == 0 ? privateAccessText(true) : std::string());
    for (size_t position = 0; position != std::string::npos;) {
        position = path.find_first_of("\\/", position + 1);
        const std::string partial = path.substr(0, position);
        // Drives and share roots fail here and are judged by the final check only.
        if (!partial.empty() && !isDirectory(partial)) CreateDirectoryA(partial.c_str(), descriptor.attributes());
    }
    return isDirectory(path);
}

bool disableCoreDumps() {
    // No crash dialog and no Windows Error Reporting, which would keep a dump of the memory.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const bool unreported = (GetErrorMode() & SEM_NOGPFAULTERRORBOX) != 0;
    // Other processes of the user may still end or wait for this one, but not read its memory.
    const std::string sid = currentUserSid();
    if (sid.empty()) return false;
    SecurityDescriptor descriptor("D:P(A;;0x00101001;;;" + sid + ")(A;;GA;;;SY)");
    const bool guarded = descriptor.valid() &&
                         SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, descriptor.dacl(), nullptr) == ERROR_SUCCESS;
    return unreported && guarded;
}

bool makePrivateFolder(const std::string& path) {
    if (!makeDirectories(path, 0700)) return false;
    const HANDLE folder = CreateFileA(path.c_str(), READ_CONTROL | WRITE_DAC, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    const bool done = makePrivate(folder, true);
    CloseHandle(folder);
    return done;
}

bool makePrivateFile(const std::string& path) {
    std::string error;
    const HANDLE file = openRegularNoFollow(path, READ_CONTROL | WRITE_DAC, OPEN_ALWAYS, error);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool done = makePrivate(file, false);
    CloseHandle(file);
    return done;
}

std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
    SecurityDescriptor descriptor(privateAccessText(false));
    if (!descriptor.valid()) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = withTrailingSeparator(folder) + prefix;
        for (int i = 0; i < 6; ++i) name.push_back(kLetters[pick(source)]);
        name += suffix;
        const HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, kShareAll, descriptor.attributes(), CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return {};
    }
    return {};
}

bool syncFile(const std::string& path) {
    const HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    return CloseHandle(file) != 0 && flushed;
}

DurableWrite writeDurably(const std::string& path, const char* data, std::size_t size, std::string& error) {
    {
        const auto file = openPrivateNoFollow(path, error);
        if (!file) return DurableWrite::NotWritten;
        file->write(data, static_cast<std::streamsize>(size));
        file->flush();
        if (!*file) {
            error = "write failed";
            return DurableWrite::NotWritten;
        }
    }
    // Windows reports a failed flush to every handle that asks; a new one is as good as the writer's.
    if (syncFile(path)) return DurableWrite::Done;
    error = "flush failed";
    return DurableWrite::NotSynced;
}

// Windows flushes files and volumes, not a folder's entries; NTFS keeps those consistent through its
// journal (SQLite, too, skips the folder flush there). What is left to check is that the folder is there.
bool syncFolder(const std::string& path) {
    return isDirectory(path);
}

// Windows has no deferred accept (its conditional accept is another thing): a connection is handed over
// at once.
bool acceptOnlyWithData(std::intptr_t /*listeningSocket*/) {
    return false;
}

// A blocking receive or send waits on the socket's handle as overlapped I/O does: cancelling the handle's
// I/O ends it, in whichever thread, with an error.
void interruptBlockedCalls(std::intptr_t socket) {
    CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

// A send time-out does not bound a blocking connect on Windows.
bool sendTimeoutBoundsConnect() {
    return false;
}

// Not promised on Windows: each connection sets it.
bool acceptedSocketsKeepNoDelay() {
    return false;
}

void trustSystemAuthorities(ssl_ctx_st* context) {
    if (context == nullptr) return;
    const HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (store == nullptr) return;
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        const unsigned char* encoded = certificate->pbCertEncoded;
        X509* parsed = d2i_X509(nullptr, &encoded, long(certificate->cbCertEncoded));
        if (parsed == nullptr) continue;
        X509_STORE_add_cert(trusted, parsed);  // a duplicate is refused harmlessly
        X509_free(parsed);
    }
    CertCloseStore(store, 0);
}

bool ownedByAdministrators(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    char* text = nullptr;
    bool trusted = false;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) == ERROR_SUCCESS &&
        ConvertSidToStringSidA(owner, &text)) {
        const std::string sid = text;
        trusted = sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == currentUserSid();
        LocalFree(text);
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    CloseHandle(file);
    return trusted;
}

std::vector<std::string> ownHostNames() {
    // Winsock is started by the network library before any request is served.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    std::string text(name);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return {text};
}

std::vector<std::string> ownAddresses() {
    std::vector<std::string> addresses;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return addresses;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (address->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            if (address->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            if (raw != nullptr && inet_ntop(address->sa_family, raw, text, sizeof text) != nullptr)
                addresses.emplace_back(text);
        }
    }
    return addresses;
}

}  // namespace quorbal::Platform
