#pragma once
// Lets tests make the worker pool's start fail as limits on threads or memory would.
#include <cstddef>

namespace sycl {
inline namespace _V1 {
namespace detail {
namespace test_support {

/// The pool created after this call fails to start any thread beyond the first `threads` (as
/// under a limit on threads), and any of those beyond the first `ready` fails to set itself up
/// (as when memory runs out). For a test in a process of its own, before the first queue exists.
void limit_worker_starts(size_t threads, size_t ready) noexcept;

}  // namespace test_support
}  // namespace detail
}  // namespace _V1
}  // namespace sycl
