#include "forked_child.hpp"

#include <pthread.h>

#include <atomic>

#include <sycl/exception.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

std::atomic<bool> workers_started{false};
std::atomic<bool> forked_without_workers{false};

// Runs in the child right after fork(), where only the forking thread exists.
void mark_child() {
  if (workers_started.load(std::memory_order_relaxed)) {
    forked_without_workers.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void note_workers_started() noexcept {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &mark_child);
    return true;
  }();
  (void)registered;
  workers_started.store(true, std::memory_order_relaxed);
}

void refuse_in_forked_child() {
  if (!forked_without_workers.load(std::memory_order_relaxed)) return;
  // A fresh pool in the child could not know which of the parent's launches, copied mid-flight
  // with their queues' counts and locks, it should still run; refusing is the sound answer.
  throw exception(errc::runtime,
                  "this process was forked after the device started, and its worker threads "
                  "stayed in the parent: the child cannot run or wait for device work. Start "
                  "processes that use the device with the 'spawn' start method "
                  "(multiprocessing.get_context('spawn')) or before the device is first used");
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
