#include <string>
#include <vector>

#include <Poco/Net/IPAddress.h>
#include <gtest/gtest.h>

#include "admin_access.h"

namespace quorbal::Engine::Test {
namespace {

using Poco::Net::IPAddress;

TEST(AdminAccess, PeersAreAdminOnlyFromThisPcOrTheAllowList) {
    struct Row {
        const char* name;
        const char* peer;
        std::vector<std::string> allowed;
        bool loopback;
        bool admin;
    };
    const std::vector<Row> rows = {
        {"IPv4 loopback", "127.0.0.1", {}, true, true},
        {"anywhere in 127/8", "127.45.6.7", {}, true, true},
        {"IPv6 loopback", "::1", {}, true, true},
        {"IPv4-mapped loopback", "::ffff:127.0.0.1", {}, true, true},
        {"shop host, empty list", "192.168.1.20", {}, false, false},
        {"shop host listed", "192.168.1.20", {"10.0.0.1", "192.168.1.20"}, false, true},
        {"neighbour of a listed host", "192.168.1.21", {"192.168.1.20"}, false, false},
        {"mapped peer, IPv4 entry", "::ffff:10.213.0.2", {"10.213.0.2"}, false, true},
        {"IPv4 peer, mapped entry", "10.213.0.2", {"::ffff:10.213.0.2"}, false, true},
        {"IPv6 host listed", "fd00::5", {"fd00::5"}, false, true},
        {"entry that is no address", "10.0.0.7", {"station-7", "10.0.0.*"}, false, false},
        {"wildcard is not everyone", "10.0.0.7", {"0.0.0.0"}, false, false},
        {"unspecified IPv4", "0.0.0.0", {}, false, false},
        {"IPv6 unspecified", "::", {}, false, false},
        {"a name resolving to loopback is not an address", "10.0.0.7", {"localhost"}, false, false},
    };
    for (const auto& row : rows) {
        const IPAddress peer(row.peer);
        EXPECT_EQ(isLoopbackPeer(peer), row.loopback) << "case: " << row.name;
        EXPECT_EQ(isAdminPeer(peer, row.allowed), row.admin) << "case: " << row.name;
    }
}

TEST(AdminAccess, TheSettingSplitsAtCommasSemicolonsAndBlanks) {
    EXPECT_EQ(splitHostList(""), std::vector<std::string>{});
    EXPECT_EQ(splitHostList(" , ;"), std::vector<std::string>{});
    EXPECT_EQ(splitHostList("10.0.0.5"), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(splitHostList("10.0.0.5, 10.0.0.6;fd00::1\n10.0.0.7"),
              (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "fd00::1", "10.0.0.7"}));
}

}  // namespace
}  // namespace quorbal::Engine::Test
