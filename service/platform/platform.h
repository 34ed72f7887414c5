#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// The only place that talks to the operating system for folders, processes and temporary files.
namespace quorbal::Platform {

// Roaming application-data root of the user, with a trailing separator; empty when unknown.
std::string applicationDataRoot();
// Documents folder of the user, with a trailing separator; empty when unknown.
std::string documentsRoot();
// The station's seed file, which an administrator or the installer writes for every user of the
// machine: /etc/sightra-agent/seed.conf, or seed.conf in the machine-wide application data of
// Windows (%ProgramData%\QUORBAL\SightraAgent); empty when that folder is unknown.
std::string stationSeedFile();
// Full path of the running executable; empty when it cannot be read.
std::string executablePath();
// Sets the console's input and output code pages where the platform has them.
void setConsoleCodePages();
// Starts the agent's executable afresh, without arguments, by its own path (so that its process name and
// argv[0] are the program's). On Linux the new image replaces this process: same process id, so a
// service manager goes on supervising it, and the call returns only when that failed (false, `error`
// telling why). On Windows a new process starts and true tells the caller to end this one.
bool restartSelf(std::string& error);
// A write to a connection its peer closed fails with an error instead of ending the process.
void ignoreBrokenPipe();
// Holds SIGINT, SIGTERM and SIGHUP in the calling thread and in the threads it starts afterwards, so
// that they wait for the tray's SignalWake: first thing in main, before any thread. Nothing on Windows.
void holdStopSignals();
// Creates a directory and its missing parents with the given mode; false on failure. Each level it
// creates is synced into its parent, so that what is later synced inside it survives a power cut.
bool makeDirectories(const std::string& path, unsigned mode);

// Keeps the process from leaving a core dump (which would hold the settings and tokens in clear) and
// from being read by other processes of the user; false when the system refused.
bool disableCoreDumps();
// Creates a folder (and its missing parents) for the user alone, and takes group and other access
// away from one that already exists; false when the folder is not usable so.
bool makePrivateFolder(const std::string& path);
// Creates an empty file if it is missing and leaves it readable and writable by the user alone
// (the content of an existing file is kept); false on failure. A link in its place is refused. A file
// it creates is synced into its folder.
bool makePrivateFile(const std::string& path);

// Creates an empty file readable only by the user, named prefix + random + suffix; empty on failure.
std::string createPrivateFile(const std::string& folder, const std::string& prefix,
                              const std::string& suffix);

// Has the file's content (or the folder's entries) reach the disk before returning; false on failure.
bool syncFile(const std::string& path);
bool syncFolder(const std::string& path);
// Writes `size` bytes as the whole content of a regular file (created with mode 0600, a link in its
// place refused) and syncs the descriptor that wrote them; the reason in `error` when it fails. After a
// failed sync the system may count the bytes clean although they never reached the disk, so a sync
// through a new descriptor could succeed without making them durable: NotSynced must not be retried.
enum class DurableWrite { Done, NotWritten, NotSynced };
DurableWrite writeDurably(const std::string& path, const char* data, std::size_t size, std::string& error);

// Replaces a machine-wide file that administrators write and every user reads (the station's seed
// file), as a privileged writer must where other accounts may have planted links: no folder on the way
// is followed if it is a link or junction, and the draft gets a fresh name, created exclusively, so that
// nothing that stands at another name (a planted "<path>.new" among others) is opened or removed. A
// missing folder is made for administrators to write and users to read (on Windows the file's own folder
// gets that access list also when it was there before). The draft is brought to the disk and renamed
// over the file, which replaces a link there rather than writing through it. False with the reason in
// `error`; the file is then as it was.
bool replaceMachineFile(const std::string& path, const std::string& content, std::string& error);
// Whether a file (a link itself, not followed) belongs to the system account, the administrators or the
// account this process runs as; false when it cannot be told. A machine-wide file another account made
// before its folder was locked is not to be trusted.
bool ownedByAdministrators(const std::string& path);

// Opens a regular file for writing (created with mode 0600, else truncated) or for reading. A symbolic
// link or anything but a regular file in its place is refused, never followed: nullptr then, with
// the reason in `error`.
std::unique_ptr<std::ostream> openPrivateNoFollow(const std::string& path, std::string& error);
std::unique_ptr<std::istream> openReadNoFollow(const std::string& path, std::string& error);
// openPrivateNoFollow for a long file written start to end (an upload): where the system allows, its
// content goes to the disk a few MiB at a time while it is written, so that it never leaves hundreds
// of MiB dirty for a database commit's sync to wait behind.
std::unique_ptr<std::ostream> openWriteBehind(const std::string& path, std::string& error);

// Has a listening socket hand over a connection only once its first bytes arrived, so that a server
// thread does not wake for a connection only to wait on it. False where the system cannot.
bool acceptOnlyWithData(std::intptr_t listeningSocket);

// Ends the receives and sends other threads are blocked in on a socket whose connection was just shut
// down: the shutdown wakes them on Linux; Windows leaves them waiting until they are cancelled.
void interruptBlockedCalls(std::intptr_t socket);

// True where an accepted connection takes over the listening socket's TCP_NODELAY.
bool acceptedSocketsKeepNoDelay();

// True where a socket's send time-out also bounds a blocking connect, which then needs no readiness
// poll to keep to its time-out.
bool sendTimeoutBoundsConnect();

// The cipher suites every TLS client of the agent offers: anonymous and null suites (no server proof,
// or no encryption) are named out explicitly rather than left to the library's security level.
constexpr const char* kTlsCipherList = "ALL:!aNULL:!eNULL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// Adds the system's trusted certificate authorities to a TLS context where OpenSSL's default paths
// do not reach them (the Windows certificate store); nothing to add elsewhere.
void trustSystemAuthorities(ssl_ctx_st* context);

// This machine's host name as the system reports it, in lower case; empty when unknown.
std::vector<std::string> ownHostNames();
// The addresses of this machine's network interfaces as text (IPv6 without zone); empty when unknown.
std::vector<std::string> ownAddresses();

#ifdef _WIN32
constexpr char kSeparator = '\\';
// Address reuse on Windows lets another socket bind the port while this one listens; a listener
// there binds plainly (a port left in TIME_WAIT does not stop it).
constexpr bool kReuseListeningAddress = false;
#else
constexpr char kSeparator = '/';
// Lets a listener bind beside connections of an earlier run still in TIME_WAIT, nothing more.
constexpr bool kReuseListeningAddress = true;
#endif

}  // namespace quorbal::Platform
