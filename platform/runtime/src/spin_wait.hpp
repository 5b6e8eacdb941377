#pragma once
// Polling briefly before blocking: a thread that is about to be woken within microseconds answers
// faster, and costs its waker no system call, if it has not gone to sleep yet.
#include <chrono>
#include <thread>

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Polls `done()` for at most `budget`; returns whether it became true. After a short burst of
/// pauses it yields the processor between polls, so that on a machine with more runnable threads
/// than cores the threads doing the work are not kept waiting by the ones polling for it.
template <typename Done>
bool spin_until(Done done, std::chrono::nanoseconds budget) {
  for (int i = 0; i < 256; ++i) {
    if (done()) return true;
    cpu_relax();
  }
  const auto give_up = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      if (done()) return true;
      std::this_thread::yield();
    }
    if (std::chrono::steady_clock::now() >= give_up) return done();
  }
}

/// How long a host thread waiting for the device polls before it sleeps.
constexpr std::chrono::microseconds host_wait_spin(100);
/// How long an idle worker polls for new work before it sleeps: long enough to catch the next
/// launch of a host loop that submits back to back, short enough not to keep cores busy when
/// work has stopped.
constexpr std::chrono::microseconds worker_idle_spin(200);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
