#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbal::Engine::Sync {

struct TokenState {
    std::string access_token;  // empty: no token held
    std::int64_t expires_in = 0;
    std::int64_t refresh_expires_in = 0;
    std::string refresh_token;
    std::string token_type = "Bearer";
    std::string session_state;
    std::string scope;
};

// Reads the identity realm's token reply into `token`: a JSON object with the seven members, texts
// and integers strictly typed. Each member is kept as soon as it reads, so a bad one throws
// std::runtime_error with the earlier ones already updated.
void readTokenReply(std::string_view body, TokenState& token);

}  // namespace quorbal::Engine::Sync
