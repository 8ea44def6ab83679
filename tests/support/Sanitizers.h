#pragma once

#include <string>

// Which sanitizer this program is built with (cmake's OMBRIK_TSAN and OMBRIK_ASAN), and what
// follows for the bounds of tests: GCC defines __SANITIZE_*__, Clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBRIK_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define OMBRIK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(OMBRIK_TEST_TSAN)
#define OMBRIK_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(OMBRIK_TEST_ASAN)
#define OMBRIK_TEST_ASAN 1
#endif

namespace Ombrik::TestSupport {

#if defined(OMBRIK_TEST_TSAN)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(OMBRIK_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// How many times slower our code runs in this build: ThreadSanitizer checks every memory
// access and every lock (5 to 15 times slower), AddressSanitizer every access (about twice).
constexpr long kSanitizerSlowdown = kThreadSanitizer ? 10 : kAddressSanitizer ? 3 : 1;

// A bound on elapsed time that a test sets for the code under test (a deadline, a time-out it
// hands to that code), grown by the build's slowdown.
constexpr long scaledMilliseconds(long milliseconds)
{
    return milliseconds * kSanitizerSlowdown;
}
constexpr double scaledSeconds(double seconds)
{
    return seconds * static_cast<double>(kSanitizerSlowdown);
}

// The memory this process's data holds, in KiB: its resident memory; in a sanitizer build,
// whose shadow memory (and AddressSanitizer's quarantine of freed blocks) resident memory
// counts too, the bytes its allocator has handed out and not taken back.
long heldKilobytes();

// The first sanitizer report in what a child process wrote (ThreadSanitizer's warning,
// AddressSanitizer's, LeakSanitizer's or UndefinedBehaviorSanitizer's error), from its first
// line, at most 60 lines; empty when there is none.
std::string sanitizerReport(const std::string& output);

} // namespace Ombrik::TestSupport
