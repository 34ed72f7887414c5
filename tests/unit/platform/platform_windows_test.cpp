/*
 * Checks the Windows side of the platform layer: where the application's folders lie, and that
 * files, folders and process memory are open to the current user and the system account alone.
 * Access is judged by reading an entry's access list back into a set of texts and comparing it
 * with the expected set. The file tests share a fixture that gives each a scratch folder, and
 * plant folders, files or links there before the call under test. The switch that closes the
 * process's memory runs in a child process.
 */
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

// The conversion allocates the text with LocalAlloc, so it is copied into a string and then
// released here. A SID that cannot be converted gives an empty string.
std::string sidText(PSID sid) {
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return {};
    std::string result = text;
    LocalFree(text);
    return result;
}

// Reads the user from the token of the running process and gives an empty string when the token
// cannot be opened or read. The handle is closed on both outcomes of the query.
std::string userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // The query writes a TOKEN_USER followed by the SID it points to. A SID takes at most 68
    // bytes, so 256 leave ample room. The pointer leads into this buffer, so the SID is turned
    // into text before the function returns.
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

// When the list cannot be read the result stays at its defaults, not protected and with no
// entries, which expectPrivate rejects. An unreadable entry therefore fails a test instead of
// passing for a private one.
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
    // A null list means that Windows grants access to everyone. It gives an empty set here, which
    // does not match the expected two holders either.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* entry = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&entry))) continue;
        // An entry of another type, such as a denying one, leaves a marker text in the set.
        // Skipping it silently would let a list with additional entries compare equal.
        if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            access.allowed.insert("not an allowing entry");
            continue;
        }
        // The SID is stored inside the entry itself, beginning at SidStart, so the address of that
        // field is the SID's address. The mask is written in decimal: full file access, 0x1F01FF,
        // becomes "2032127", and the system account's entry reads "S-1-5-18:2032127".
        access.allowed.insert(sidText(&entry->SidStart) + ":" + std::to_string(entry->Mask));
    }
    // The list pointer leads into the descriptor, so this one call releases both and has to come
    // after the loop.
    LocalFree(descriptor);
    return access;
}

// The user and the system account, with full access: the counterpart of modes 0700 and 0600.
std::set<std::string> usersAlone() {
    // Built from the same constant and in the same decimal form as in accessOf, since the two sets
    // are compared as plain text.
    const std::string full = std::to_string(FILE_ALL_ACCESS);
    return {userSid() + ":" + full, "S-1-5-18:" + full};
}

// Private by its own access list, which takes nothing from the parent.
void expectPrivate(const std::string& path, const std::string& name) {
    // Both parts are needed: the right entries could still be inherited and change with the
    // parent, and a protected list could still name someone else.
    const Access access = accessOf(path);
    EXPECT_TRUE(access.isProtected) << "case: " << name;
    EXPECT_EQ(access.allowed, usersAlone()) << "case: " << name;
}

class PlatformFilesTest : public ::testing::Test {
protected:
    void TearDown() override { Testing::removeTree(folder_); }
    // A new fixture object is built for each test, so no test sees entries left by another.
    std::string folder_ = Testing::makeScratchFolder("platform-files");
};

TEST(PlatformWindowsTest, FoldersComeFromTheShellAndTheModule) {
    char appData[MAX_PATH] = {};
    char documents[MAX_PATH] = {};
    // The expected paths are built from the shell's own answer for the current user, so the test
    // holds on any account and wherever the profile is kept.
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)));
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)));
    EXPECT_EQ(getAppDataFolder(), std::string(appData) + "\\QUORBAL\\SightraAgent\\");
    EXPECT_EQ(getDatabasePath(), std::string(appData) + "\\QUORBAL\\SightraAgent\\service.db");
    EXPECT_EQ(getLogsFolder(), std::string(appData) + "\\QUORBAL\\SightraAgent\\logs");
    EXPECT_EQ(getDocumentsFolder(), std::string(documents) + "\\QUORBAL\\SightraAgent\\");

    char module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    ASSERT_GT(length, 0u);
    // Built from the returned length, which leaves out the terminating null, so the text has no
    // padding from the buffer.
    const std::string executable(module, length);
    EXPECT_EQ(Platform::executablePath(), executable);
    // The +1 keeps the last backslash: "C:\\bin\\t.exe" gives "C:\\bin\\". Callers can append a
    // file name directly.
    EXPECT_EQ(getProgramFolder(), executable.substr(0, executable.rfind('\\') + 1));
}

