#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include <sycl/exception.hpp>
#include <sycl/ext/plexa/queue_extensions.hpp>
#include <sycl/queue.hpp>

#include "event_state.hpp"
#include "forked_child.hpp"
#include "launch.hpp"
#include "queue_state.hpp"
#include "spin_wait.hpp"
#include "steady_clock_ns.hpp"
#include "worker_pool.hpp"

namespace sycl {
inline namespace _V1 {

namespace detail {

namespace {

using ext::plexa::max_launches_in_flight;
using ext::plexa::resume_launches_in_flight;

// Each claim takes a quarter of a worker's fair share of what is left: at most four claims per
// worker while the runs are long, single groups at the end.
size_t claim_divisor(size_t worker_count) { return worker_count * 4; }

/// Gives back one of the queue's places for a launch in flight and wakes whoever waits for it.
/// Caller holds q.mutex.
void release_place(queue_state& q) {
  const size_t left = q.unfinished.fetch_sub(1, std::memory_order_release) - 1;
  // Places are given back one at a time, so the count passes the resume mark on its way down.
  if (left == resume_launches_in_flight && q.blocked_submitters > 0) q.room.notify_all();
}

/// Takes one of the queue's places for a launch in flight: at once while fewer than
/// max_launches_in_flight are taken, otherwise it blocks, with the mutex released, until the
/// device has run the queue down to resume_launches_in_flight.
void admit(queue_state& q) {
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.unfinished.load(std::memory_order_relaxed) >= max_launches_in_flight) {
    ++q.blocked_submitters;
    q.room.wait(lock, [&q] {
      return q.unfinished.load(std::memory_order_relaxed) < max_launches_in_flight;
    });
    --q.blocked_submitters;
  }
  q.unfinished.fetch_add(1, std::memory_order_relaxed);
}

/// Gives back the place of a submission withdrawn before it was enqueued.
void withdraw(queue_state& q) noexcept {
  std::lock_guard<std::mutex> lock(q.mutex);
  release_place(q);
}

/// Appends admitted `l` to the backlog, or starts it when the queue is idle. Allocates nothing.
void enqueue_admitted(queue_state& q, std::shared_ptr<launch> l) noexcept {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    l->position = ++q.enqueued;
    if (q.busy) {
      launch* back = l.get();
      (q.backlog_back ? q.backlog_back->next_in_backlog : q.backlog_front) = std::move(l);
      q.backlog_back = back;
      return;
    }
    q.busy = true;
  }
  start_in_order(std::move(l));
}

/// Unlinks the dependents of `q` whose position is reached and returns them as a list linked
/// through launch::next_dependent. Caller holds q.mutex.
std::shared_ptr<launch> take_released_dependents(queue_state& q) {
  std::shared_ptr<launch> released;
  const uint64_t finished = q.finished.load(std::memory_order_relaxed);
  std::shared_ptr<launch>* link = &q.dependents;
  while (*link) {
    if ((*link)->awaited_position <= finished) {
      std::shared_ptr<launch> barrier = std::move(*link);
      *link = std::move(barrier->next_dependent);
      barrier->next_dependent = std::move(released);
      released = std::move(barrier);
    } else {
      link = &(*link)->next_dependent;
    }
  }
  return released;
}

/// Completes `l`, advances its queue's position and hands back the queue's next launch, if any,
/// which the caller must start, and the barriers of other queues that `l` released, which the
/// caller must start too.
std::shared_ptr<launch> complete(launch& l, std::shared_ptr<launch>* released) {
  l.event->finish(steady_clock_ns(), l.error());
  queue_state& q = *l.queue;
  std::shared_ptr<launch> next;
  std::lock_guard<std::mutex> lock(q.mutex);
  if (std::exception_ptr error = l.event->error; error && !q.first_error) q.first_error = error;
  // With the error under one lock: a waiter that sees the position reached sees its errors too.
  q.finished.store(l.position, std::memory_order_release);
  if (q.waiting_hosts > 0) q.progressed.notify_all();
  if (q.dependents) *released = take_released_dependents(q);
  if (q.backlog_front) {
    next = std::move(q.backlog_front);
    q.backlog_front = std::move(next->next_in_backlog);
    if (!q.backlog_front) q.backlog_back = nullptr;
  } else {
    q.busy = false;
  }
  release_place(q);
  return next;
}

/// Starts each barrier of a list linked through launch::next_dependent.
void start_released(std::shared_ptr<launch> released) noexcept {
  while (released) {
    std::shared_ptr<launch> barrier = std::move(released);
    released = std::move(barrier->next_dependent);
    start_in_order(std::move(barrier));
  }
}

/// Links barrier `l` into the dependents of the queue it waits for, unless its position is
/// reached already; returns whether it was linked (and is started from there later).
bool defer_until_awaited(const std::shared_ptr<launch>& l) {
  queue_state& awaited = *l->awaited_queue;
  std::lock_guard<std::mutex> lock(awaited.mutex);
  if (awaited.finished.load(std::memory_order_relaxed) >= l->awaited_position) return false;
  l->next_dependent = std::move(awaited.dependents);
  awaited.dependents = l;
  return true;
}

}  // namespace

event enqueue_launch(std::shared_ptr<launch> l) {
  queue_state& q = *l->queue;
  event_state& ev = *l->event;
  admit(q);
  // Submitted once in the queue: the time a full queue kept the submitter waiting is not the
  // command's.
  ev.submit_ns = steady_clock_ns();
  if (q.observer) {
    try {
      q.observer(event(l->event));
    } catch (...) {
      withdraw(q);
      throw;
    }
  }
  event submitted(l->event);
  // Announced: from here on nothing may fail, or the observer would wait for a launch that
  // never runs.
  enqueue_admitted(q, std::move(l));
  return submitted;
}

void wait_for_position(queue_state& q, uint64_t index) {
  const auto reached = [&q, index] { return q.finished.load(std::memory_order_acquire) >= index; };
  if (spin_until(reached, host_wait_spin)) return;
  std::unique_lock<std::mutex> lock(q.mutex);
  ++q.waiting_hosts;
  q.progressed.wait(lock, reached);
  --q.waiting_hosts;
}

void start_in_order(std::shared_ptr<launch> l) noexcept {
  // A loop, not recursion: a long run of empty launches must not deepen the stack.
  while (l) {
    if (l->awaited_queue && defer_until_awaited(l)) return;
    l->event->start_ns.store(steady_clock_ns(), std::memory_order_relaxed);
    if (l->group_count > 0) {
      try {
        worker_pool::instance().start(l);
        return;
      } catch (const std::bad_alloc&) {
        // The queue must not stall behind a launch that never started.
        l->record_error(std::make_exception_ptr(exception(
            errc::memory_allocation, "no memory to start kernel " + l->request.kernel_name)));
      }
    }
    std::shared_ptr<launch> released;
    l = complete(*l, &released);
    start_released(std::move(released));
  }
}

void finish_launch(const std::shared_ptr<launch>& l) {
  std::shared_ptr<launch> released;
  std::shared_ptr<launch> next = complete(*l, &released);
  start_released(std::move(released));
  if (next) start_in_order(std::move(next));
}

}  // namespace detail

