#include "platform.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "data_folders.h"
#include "temp_home.h"

namespace {

using namespace quorbal;
using Testing::readFile;
using Testing::writeFile;

std::string sidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return {};
    std::string result = text;
    LocalFree(text);
    return result;
}

std::string userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    char buffer[256];
    DWORD size = 0;
    std::string sid;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size))
        sid = sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return sid;
}

// Who may reach a file or folder: "protected" when nothing is inherited from the parent, then one
// "sid:mask" per allowing entry.
struct Access {
    bool isProtected = false;
    std::set<std::string> allowed;
};

Access accessOf(const std::string& path) {
    Access access;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return access;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    access.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* entry = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&entry))) continue;
        if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            access.allowed.insert("not an allowing entry");
            continue;
        }
        access.allowed.insert(sidText(&entry->SidStart) + ":" + std::to_string(entry->Mask));
    }
    LocalFree(descriptor);
    return access;
}

// The user and the system account, with full access: the counterpart of modes 0700 and 0600.
void expectPrivate(const std::string& path, const std::string& name) {
    const Access access = accessOf(path);
    EXPECT_TRUE(access.isProtected) << "case: " << name;
    const std::string full = std::to_string(FILE_ALL_ACCESS);
    EXPECT_EQ(access.allowed, (std::set<std::string>{userSid() + ":" + full, "S-1-5-18:" + full})) << "case: " << name;
}

class PlatformFilesTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }
    std::string folder_ = Testing::makeScratchFolder("platform-files");
};

TEST(PlatformWindowsTest, FoldersComeFromTheShellAndTheModule) {
    char appData[MAX_PATH] = {};
    char documents[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)));
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)));
    EXPECT_EQ(getAppDataFolder(), std::string(appData) + "\\QUORBAL\\SightraAgent\\");
    EXPECT_EQ(getDatabasePath(), std::string(appData) + "\\QUORBAL\\SightraAgent\\service.db");
    EXPECT_EQ(getLogsFolder(), std::string(appData) + "\\QUORBAL\\SightraAgent\\logs");
    EXPECT_EQ(getDocumentsFolder(), std::string(documents) + "\\QUORBAL\\SightraAgent\\");

    char module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::string executable(module, length);
    EXPECT_EQ(Platform::executablePath(), executable);
    EXPECT_EQ(getProgramFolder(), executable.substr(0, executable.rfind('\\') + 1));
}

TEST_F(PlatformFilesTest, FoldersAreMadeAndKeptPrivate) {
    const struct {
        const char* name;
        std::string path;
        bool existing;  // made beforehand with the access its parent hands on
    } rows[] = {
        {"new chain", folder_ + "\\a\\b\\c", false},
        {"open to what the parent allows", folder_ + "\\open", true},
    };
    for (const auto& row : rows) {
        if (row.existing) {
            ASSERT_TRUE(CreateDirectoryA(row.path.c_str(), nullptr)) << "case: " << row.name;
        }
        EXPECT_TRUE(Platform::makePrivateFolder(row.path)) << "case: " << row.name;
        expectPrivate(row.path, row.name);
    }
    expectPrivate(folder_ + "\\a", "new parents are private too");
    // What is made inside a private folder is private by inheritance.
    writeFile(folder_ + "\\open\\inner", "x");
    EXPECT_EQ(accessOf(folder_ + "\\open\\inner").allowed, accessOf(folder_ + "\\open").allowed);

    writeFile(folder_ + "\\file", "x");
    EXPECT_FALSE(Platform::makePrivateFolder(folder_ + "\\file")) << "a file is no folder";
}