TEST_F(PlatformFilesTest, FoldersAndFilesAreMadeAndFilesKeepTheirContent) {
    EXPECT_TRUE(Platform::makePrivateFolder(folder_ + "\\a\\b\\c"));
    EXPECT_TRUE(std::filesystem::is_directory(folder_ + "\\a\\b\\c"));
    // Made with the system call and default security, so the folder exists beforehand without
    // having gone through makePrivateFolder.
    ASSERT_TRUE(CreateDirectoryA((folder_ + "\\open").c_str(), nullptr));
    EXPECT_TRUE(Platform::makePrivateFolder(folder_ + "\\open")) << "an existing folder";

    const struct {
        const char* name;
        bool existing;
        std::string content;
    } rows[] = {
        {"missing", false, ""},
        {"existing", true, "SQLite format 3"},
    };
    for (const auto& row : rows) {
        const std::string path = folder_ + "\\" + row.name;
        if (row.existing) writeFile(path, row.content);
        EXPECT_TRUE(Platform::makePrivateFile(path)) << "case: " << row.name;
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "case: " << row.name;
        EXPECT_EQ(readFile(path), row.content) << "case: " << row.name;
    }
    // The loop above left a regular file under this name, so the call must report failure although
    // something exists at the path.
    EXPECT_FALSE(Platform::makePrivateFolder(folder_ + "\\existing")) << "a file is no folder";
    EXPECT_FALSE(Platform::makePrivateFile(folder_)) << "a folder is no file";
}

TEST_F(PlatformFilesTest, FoldersAndFilesAreTheUsersAlone) {
    ASSERT_TRUE(Platform::makePrivateFolder(folder_ + "\\a\\b"));
    expectPrivate(folder_ + "\\a\\b", "new folder");
    // The parent did not exist before, so it was created by the same call and needs an access list
    // of its own.
    expectPrivate(folder_ + "\\a", "new parent");
    ASSERT_TRUE(CreateDirectoryA((folder_ + "\\open").c_str(), nullptr));
    ASSERT_TRUE(Platform::makePrivateFolder(folder_ + "\\open"));
    expectPrivate(folder_ + "\\open", "folder made with its parent's access");
    // What is made inside a private folder is private by inheritance.
    writeFile(folder_ + "\\open\\inner", "x");
    // Compares the entries alone and not the protected flag: this file was written by ordinary
    // means and has its access from the folder, so its list is inherited.
    EXPECT_EQ(accessOf(folder_ + "\\open\\inner").allowed, usersAlone()) << "file made inside";

    writeFile(folder_ + "\\existing", "x");
    ASSERT_TRUE(Platform::makePrivateFile(folder_ + "\\existing"));
    expectPrivate(folder_ + "\\existing", "file made with its parent's access");
    ASSERT_TRUE(Platform::makePrivateFile(folder_ + "\\missing"));
    expectPrivate(folder_ + "\\missing", "new file");

    // Returns the path of the file it created, or an empty string on failure, hence the check
    // before the access list is read.
    const std::string temporary = Platform::createPrivateFile(folder_, "up-", ".bin");
    ASSERT_FALSE(temporary.empty());
    expectPrivate(temporary, "temporary file");
    std::string error;
    // The returned stream is a temporary that is destroyed within this statement, so the file is
    // closed again before its access list is read.
    ASSERT_NE(Platform::openPrivateNoFollow(folder_ + "\\written.jpg", error), nullptr) << error;
    expectPrivate(folder_ + "\\written.jpg", "written file");
    // The agent's own temporary folder.
    expectPrivate(getTemporaryFolder(), "temporary folder");
}

TEST_F(PlatformFilesTest, TemporaryFilesAreNamedApart) {
    // The same folder, prefix and suffix twice: the names must differ although the first file
    // still exists and nothing in the arguments tells the calls apart.
    const std::string first = Platform::createPrivateFile(folder_, "up-", ".bin");
    const std::string second = Platform::createPrivateFile(folder_, "up-", ".bin");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    EXPECT_EQ(first.rfind(folder_ + "\\up-", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 4), ".bin");
    EXPECT_TRUE(std::filesystem::is_regular_file(first));
    // A missing folder is not created on the way; the failure shows as an empty path.
    EXPECT_TRUE(Platform::createPrivateFile(folder_ + "\\missing", "up-", ".bin").empty());
}

TEST_F(PlatformFilesTest, FlushesReachOnlyWhatExists) {
    writeFile(folder_ + "\\data", "x");
    EXPECT_TRUE(Platform::syncFile(folder_ + "\\data"));
    EXPECT_TRUE(Platform::syncFolder(folder_));
    // A flush must not create what it was asked to flush: a missing file and a missing folder both
    // report failure.
    EXPECT_FALSE(Platform::syncFile(folder_ + "\\missing"));
    EXPECT_FALSE(Platform::syncFolder(folder_ + "\\missing"));
}

