#include "worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <system_error>

#include <sycl/exception.hpp>

#include "float_environment.hpp"
#include "forked_child.hpp"
#include "group_runner.hpp"
#include "spin_wait.hpp"
#include "steady_clock_ns.hpp"
#include "worker_pool_test_support.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

worker_pool& worker_pool::instance() {
  static worker_pool* const pool = new worker_pool;
  return *pool;
}

namespace {

// Limits a test sets on the pool's start (limit_worker_starts).
std::atomic<size_t> thread_start_limit{SIZE_MAX};
std::atomic<size_t> setup_limit{SIZE_MAX};

}  // namespace

namespace test_support {

void limit_worker_starts(size_t threads, size_t ready) noexcept {
  thread_start_limit.store(threads, std::memory_order_relaxed);
  setup_limit.store(ready, std::memory_order_relaxed);
}

}  // namespace test_support

namespace {

// How long a worker should run between two claims at least.
constexpr uint64_t claim_worth_ns = 20000;

// The CPUs this process may run on (taskset, a cpuset), not all the machine has: more workers
// than CPUs would only take turns, each holding its work-group while it waits for the CPU.
size_t usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

worker_pool::worker_pool() {
  const size_t wanted = usable_cpus();
  const std::string shortfall = start_workers(wanted);
  if (workers_.empty()) {
    throw exception(errc::runtime, "the device could not start any of its " +
                                       std::to_string(wanted) + " worker threads: " + shortfall +
                                       " (a limit on threads or memory, such as ulimit -u or -v?)");
  }
  if (workers_.size() < wanted) {
    std::fprintf(stderr, "plexa: the device runs on %zu of its %zu worker threads: %s\n",
                 workers_.size(), wanted, shortfall.c_str());
  }
  note_workers_started();
}

std::string worker_pool::start_workers(size_t wanted) {
  std::string shortfall;
  ready_.assign(wanted, false);
  workers_.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      if (i >= thread_start_limit.load(std::memory_order_relaxed)) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread start refused by a test");
      }
      workers_.emplace_back([this, i] { work(i); });
    } catch (const std::exception& e) {
      // A thread that could not start is as if never asked for: the workers so far stay.
      shortfall = std::string("a thread could not start (") + e.what() + ")";
      break;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    setup_reported_.wait(lock, [this] { return reported_ == workers_.size(); });
  }
  // Workers that could not set up have returned; the running ones keep their order.
  size_t running = 0;
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (ready_[i]) {
      // Never onto itself: assigning to a joinable thread ends the process.
      if (running != i) workers_[running] = std::move(workers_[i]);
      ++running;
    } else {
      workers_[i].join();
      if (shortfall.empty()) shortfall = "no memory for a worker's stacks and local memory";
    }
  }
  workers_.resize(running);
  return shortfall;
}

void worker_pool::report_setup(size_t index, bool ready) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_[index] = ready;
    ++reported_;
  }
  setup_reported_.notify_all();
}

void worker_pool::start(std::shared_ptr<launch> l) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.push_back(std::move(l));
    active_count_.store(active_.size(), std::memory_order_release);
  }
  // Wake a sleeper even while others poll: a polling worker may be about to take an earlier
  // launch whose work-group runs for long, and this launch must not wait for it to end.
  wake(1);
}

void worker_pool::wake(size_t count) {
  if (sleeping_.load(std::memory_order_acquire) == 0) return;
  for (size_t i = 0; i < count; ++i) work_available_.notify_one();
}

std::shared_ptr<launch> worker_pool::next_launch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_.empty()) return nullptr;
  return active_.front();
}

void worker_pool::retire(const std::shared_ptr<launch>& l) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(active_.begin(), active_.end(), l);
  if (it != active_.end()) active_.erase(it);
  active_count_.store(active_.size(), std::memory_order_release);
}

void worker_pool::wait_for_work() {
  const bool found = spin_until(
      [this] { return active_count_.load(std::memory_order_acquire) != 0; }, worker_idle_spin);
  if (found) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted under the lock, so a start() that pushes after this check sees the sleeper.
  sleeping_.fetch_add(1, std::memory_order_acq_rel);
  work_available_.wait(lock, [this] { return !active_.empty(); });
  sleeping_.fetch_sub(1, std::memory_order_acq_rel);
}

void worker_pool::work(size_t index) {
  // Before any kernel: the thread inherited the control state of whichever thread made the pool.
  set_kernel_float_environment();
  // Workers are batch threads: the scheduler never lets one that wakes take the CPU from the
  // thread running there. Otherwise the thread that just submitted a launch to sleeping workers
  // can lose its CPU to the workers it woke and return only when the kernel is done.
  sched_param no_priority{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);
  std::optional<group_runner> runner;
  try {
    if (index >= setup_limit.load(std::memory_order_relaxed)) throw std::bad_alloc();
    runner.emplace();
  } catch (const std::bad_alloc&) {
    report_setup(index, false);
    return;
  }
  report_setup(index, true);
  for (;;) {
    wait_for_work();
    std::shared_ptr<launch> l = next_launch();
    if (!l) continue;
    // More groups than this worker's first claim: let others join.
    if (l->next_group.load(std::memory_order_relaxed) + 1 < l->group_count) wake(2);
    size_t begin = 0;
    size_t end = 0;
    size_t min_run = 1;
    while (l->claim(min_run, &begin, &end)) {
      const uint64_t started = steady_clock_ns();
      // After a failure the remaining groups are skipped but still counted, so the launch ends.
      for (size_t g = begin; g < end && !l->failed.load(std::memory_order_relaxed); ++g) {
        runner->run(*l, g);
      }
      const size_t finished = end - begin;
      // Claims contend with every other worker's; for groups that take only microseconds they
      // are kept long enough to be worth it.
      const uint64_t per_group = (steady_clock_ns() - started) / finished;
      min_run = per_group >= claim_worth_ns ? 1 : claim_worth_ns / (per_group + 1);
      if (l->finished_groups.fetch_add(finished, std::memory_order_acq_rel) + finished ==
          l->group_count) {
        retire(l);
        finish_launch(l);
      }
    }
    retire(l);
  }
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
