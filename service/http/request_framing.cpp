#include "request_framing.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <Poco/Net/MessageHeader.h>
#include <Poco/String.h>

namespace quorbal::Engine::Test {
namespace {

// One decimal number, the same as every value before it (a list such as "5, 5" is refused too: the
// body reader takes the header as one number).
bool sameLength(const std::string& value, std::string& length) {
    const std::string number = Poco::trim(value);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    if (length.empty()) length = number;
    return number == length;
}

}  // namespace

bool hasOneFraming(const Poco::Net::MessageHeader& header) {
    const bool lengthGiven = header.has(Poco::Net::HTTPMessage::CONTENT_LENGTH);
    if (!lengthGiven) return true;
    if (header.has(Poco::Net::HTTPMessage::TRANSFER_ENCODING)) return false;
    std::string length;
    for (auto entry = header.find(Poco::Net::HTTPMessage::CONTENT_LENGTH);
         entry != header.end() && Poco::icompare(entry->first, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0; ++entry) {
        if (!sameLength(entry->second, length)) return false;
    }
    return true;
}

}  // namespace quorbal::Engine::Test
