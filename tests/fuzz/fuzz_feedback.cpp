// The feedback body of the point-of-sale software, mapped to what the camera and the queue receive.
#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include "recognition_recorder.h"
#include "request_args.h"

using namespace quorbal::Engine::Test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Poco::JSON::Object::Ptr body;
    try {
        body = parseRequestObject(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    try {
        readFeedback(*body);
    } catch (const ArgumentError&) {
    }
    return 0;
}
