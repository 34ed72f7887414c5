#include "credential_transport.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace quorbal::Utils {
namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isLoopbackHost(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (lowered(host) == "localhost") return true;
    boost::system::error_code error;
    // Only a literal address in its plain form: a name could resolve anywhere.
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

}  // namespace

bool credentialsMayTravel(const std::string& scheme, const std::string& host, bool plainHttpAllowed) {
    const std::string kind = lowered(scheme);
    if (kind == "https") return true;
    if (kind != "http") return false;
    return plainHttpAllowed || isLoopbackHost(host);
}

}  // namespace quorbal::Utils
