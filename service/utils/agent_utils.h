#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <boost/json/value.hpp>

namespace quorbal::Utils {

Poco::Dynamic::Var convertJsonBoost2Poco(const boost::json::value& value);
boost::json::value convertJsonPoco2Boost(const Poco::Dynamic::Var& value);

// "YYYYMMDDhhmmss" (UTC) as "YYYY-MM-DD hh:mm:ss", in local time when asked; empty when unparsable.
std::string formatBuildTimestamp(const std::string& timestamp, bool toLocalTime);

// The address other machines on the station's network would see; empty without a route.
std::string getLocalAddress();

// A decimal int read as std::stoi reads it (leading blanks and a sign, trailing text ignored); throws
// std::invalid_argument "invalid stoi argument" or std::out_of_range "stoi argument out of range".
int parseDecimalInt(const std::string& text);

}  // namespace quorbal::Utils
