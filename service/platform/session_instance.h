#pragma once

#include <string>

namespace quorbal::Platform {

// Marks the one agent of the user's session: the first process that claims a name holds it until
// it releases it or ends; a later claim in the same session is refused. On Windows a named mutex
// of the session's namespace (the logon's Run entry and a manual start meet there). Elsewhere the
// service manager already keeps to one instance, and every claim is granted.
class SessionInstance {
public:
    explicit SessionInstance(const std::string& name);
    ~SessionInstance();
    SessionInstance(const SessionInstance&) = delete;
    SessionInstance& operator=(const SessionInstance&) = delete;

    // False when another process of the session holds the name.
    bool claimed() const { return claimed_; }
    // Lets a successor claim the name while this process still runs (a restart); idempotent.
    void release();

private:
    void* handle_ = nullptr;
    bool claimed_ = false;
};

}  // namespace quorbal::Platform
