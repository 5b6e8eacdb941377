#pragma once
// What a queue's handles share: its in-order backlog and the errors not yet raised.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "launch.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Guarded by `mutex`. At most one launch of the queue is started at a time (`busy`); later ones
/// wait in `backlog` and are started by finish_launch in submission order. Launches keep their
/// queue state alive, so a queue's work is finished even after its last handle is gone.
struct queue_state {
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<std::shared_ptr<launch>> backlog;
  bool busy = false;
  /// Submitted launches that have not finished; changed under `mutex`, polled without it.
  std::atomic<size_t> unfinished{0};
  std::exception_ptr first_error;  ///< since the last queue::wait
};

/// Starts `l`, the queue's next launch, on the worker pool. Launches with no work-group are
/// finished on the spot, and so is every such launch after them.
void start_in_order(std::shared_ptr<launch> l);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