TEST_F(PlatformFilesTest, WritingMakesAFileOrReplacesARegularOne) {
    const std::string fresh = folder_ + "\\fresh.jpg";
    std::string error;
    auto out = Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    *out << "picture\n";
    out.reset();
    // A stream in text mode would write the line end as two characters, giving nine bytes instead
    // of eight and damaging pictures and other binary data.
    EXPECT_EQ(readFile(fresh), "picture\n") << "binary: no carriage return added";

    // Opens the same path again while the old content is there; the later read must find "new"
    // alone, so the old bytes have to be discarded.
    out = Platform::openPrivateNoFollow(fresh, error);
    ASSERT_NE(out, nullptr) << error;
    // Shared like a POSIX descriptor: flushed and removed while still open.
    EXPECT_TRUE(Platform::syncFile(fresh));
    *out << "new";
    // The text may still sit in the stream's buffer, and the reader opened next sees only what has
    // reached the file.
    out->flush();
    // Opening for reading while the writer is still open works on Windows only if both handles
    // were opened with sharing that admits the other.
    auto in = Platform::openReadNoFollow(fresh, error);
    ASSERT_NE(in, nullptr) << error;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), {}), "new");
    in.reset();
    // Windows lets an open file be removed only if its open handles share deletion. The name may
    // remain until the last handle is closed, so its absence is checked after the writer is gone.
    EXPECT_TRUE(std::filesystem::remove(fresh));
    out.reset();
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // Starts empty, so any text in it afterwards was set by the failed open.
    std::string missing;
    EXPECT_EQ(Platform::openReadNoFollow(folder_ + "\\missing", missing), nullptr);
    EXPECT_FALSE(missing.empty());
}

// Each kind of entry that is not a regular file, opened for writing and for reading.
void expectRefused(const std::string& path, const std::string& expected, const std::string& name) {
    std::string error;
    EXPECT_EQ(Platform::openPrivateNoFollow(path, error), nullptr) << "case: " << name;
    EXPECT_EQ(error, expected) << "case: " << name;
    // Cleared between the two calls so that the reading half cannot pass on the text left by the
    // writing half.
    error.clear();
    EXPECT_EQ(Platform::openReadNoFollow(path, error), nullptr) << "case: " << name;
    EXPECT_EQ(error, expected) << "case: " << name;
}

TEST_F(PlatformFilesTest, AFolderInThePlaceIsRefused) {
    const std::string directory = folder_ + "\\dir.jpg";
    ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
    expectRefused(directory, "not a regular file", "directory");
    // The refused write must not have put anything inside the folder.
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST_F(PlatformFilesTest, ALinkInThePlaceIsRefusedAndItsTargetLeftAlone) {
    const std::string target = folder_ + "\\target.txt";
    writeFile(target, "kept");
    const std::string link = folder_ + "\\link.jpg";
    const std::string dangling = folder_ + "\\dangling.jpg";
    // The flag lets an account without the link privilege create links when the system is in
    // developer mode; without either, the assertion stops the test here.
    ASSERT_TRUE(CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    ASSERT_TRUE(CreateSymbolicLinkA(dangling.c_str(), (folder_ + "\\created-through-link").c_str(),
                                    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    // The attributes are those of the link itself and not of its target, so the reparse bit tells
    // a real link from a plain copy.
    ASSERT_NE(GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "no link was made";

    expectRefused(link, "a symbolic link stands in its place", "link to a file");
    expectRefused(dangling, "a symbolic link stands in its place", "link to nothing");
    EXPECT_EQ(readFile(target), "kept");
    // A call that followed the dangling link would have created its target here.
    EXPECT_FALSE(std::filesystem::exists(folder_ + "\\created-through-link"));
}

// Irreversible for the process, so it runs in a child of its own.
TEST(PlatformWindowsTest, CrashDumpsAndMemoryReadsAreTurnedOff) {
    // Opens the process by its id, which makes the system check the requested right against the
    // process's access list. The pseudo-handle from GetCurrentProcess would skip that check and
    // show nothing.
    const auto canReadOwnMemory = [] {
        const HANDLE self = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
        if (self != nullptr) CloseHandle(self);
        return self != nullptr;
    };
    // The child starts the test executable afresh and runs this test up to the death statement, so
    // the starting state is checked there as well as in the parent.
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
