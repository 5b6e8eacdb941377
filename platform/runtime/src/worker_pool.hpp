#pragma once
// The worker threads shared by every queue: they run the work-groups of started launches.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launch.hpp"

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// One thread per CPU the process may run on, created on first use and kept for the life of the
/// process. Workers take the oldest started launch that still has unclaimed work-groups, claim its
/// groups in runs (launch::claim) and run each on their own group_runner; the worker that finishes
/// a launch's last group calls finish_launch. Idle workers spin briefly, then sleep until a launch
/// is started. Each worker sets the kernels' floating-point environment when it starts
/// (set_kernel_float_environment), so no caller's mode reaches a kernel.
///
/// Waking a sleeping thread is slow (tens of microseconds on a virtual machine), so start() wakes
/// at most one sleeping worker; each worker that joins a launch with work left wakes up to two
/// more, so the pool fills in a tree without charging the submitting thread more than one wake.
/// Workers run under the batch scheduling policy: a worker that wakes does not preempt the thread
/// running on its CPU, so a submission to a sleeping pool returns at once instead of when the
/// workers it woke give the CPU back.
///
/// A limit on threads or memory may let only some workers start (or set up their stacks and
/// shared local memory): the pool then runs with those it got and says so once on stderr. When
/// none starts, creating the pool raises sycl::exception (errc::runtime), having joined every
/// thread it started, and the next use tries again.
class worker_pool {
 public:
  /// The process-wide pool, created on first use. Never destroyed: threads still parked at exit
  /// die with the process, and nothing they own needs orderly teardown. Raises sycl::exception
  /// when no worker can start.
  static worker_pool& instance();

  size_t worker_count() const { return workers_.size(); }

  /// Makes `l`'s work-groups available to the workers; `l` must have at least one. Thread-safe;
  /// callable from workers.
  void start(std::shared_ptr<launch> l);

 private:
  worker_pool();
  /// Starts up to `wanted` workers and waits until each has reported its setup; joins those that
  /// failed. Returns why the others did not start, empty when all did.
  std::string start_workers(size_t wanted);
  void work(size_t index);
  void report_setup(size_t index, bool ready);
  std::shared_ptr<launch> next_launch();
  void retire(const std::shared_ptr<launch>& l);
  void wait_for_work();

  /// Wakes `count` sleeping workers, if there are any.
  void wake(size_t count);

  std::vector<std::thread> workers_;  ///< the running workers, once the constructor is done
  std::mutex mutex_;
  /// Start-up: whether worker i set itself up, and how many have reported; guarded by mutex_.
  std::vector<bool> ready_;
  size_t reported_ = 0;
  std::condition_variable setup_reported_;
  std::condition_variable work_available_;
  std::vector<std::shared_ptr<launch>> active_;  ///< oldest first; guarded by mutex_
  std::atomic<size_t> active_count_{0};          ///< mirrors active_.size() for spinning workers
  std::atomic<size_t> sleeping_{0};              ///< workers blocked on work_available_
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
