#include "agent_utils.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <istream>
#include <sstream>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>


namespace quorbal::Utils {

// Null becomes an empty Var, which convertJsonPoco2Boost turns back into null. Poco's object sorts
// its members by key unless told otherwise, so their original order is not kept.
Poco::Dynamic::Var convertJsonBoost2Poco(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return {};
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return static_cast<Poco::Int64>(value.get_int64());
        case boost::json::kind::uint64:
            return static_cast<Poco::UInt64>(value.get_uint64());
        case boost::json::kind::double_:
            return value.get_double();
        case boost::json::kind::string:
            return std::string(value.get_string());
        case boost::json::kind::array: {
            Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
            for (const auto& element : value.get_array()) array->add(convertJsonBoost2Poco(element));
            return array;
        }
        case boost::json::kind::object: {
            Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
            for (const auto& member : value.get_object())
                object->set(std::string(member.key()), convertJsonBoost2Poco(member.value()));
            return object;
        }
    }
    return {};
}

// typeid matches exact types only, and long and long long are distinct even where both have 64
// bits, hence a branch for each. The typed branches must come before the text fallback, or numbers
// would turn into strings.
boost::json::value convertJsonPoco2Boost(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) return nullptr;
    const std::type_info& type = value.type();
    if (type == typeid(std::string)) return boost::json::string(value.extract<std::string>());
    if (type == typeid(bool)) return value.extract<bool>();
    if (type == typeid(int)) return static_cast<std::int64_t>(value.extract<int>());
    if (type == typeid(long)) return static_cast<std::int64_t>(value.extract<long>());
    if (type == typeid(long long)) return static_cast<std::int64_t>(value.extract<long long>());
    if (type == typeid(unsigned int)) return static_cast<std::uint64_t>(value.extract<unsigned int>());
    if (type == typeid(unsigned long)) return static_cast<std::uint64_t>(value.extract<unsigned long>());
    if (type == typeid(unsigned long long))
        return static_cast<std::uint64_t>(value.extract<unsigned long long>());
    if (type == typeid(float)) return static_cast<double>(value.extract<float>());
    if (type == typeid(double)) return value.extract<double>();
    if (type == typeid(Poco::JSON::Array::Ptr)) {
        boost::json::array array;
        const auto& source = value.extract<Poco::JSON::Array::Ptr>();
        if (source.isNull()) return nullptr;
        for (const auto& element : *source) array.push_back(convertJsonPoco2Boost(element));
        return array;
    }
    if (type == typeid(Poco::JSON::Object::Ptr)) {
        boost::json::object object;
        const auto& source = value.extract<Poco::JSON::Object::Ptr>();
        if (source.isNull()) return nullptr;
        for (const auto& member : *source) object[member.first] = convertJsonPoco2Boost(member.second);
        return object;
    }
    // Types without a branch above end up as text, so a short holding 7 becomes "7"; what cannot
    // be converted becomes null.
    try {
        return boost::json::string(value.convert<std::string>());
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Seconds since the epoch of a broken-down UTC time; timegm exists on POSIX systems only.
std::time_t utcSeconds(const std::tm& time) {
    const long long month = time.tm_mon + 1;
    // Years are counted from March, which puts a leap day at the very end: January and February
    // belong to the year before.
    const long long year = time.tm_year + 1900LL - (month <= 2 ? 1 : 0);
    // An era is 400 years, or 146097 days, after which the Gregorian calendar repeats. The
    // adjustment makes the division round down for negative years too.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    // The fraction gives the days before the month, counted from March as month 0: April gives
    // (153 + 2) / 5 = 31, the length of March.
    const long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + time.tm_mday - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // The constant moves day 0 to the epoch. 1970-01-01 counts as year 1969, era 4, day 135080 of
    // the era: 584388 + 135080 - 719468 = 0.
    const long long days = era * 146097 + dayOfEra - 719468;
    return static_cast<std::time_t>(days * 86400 + time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec);
}

}  // namespace

std::string formatBuildTimestamp(const std::string& timestamp, bool toLocalTime) {
    // get_time alone would accept shorter fields and ignore trailing text, so the length is fixed
    // first.
    if (timestamp.size() != 14) return {};
    std::tm parsed{};
    std::istringstream input(timestamp);
    input >> std::get_time(&parsed, "%Y%m%d%H%M%S");
    if (input.fail()) return {};

    // mktime would read the fields as local time. Here "20240301120000" becomes 1709294400, shown
    // as "2024-03-01 12:00:00" when UTC is asked for.
    const std::time_t moment = utcSeconds(parsed);
    std::tm shown{};
    if (toLocalTime) {
        localtime_r(&moment, &shown);
    } else {
        gmtime_r(&moment, &shown);
    }
    char text[32];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &shown);
    return std::string(text, length);
}

std::string getLocalAddress() {
    try {
        boost::asio::io_context context;
        boost::asio::ip::udp::socket socket(context);
        // A UDP connect only selects the route; nothing is sent.
        const boost::asio::ip::udp::endpoint probe(boost::asio::ip::make_address("8.8.8.8"), 53);
        socket.connect(probe);
        // Connecting made the system choose a source address for that route, which the socket now
        // reports as its own.
        return socket.local_endpoint().address().to_string();
    } catch (...) {
        return {};
    }
}

// The text of std::stoi's exceptions depends on the standard library, so both are thrown again
// with fixed messages.
int parseDecimalInt(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

}  // namespace quorbal::Utils
