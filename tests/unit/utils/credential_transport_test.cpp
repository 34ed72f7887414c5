/*
 * Runs one table of scheme, host and the plain-HTTP permission through credentialsMayTravel. In
 * the table https passes for both kinds of host, http passes for loopback hosts or with the
 * permission, and other schemes are refused.
 */
#include <gtest/gtest.h>

#include "credential_transport.h"

namespace quorbal::Utils {
namespace {

// The whole 127.x.x.x range counts as loopback, and an IPv4-mapped IPv6 address is judged by the
// IPv4 address inside it. Letter case does not matter. The permission widens http only: ftp stays
// refused even to 127.0.0.1.
TEST(CredentialTransport, PlainHttpCarriesCredentialsToThisPcOnly) {
    const struct {
        const char* scheme;
        const char* host;
        bool plainAllowed;
        bool travels;
    } rows[] = {
        {"https", "service.example", false, true},
        {"https", "192.168.1.20", false, true},
        {"http", "127.0.0.1", false, true},
        {"http", "127.8.9.1", false, true},
        {"http", "::1", false, true},
        {"http", "[::1]", false, true},
        {"http", "::ffff:127.0.0.1", false, true},
        {"http", "localhost", false, true},
        {"HTTP", "LocalHost", false, true},
        {"http", "192.168.1.20", false, false},
        {"http", "10.0.0.1", false, false},
        {"http", "fd00::10", false, false},
        {"http", "::ffff:10.0.0.1", false, false},
        {"http", "service.example", false, false},
        // Names that only look like this PC resolve wherever their owner wants.
        {"http", "127.0.0.1.example", false, false},
        {"http", "localhost.example", false, false},
        {"http", "127.0.0.1@10.0.0.1", false, false},
        {"http", "", false, false},
        {"http", "192.168.1.20", true, true},
        {"ftp", "127.0.0.1", true, false},
        {"", "127.0.0.1", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(credentialsMayTravel(row.scheme, row.host, row.plainAllowed), row.travels)
            << "case: " << row.scheme << "://" << row.host << (row.plainAllowed ? " (plain allowed)" : "");
    }
}

}  // namespace
}  // namespace quorbal::Utils
