#pragma once
// What a queue's handles share: its in-order backlog, its bound, how far it has run and the errors
// not yet raised.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
///
/// Positions: the n-th launch enqueued is the queue's position n. As launches finish in order,
/// `finished` is the position of the last one finished, and a position p is reached once
/// finished >= p, whatever has been enqueued since.
struct queue_state {
  std::mutex mutex;
  /// Wakes host threads waiting for a position each time a launch finishes, while there are any.
  std::condition_variable progressed;
  size_t waiting_hosts = 0;
  /// Wakes blocked submitters once `unfinished` has fallen to resume_launches_in_flight.
  std::condition_variable room;
  std::shared_ptr<launch> backlog_front;
  launch* backlog_back = nullptr;
  bool busy = false;
  /// Submitted launches that have not finished, plus submissions admitted and not yet enqueued;
  /// at most max_launches_in_flight. Changed under `mutex`, polled without it.
  std::atomic<size_t> unfinished{0};
  size_t blocked_submitters = 0;
  /// The position of the last launch enqueued.
  uint64_t enqueued = 0;
  /// The position of the last launch finished. Changed under `mutex` (together with
  /// `first_error`), read without it.
  std::atomic<uint64_t> finished{0};
  /// Barriers of other queues waiting for a position of this one, a list linked through
  /// launch::next_dependent; each is started once its position is reached.
  std::shared_ptr<launch> dependents;
  std::exception_ptr first_error;  ///< since errors were last raised
  /// Set at construction, then only read.
  ext::plexa::submission_observer observer;
};

/// The runtime's way to the private parts of queues and queue positions.
struct queue_access {
  static queue make(const device& dev, std::shared_ptr<queue_state> state) {
    return queue(dev, std::move(state));
  }
  static const std::shared_ptr<queue_state>& state(const queue& q) { return q.state_; }
  static ext::plexa::queue_position position(std::shared_ptr<queue_state> q, uint64_t index) {
    ext::plexa::queue_position p;
    p.queue_ = std::move(q);
    p.index_ = index;
    return p;
  }
  static const std::shared_ptr<queue_state>& shared_queue_of(const ext::plexa::queue_position& p) {
    return p.queue_;
  }
  static uint64_t index_of(const ext::plexa::queue_position& p) { return p.index_; }
};

/// Admits `l` (blocking while the queue is full, see queue::submit), hands its event to the
/// queue's observer and enqueues it. `l` must carry its event and queue. Raises what the observer
/// raises; nothing is enqueued then.
event enqueue_launch(std::shared_ptr<launch> l);

/// Blocks until position `index` of `q` is reached. Raises nothing.
void wait_for_position(queue_state& q, uint64_t index);

/// Starts `l`, the queue's next launch, on the worker pool. Launches with no work-group are
/// finished on the spot, and so is every such launch after them. A barrier whose position is not
/// reached yet waits among its awaited queue's dependents and is started again from there.
void start_in_order(std::shared_ptr<launch> l) noexcept;

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
