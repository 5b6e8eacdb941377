#pragma once
// An in-order queue of the emulated device.
#include <memory>

#include <sycl/detail/code_location.hpp>
#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/handler.hpp>

namespace sycl {
inline namespace _V1 {

namespace detail {
struct queue_state;
struct queue_access;
}

/// An in-order queue: its commands run asynchronously on the device's worker pool, one after the
/// other in submission order. Copies refer to the same queue. submit() and wait() may be called
/// from any thread; the queue's work outlives the last handle (it is finished, not dropped).
class queue {
 public:
  queue();
  explicit queue(const device& dev);

  /// Runs the command group `cgf(handler&)` now, on the calling thread, and enqueues the launch it
  /// records. Returns without waiting for the kernel, unless the queue already holds
  /// ext::plexa::max_launches_in_flight unfinished launches: then it blocks until the device has
  /// run the queue down to ext::plexa::resume_launches_in_flight, holding no lock the device
  /// needs (<sycl/ext/plexa/queue_extensions.hpp>). Work is never dropped or reordered. Errors of
  /// the command group, of the handler's checks and of the queue's submission observer are raised
  /// here, and nothing is enqueued then. Must not be called from inside a kernel. In a child
  /// process forked after the device's workers started it raises sycl::exception (errc::runtime).
  template <typename CommandGroup>
  event submit(CommandGroup cgf,
               const detail::code_location& location = detail::code_location::current()) {
    handler h(device_);
    cgf(h);
    return enqueue(h, location);
  }

  /// Blocks until every command submitted before the call has run, then raises the first
  /// asynchronous error recorded since errors were last raised (see throw_asynchronous). Commands
  /// that other threads submit meanwhile are not waited for: the wait ends however busy the queue
  /// stays (ext::plexa::queue_position). Must not be called from inside a kernel. In a child
  /// process forked after the device's workers started it raises sycl::exception
  /// (errc::runtime) at once: the child has none of the workers that would run its commands.
  void wait();
  void wait_and_throw() { wait(); }

  /// Raises the first asynchronous error recorded since errors were last raised (a kernel that
  /// threw, a divergent barrier) as sycl::exception and forgets the rest. Kernel errors carry
  /// errc::kernel (a sycl::exception thrown by a kernel keeps its own code) and the original
  /// message followed by the kernel name, work-group and work-item. A launch that failed skips its
  /// remaining work-groups; later launches of the queue still run. Never blocks.
  void throw_asynchronous();

  device get_device() const { return device_; }

 private:
  friend struct detail::queue_access;
  queue(const device& dev, std::shared_ptr<detail::queue_state> state);

  event enqueue(handler& h, const detail::code_location& location);

  device device_;
  std::shared_ptr<detail::queue_state> state_;
};

}  // namespace _V1
}  // namespace sycl
