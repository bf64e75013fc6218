// What a sanitizer build changes for tests that measure time or memory: the
// code runs several times slower, and AddressSanitizer keeps freed memory
// aside (its quarantine) instead of handing it back at once.
#pragma once

#include <cstddef>

// GCC names them with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TESTSUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTSUPPORT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TESTSUPPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTSUPPORT_TSAN 1
#endif
#endif

namespace testsupport {

#if defined(TESTSUPPORT_ASAN) || defined(TESTSUPPORT_TSAN)
// How much longer a time limit on the code under test may need.
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

#ifdef TESTSUPPORT_ASAN
// AddressSanitizer's default quarantine_size_mb: freed blocks stay resident
// up to this much before they are reused.
inline constexpr std::size_t kQuarantineBytes = std::size_t{256} << 20;
#else
inline constexpr std::size_t kQuarantineBytes = 0;
#endif

#ifdef TESTSUPPORT_TSAN
// ThreadSanitizer keeps shadow memory beside every byte the program touches,
// about four times its size, so resident growth shows up five-fold.
inline constexpr long kResidentFactor = 5;
#else
inline constexpr long kResidentFactor = 1;
#endif

#ifdef TESTSUPPORT_TSAN
// ThreadSanitizer also keeps state of its own for every thread (its event
// trace, clocks and shadow stack), whatever the thread does.
inline constexpr long kThreadResidentKiB = 2048;
#else
inline constexpr long kThreadResidentKiB = 0;
#endif

}  // namespace testsupport
