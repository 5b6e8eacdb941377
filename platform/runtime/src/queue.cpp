#include <algorithm>
#include <new>

#include <sycl/exception.hpp>
#include <sycl/queue.hpp>

#include "event_state.hpp"
#include "launch.hpp"
#include "queue_state.hpp"
#include "spin_wait.hpp"
#include "steady_clock_ns.hpp"
#include "worker_pool.hpp"

namespace sycl {
inline namespace _V1 {

namespace detail {

namespace {

// Each claim takes a quarter of a worker's fair share of what is left: at most four claims per
// worker while the runs are long, single groups at the end.
size_t claim_divisor(size_t worker_count) { return worker_count * 4; }

/// Completes `l` and hands back the queue's next launch, if any, which the caller must start.
std::shared_ptr<launch> complete(launch& l) {
  l.event->finish(steady_clock_ns(), l.error());
  queue_state& q = *l.queue;
  std::shared_ptr<launch> next;
  std::lock_guard<std::mutex> lock(q.mutex);
  if (std::exception_ptr error = l.event->error; error && !q.first_error) q.first_error = error;
  q.unfinished.fetch_sub(1, std::memory_order_release);
  if (q.backlog.empty()) {
    q.busy = false;
  } else {
    next = std::move(q.backlog.front());
    q.backlog.pop_front();
  }
  if (q.unfinished.load(std::memory_order_relaxed) == 0) q.drained.notify_all();
  return next;
}

}  // namespace

void start_in_order(std::shared_ptr<launch> l) {
  // A loop, not recursion: a long run of empty launches must not deepen the stack.
  while (l) {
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
    l = complete(*l);
  }
}

void finish_launch(const std::shared_ptr<launch>& l) {
  std::shared_ptr<launch> next = complete(*l);
  if (next) start_in_order(std::move(next));
}

}  // namespace detail

queue::queue() : queue(device()) {}

queue::queue(const device& dev) : device_(dev), state_(std::make_shared<detail::queue_state>()) {
  // Creating the workers here keeps thread start-up out of the first submission.
  detail::worker_pool::instance();
}

event queue::enqueue(handler& h, const detail::code_location& location) {
  auto ev = std::make_shared<detail::event_state>();
  ev->info.kernel_name = h.request_.kernel_name;
  ev->info.range = h.request_.range;
  ev->info.location = location;
  ev->submit_ns = detail::steady_clock_ns();

  auto l = std::make_shared<detail::launch>();
  l->request = std::move(h.request_);
  l->event = ev;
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

  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->unfinished.fetch_add(1, std::memory_order_relaxed);
    if (state_->busy) {
      state_->backlog.push_back(std::move(l));
      return event(ev);
    }
    state_->busy = true;
  }
  detail::start_in_order(std::move(l));
  return event(ev);
}

void queue::wait() {
  std::exception_ptr error;
  detail::spin_until([this] { return state_->unfinished.load(std::memory_order_acquire) == 0; },
                     detail::host_wait_spin);
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->drained.wait(lock, [this] { return state_->unfinished == 0; });
    error = std::exchange(state_->first_error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace _V1
}  // namespace sycl
