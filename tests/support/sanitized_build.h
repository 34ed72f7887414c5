#pragma once

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which make bulk work (hundreds of MiB
// through the agent) several times slower: such tests take a smaller load there and keep the full one in
// the plain build.
namespace quorbal::Testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

}  // namespace quorbal::Testing
