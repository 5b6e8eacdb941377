#pragma once
// One kernel launch as the engine runs it: the recorded request, its geometry and progress.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include <sycl/handler.hpp>

#include "event_state.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

struct queue_state;

/// Shared by the queue that owns it and the workers that run its work-groups. Workers claim
/// work-groups in runs through claim() and count them in `finished_groups`; the worker that counts
/// the last one finishes the launch (finish_launch). The first error wins and makes the remaining
/// work-groups skipped.
struct launch {
  launch_request request;
  std::shared_ptr<event_state> event;
  std::shared_ptr<queue_state> queue;
  /// The launch submitted after this one to the same queue, while both wait in its backlog;
  /// guarded by the queue's mutex.
  std::shared_ptr<launch> next_in_backlog;
  /// The launch's position in its queue, set when it is enqueued.
  uint64_t position = 0;

  /// A barrier starts only once position `awaited_position` of `awaited_queue` is reached; null
  /// for kernels. While it waits, it is linked into that queue's dependents through
  /// `next_dependent`, guarded by that queue's mutex.
  std::shared_ptr<queue_state> awaited_queue;
  uint64_t awaited_position = 0;
  std::shared_ptr<launch> next_dependent;

  size_t group_count = 0;
  size_t group_range[2] = {0, 0};
  size_t local_range[2] = {0, 0};
  size_t group_size = 0;
  /// A claim takes this fraction of the unclaimed groups (at least one).
  size_t claim_divisor = 1;

  std::atomic<size_t> next_group{0};
  std::atomic<size_t> finished_groups{0};
  std::atomic<bool> failed{false};

  /// Claims the next run of unclaimed work-groups, [*begin, *end), at least `min_run` long
  /// unless fewer are left; false when none are left. Thread-safe. Runs shrink as the launch
  /// drains: the first claims are long, so claiming costs little beside running, and the last are
  /// as short as `min_run` allows, so the workers finish together instead of waiting for one that
  /// took a long run late.
  bool claim(size_t min_run, size_t* begin, size_t* end) {
    size_t next = next_group.load(std::memory_order_relaxed);
    for (;;) {
      if (next >= group_count) return false;
      const size_t left = group_count - next;
      const size_t run = std::min(left, std::max({min_run, left / claim_divisor, size_t(1)}));
      if (next_group.compare_exchange_weak(next, next + run, std::memory_order_relaxed)) {
        *begin = next;
        *end = next + run;
        return true;
      }
    }
  }

  /// Keeps the first error of the launch; later ones are dropped. Thread-safe.
  void record_error(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = std::move(error);
    failed.store(true, std::memory_order_relaxed);
  }
  /// Read once every work-group has finished.
  std::exception_ptr error() {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_;
  }

 private:
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

/// Completes `l` (its event, then its queue's bookkeeping) and starts the queue's next launch.
/// Called exactly once per launch, by whichever thread finished its last work-group.
void finish_launch(const std::shared_ptr<launch>& l);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
