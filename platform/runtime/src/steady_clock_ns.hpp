#pragma once
// The time base of profiling: nanoseconds on the steady clock.
#include <chrono>
#include <cstdint>

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

inline uint64_t steady_clock_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
