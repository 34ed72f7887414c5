// The identity realm's token reply.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "token_reply.h"

// Feeds the raw input as text to the token reader; standard exceptions count as an orderly
// refusal, while a crash still stops the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorbal::Engine::Sync::TokenState token;
    try {
        quorbal::Engine::Sync::readTokenReply(std::string_view(reinterpret_cast<const char*>(data), size), token);
    } catch (const std::exception&) {
    }
    return 0;
}