TEST_F(PlatformFilesTest, FilesAreMadeAndKeptPrivateWithTheirContent) {
    const struct {
        const char* name;
        bool existing;
        std::string content;
    } rows[] = {
        {"missing", false, ""},
        {"made with the parent's access", true, "SQLite format 3"},
    };
    for (const auto& row : rows) {
        const std::string path = folder_ + "\\" + row.name;
        if (row.existing) writeFile(path, row.content);
        EXPECT_TRUE(Platform::makePrivateFile(path)) << "case: " << row.name;
        expectPrivate(path, row.name);
        EXPECT_EQ(readFile(path), row.content) << "case: " << row.name;
    }
    EXPECT_FALSE(Platform::makePrivateFile(folder_)) << "a folder is no file";
}

TEST_F(PlatformFilesTest, TemporaryFilesArePrivateAndNamedApart) {
    const std::string first = Platform::createPrivateFile(folder_, "up-", ".bin");
    const std::string second = Platform::createPrivateFile(folder_, "up-", ".bin");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(folder_ + "\\up-", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 4), ".bin");
    expectPrivate(first, "temporary file");
    EXPECT_TRUE(Platform::createPrivateFile(folder_ + "\\missing", "up-", ".bin").empty());

    // The agent's own temporary folder is the user's alone.
    expectPrivate(getTemporaryFolder(), "temporary folder");
}

TEST_F(PlatformFilesTest, FlushesReachOnlyWhatExists) {
    writeFile(folder_ + "\\data", "x");
    EXPECT_TRUE(Platform::syncFile(folder_ + "\\data"));
    EXPECT_TRUE(Platform::syncFolder(folder_));
    EXPECT_FALSE(Platform::syncFile(folder_ + "\\missing"));
    EXPECT_FALSE(Platform::syncFolder(folder_ + "\\missing"));
}

TEST_F(PlatformFilesTest, WritingMakesAPrivateFileOrReplacesARegularOne) {
    const std::string fresh = folder_ + "\\fresh.jpg";
    std::string error;
    auto out = Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    *out << "picture\n";
    out.reset();
    EXPECT_EQ(readFile(fresh), "picture\n") << "binary: no carriage return added";
    expectPrivate(fresh, "written file");

    out = Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    *out << "new";
    out.reset();
    EXPECT_EQ(readFile(fresh), "new");

    auto in = Platform::openReadNoFollow(fresh, error);
    ASSERT_NE(in, nullptr) << error;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "new");
}

TEST_F(PlatformFilesTest, AnythingButARegularFileInThePlaceIsRefused) {
    const std::string target = folder_ + "\\target.txt";
    writeFile(target, "kept");
    const std::string link = folder_ + "\\link.jpg";
    ASSERT_TRUE(CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    const std::string directory = folder_ + "\\dir.jpg";
    ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));

    const struct {
        const char* name;
        std::string path;
        std::string error;
    } rows[] = {
        {"link to a file", link, "a symbolic link stands in its place"},
        {"directory", directory, "not a regular file"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_EQ(Platform::openPrivateNoFollow(row.path, error), nullptr) << "case: " << row.name;
        EXPECT_EQ(error, row.error) << "case: " << row.name;
        error.clear();
        EXPECT_EQ(Platform::openReadNoFollow(row.path, error), nullptr) << "case: " << row.name;
        EXPECT_EQ(error, row.error) << "case: " << row.name;
    }
    EXPECT_EQ(readFile(target), "kept");
    std::string error;
    EXPECT_EQ(Platform::openReadNoFollow(folder_ + "\\missing", error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Irreversible for the process, so it runs in a child of its own.
TEST(PlatformWindowsTest, CrashDumpsAndMemoryReadsAreTurnedOff) {
    const auto canReadOwnMemory = [] {
        const HANDLE self = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
        if (self != nullptr) CloseHandle(self);
        return self != nullptr;
    };
    ASSERT_TRUE(canReadOwnMemory()) << "a test process starts readable";
    EXPECT_EXIT(
        {
            const bool reported = Platform::disableCoreDumps();
            const HANDLE waitable = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, GetCurrentProcessId());
            const bool off = reported && (GetErrorMode() & SEM_NOGPFAULTERRORBOX) != 0 && !canReadOwnMemory() &&
                             waitable != nullptr;
            std::_Exit(off ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
