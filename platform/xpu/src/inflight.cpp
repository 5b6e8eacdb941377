#include "inflight.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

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

struct Registry {
  std::mutex mutex;
  uint64_t next_sequence = 1;
  std::deque<Submission> pending;  // in sequence order; completed ones leave from the front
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

// Moves the releases that may run now out of the registry. Caller holds the mutex.
std::vector<DeferredRelease> take_due(Registry& r) {
  std::vector<DeferredRelease> due;
  if (r.deferred.empty()) return due;
  const uint64_t done = drop_completed_front(r);
  while (!r.deferred.empty() && r.deferred.front().last_sequence <= done) {
    due.push_back(r.deferred.front());
    r.deferred.pop_front();
  }
  return due;
}

// Outside the mutex: a release may drop objects whose own release comes back here.
void run(const std::vector<DeferredRelease>& due) noexcept {
  for (const DeferredRelease& d : due) d.release(d.context);
}

}  // namespace

void track_submission(const sycl::event& event) {
  Registry& r = registry();
  std::vector<DeferredRelease> due;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    drop_completed_front(r);
    r.pending.push_back({r.next_sequence++, event});
    due = take_due(r);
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

size_t deferred_release_count() noexcept {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.deferred.size();
}

}  // namespace xpu
