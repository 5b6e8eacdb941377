#pragma once
// What a queue's handles share: its in-order backlog, its bound and the errors not yet raised.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include <sycl/ext/plexa/queue_extensions.hpp>

#include "launch.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Guarded by `mutex`. At most one launch of the queue is started at a time (`busy`); later ones
/// wait in the backlog, a list linked through launch::next_in_backlog, and are started by
/// finish_launch in submission order. Linking needs no allocation, so once a submission has been
/// announced to the observer nothing can fail before it is enqueued. Launches keep their queue
/// state alive, so a queue's work is finished even after its last handle is gone.
struct queue_state {
  std::mutex mutex;
  std::condition_variable drained;
  /// Wakes blocked submitters once `unfinished` has fallen to resume_launches_in_flight.
  std::condition_variable room;
  std::shared_ptr<launch> backlog_front;
  launch* backlog_back = nullptr;
  bool busy = false;
  /// Submitted launches that have not finished, plus submissions admitted and not yet enqueued;
  /// at most max_launches_in_flight. Changed under `mutex`, polled without it.
  std::atomic<size_t> unfinished{0};
  size_t blocked_submitters = 0;
  std::exception_ptr first_error;  ///< since the last queue::wait
  /// Set at construction, then only read.
  ext::plexa::submission_observer observer;
};

/// Starts `l`, the queue's next launch, on the worker pool. Launches with no work-group are
/// finished on the spot, and so is every such launch after them.
void start_in_order(std::shared_ptr<launch> l) noexcept;

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