queue::queue() : queue(device()) {}

queue::queue(const device& dev) : queue(dev, std::make_shared<detail::queue_state>()) {}

queue::queue(const device& dev, std::shared_ptr<detail::queue_state> state)
    : device_(dev), state_(std::move(state)) {
  // Creating the workers here keeps thread start-up out of the first submission.
  detail::worker_pool::instance();
}

event queue::enqueue(handler& h, const detail::code_location& location) {
  detail::refuse_in_forked_child();
  auto ev = std::make_shared<detail::event_state>();
  ev->info.kernel_name = h.request_.kernel_name;
  ev->info.range = h.request_.range;
  ev->info.location = location;

  auto l = std::make_shared<detail::launch>();
  l->request = std::move(h.request_);
  l->event = std::move(ev);
  l->queue = state_;
  if (l->request.body) {
    const range<2> global = l->request.range.get_global_range();
    const range<2> local = l->request.range.get_local_range();
    for (int d = 0; d < 2; ++d) {
      l->local_range[d] = local[d];
      l->group_range[d] = global[d] / local[d];
    }
    l->group_size = local.size();
    l->group_count = l->group_range[0] * l->group_range[1];
    l->claim_divisor = detail::claim_divisor(detail::worker_pool::instance().worker_count());
  }
  return detail::enqueue_launch(std::move(l));
}

void queue::wait() {
  detail::refuse_in_forked_child();
  uint64_t last = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    last = state_->enqueued;
  }
  detail::wait_for_position(*state_, last);
  throw_asynchronous();
}

void queue::throw_asynchronous() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    error = std::exchange(state_->first_error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

namespace ext::plexa {

queue make_observed_queue(const device& dev, submission_observer observer) {
  auto state = std::make_shared<detail::queue_state>();
  state->observer = std::move(observer);
  return detail::queue_access::make(dev, std::move(state));
}

}  // namespace ext::plexa

}  // namespace _V1
}  // namespace sycl
