#include "inflight.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "inflight_test_support.hpp"

namespace xpu {
namespace {

struct Submission {
  uint64_t sequence;
  sycl::event event;
};

struct DeferredRelease {
  uint64_t last_sequence;  // the newest submission noted before the release
  void* context;
  void (*release)(void*);
};

// Below this many noted submissions no sweep is worth it: queues hold up to a thousand each.
constexpr size_t kFirstSweepAt = 4096;

struct Registry {
  std::mutex mutex;
  uint64_t next_sequence = 1;
  // In sequence order. Completed ones leave from the front, and those behind a pending one (a
  // stream held up by a long kernel while another runs many short ones) in a sweep once the list
  // has doubled since the last: the list stays within twice what is pending, at a constant cost
  // per submission.
  std::deque<Submission> pending;
  size_t sweep_at = kFirstSweepAt;
  // In last_sequence order, as each release notes the newest submission at its time: the due
  // ones are a prefix, so a host that runs far ahead of the device pays per release that is due,
  // not per release still waiting.
  std::deque<DeferredRelease> deferred;
};

// Never destroyed: kernels may still run, and memory may still be released, during exit.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

// Every submission up to the returned sequence number has run. Caller holds the mutex.
uint64_t drop_completed_front(Registry& r) {
  while (!r.pending.empty() && r.pending.front().event.is_complete()) r.pending.pop_front();
  return r.pending.empty() ? r.next_sequence - 1 : r.pending.front().sequence - 1;
}

// Removes every completed submission once the list has grown enough. Caller holds the mutex.
void sweep_completed(Registry& r) {
  if (r.pending.size() < r.sweep_at) return;
  r.pending.erase(std::remove_if(r.pending.begin(), r.pending.end(),
                                 [](const Submission& s) { return s.event.is_complete(); }),
                  r.pending.end());
  r.sweep_at = std::max(kFirstSweepAt, 2 * r.pending.size());
}

std::atomic<size_t> g_injected_failures{0};

bool take_injected_failure() noexcept {
  size_t left = g_injected_failures.load(std::memory_order_relaxed);
  while (left > 0 && !g_injected_failures.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// Moves the releases that may run now out of the registry. Caller holds the mutex. When there
// is no memory for the list, it raises std::bad_alloc and leaves every release in the registry.
std::vector<DeferredRelease> take_due(Registry& r) {
  std::vector<DeferredRelease> due;
  if (r.deferred.empty()) return due;
  const uint64_t done = drop_completed_front(r);
  size_t count = 0;
  while (count < r.deferred.size() && r.deferred[count].last_sequence <= done) ++count;
  due.reserve(count);
  due.assign(r.deferred.begin(), r.deferred.begin() + count);
  r.deferred.erase(r.deferred.begin(), r.deferred.begin() + count);
  return due;
}

// Outside the mutex: a release may drop objects whose own release comes back here.
void run(const std::vector<DeferredRelease>& due) noexcept {
  for (const DeferredRelease& d : due) d.release(d.context);
}

}  // namespace

void track_submission(const sycl::event& event) {
  if (take_injected_failure()) throw std::bad_alloc();
  Registry& r = registry();
  std::vector<DeferredRelease> due;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    drop_completed_front(r);
    sweep_completed(r);
    r.pending.push_back({r.next_sequence, event});
    ++r.next_sequence;  // only once noted: a failed push leaves the registry as it was
    // The submission is noted: due releases that cannot be gathered now wait for a later call.
    try {
      due = take_due(r);
    } catch (const std::bad_alloc&) {
    }
  }
  run(due);
}

void release_after_submissions(void* context, void (*release)(void*)) noexcept {
  Registry& r = registry();
  std::vector<DeferredRelease> due;
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint64_t newest = r.next_sequence - 1;
    now = drop_completed_front(r) >= newest;
    if (!now) r.deferred.push_back({newest, context, release});
    due = take_due(r);
  }
  if (now) release(context);
  run(due);
}

void reclaim_released_memory() noexcept {
  Registry& r = registry();
  std::vector<DeferredRelease> due;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    due = take_due(r);
  }
  run(due);
}

void wait_for_deferred_releases() {
  Registry& r = registry();
  std::vector<sycl::event> awaited;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.deferred.empty()) return;
    const uint64_t newest = r.deferred.back().last_sequence;
    for (const Submission& s : r.pending) {
      if (s.sequence > newest) break;
      awaited.push_back(s.event);
    }
  }
  for (const sycl::event& event : awaited) event.wait();
  reclaim_released_memory();
}

size_t noted_submission_count() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.pending.size();
}

size_t deferred_release_count() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.deferred.size();
}

namespace test_support {

void fail_next_submission_notes(size_t count) noexcept {
  g_injected_failures.store(count, std::memory_order_relaxed);
}

}  // namespace test_support
}  // namespace xpu
