#pragma once
// What the emulated device's queues add to SYCL's: their bound on launches in flight, positions
// in a queue's order (waited for, queried, or awaited by another queue), and queues that announce
// each submission to an observer before it can run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/queue.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// How many submitted launches a queue holds before submit() blocks: about what a GPU driver's
/// launch queue holds. A host loop that never waits runs this far ahead of the device and no
/// further, so what it keeps alive for pending launches (their records, and the memory released
/// while they are pending) stays bounded, while the lead still covers far more than any host
/// stall: a thousand launches are milliseconds of device time for the smallest kernels and
/// seconds for large ones.
inline constexpr size_t max_launches_in_flight = 1024;

/// Once a submitter blocks, it resumes when the queue has run down to this many launches: it
/// then submits a run of launches in one go instead of waking for every launch the device ends,
/// and the device still has hundreds queued meanwhile.
inline constexpr size_t resume_launches_in_flight = max_launches_in_flight * 3 / 4;

/// A point in a queue's submission order: it is reached once every command submitted to the queue
/// before the point was taken has run. Commands submitted later do not move it, so a wait for it
/// ends while other threads go on submitting. Copies are the same point; a default-constructed
/// position is reached. Keeps the queue's work alive, not its handles. Thread-safe.
class queue_position {
 public:
  queue_position() = default;

  /// Whether the position is reached. Never blocks.
  bool reached() const noexcept;

  /// Blocks until the position is reached. The commands' errors stay with their queue
  /// (queue::wait and queue::throw_asynchronous raise them). Must not be called from inside a
  /// kernel; raises sycl::exception (errc::runtime) in a child process forked after the device's
  /// workers started, whose threads the child does not have.
  void wait() const;

 private:
  friend struct sycl::detail::queue_access;
  std::shared_ptr<sycl::detail::queue_state> queue_;
  uint64_t index_ = 0;
};

/// The position of `q` after the last command submitted to it so far: a submission still blocked
/// at the queue's bound has not been submitted yet. Never blocks.
queue_position current_position(const queue& q);

/// Submits to `q` a barrier that runs once `awaited` (a position of any queue) is reached: the
/// commands submitted to `q` after it start only then, while the calling thread goes on at once.
/// Like queue::submit, it blocks only while `q` is full, goes to `q`'s observer and raises what
/// the observer raises. Returns the barrier's event.
event submit_barrier(queue& q, const queue_position& awaited);

/// Called by an observed queue with the event of each submission, on the submitting thread, after
/// the command group and its checks and before the launch can start. When it throws, the
/// submission is withdrawn, nothing of it runs, and submit() raises what it threw.
using submission_observer = std::function<void(const event&)>;

/// A new in-order queue on `dev` that hands every submission to `observer` first (see
/// submission_observer). Copies of the queue share the observer.
queue make_observed_queue(const device& dev, submission_observer observer);

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
