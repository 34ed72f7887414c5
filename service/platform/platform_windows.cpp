#include "platform.h"

#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>
// After wincrypt.h, whose macros OpenSSL's headers take back.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <random>

namespace quorbal::Platform {
namespace {

constexpr DWORD kPathCapacity = MAX_PATH;  // 260, the classic limit of the narrow calls
constexpr UINT kConsoleCodePage = 1251;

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

}  // namespace

std::string applicationDataRoot() {
    return shellFolder(CSIDL_APPDATA);
}

std::string documentsRoot() {
    return shellFolder(CSIDL_PERSONAL);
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

bool spawnSelf() {
    const std::string path = executablePath();
    if (path.empty()) return false;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

// The user's profile folders are private to the user already; the mode has no counterpart.
bool makeDirectories(const std::string& path, unsigned /*mode*/) {
    if (path.empty()) return false;
    for (size_t position = 0; position != std::string::npos;) {
        position = path.find_first_of("\\/", position + 1);
        const std::string partial = path.substr(0, position);
        // Drives and share roots fail here and are judged by the final check only.
        if (!partial.empty() && !isDirectory(partial)) CreateDirectoryA(partial.c_str(), nullptr);
    }
    return isDirectory(path);
}

void makeDirectory(const std::string& path) {
    CreateDirectoryA(path.c_str(), nullptr);
}

std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = withTrailingSeparator(folder) + prefix;
        for (int i = 0; i < 6; ++i) name.push_back(kLetters[pick(source)]);
        name += suffix;
        const HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return {};
    }
    return {};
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

}  // namespace quorbal::Platform
