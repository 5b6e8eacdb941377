#pragma once
// What an event refers to: one submitted command, its completion, times and error.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include <sycl/ext/plexa/device_image.hpp>

#include "spin_wait.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Shared by the queue that runs the command and every event handle. The description and the
/// submit time are written before the state is shared; start is written by the thread that starts
/// the command, end and error by the one that finishes it, all before `complete` is set (release),
/// so readers that saw `complete` (acquire) may read them without the lock.
struct event_state {
  ext::plexa::launch_info info;
  uint64_t submit_ns = 0;
  std::atomic<uint64_t> start_ns{0};
  uint64_t end_ns = 0;
  std::exception_ptr error;

  std::atomic<bool> complete{false};
  std::mutex mutex;
  std::condition_variable completed;

  /// Publishes end time and error and wakes every waiter. Called once, by the runtime.
  void finish(uint64_t end, std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      end_ns = end;
      error = std::move(failure);
      complete.store(true, std::memory_order_release);
    }
    completed.notify_all();
  }

  /// Blocks until finish() has run.
  void wait() {
    if (spin_until([this] { return complete.load(std::memory_order_acquire); }, host_wait_spin)) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    completed.wait(lock, [this] { return complete.load(std::memory_order_acquire); });
  }
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
