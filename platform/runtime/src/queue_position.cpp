// Positions in a queue's order: waited for by the host, queried, or awaited by another queue.
#include <memory>
#include <mutex>
#include <utility>

#include <sycl/ext/plexa/queue_extensions.hpp>

#include "event_state.hpp"
#include "forked_child.hpp"
#include "launch.hpp"
#include "queue_state.hpp"

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

using detail::queue_access;

bool queue_position::reached() const noexcept {
  return !queue_ || queue_->finished.load(std::memory_order_acquire) >= index_;
}

void queue_position::wait() const {
  detail::refuse_in_forked_child();
  if (queue_) detail::wait_for_position(*queue_, index_);
}

queue_position current_position(const queue& q) {
  const std::shared_ptr<detail::queue_state>& state = queue_access::state(q);
  std::lock_guard<std::mutex> lock(state->mutex);
  return queue_access::position(state, state->enqueued);
}

event submit_barrier(queue& q, const queue_position& awaited) {
  detail::refuse_in_forked_child();
  auto l = std::make_shared<detail::launch>();
  l->event = std::make_shared<detail::event_state>();
  l->queue = queue_access::state(q);
  // A reached position needs no barrier link: the barrier then only takes its turn in `q`.
  if (!awaited.reached()) {
    l->awaited_queue = queue_access::shared_queue_of(awaited);
    l->awaited_position = queue_access::index_of(awaited);
  }
  return detail::enqueue_launch(std::move(l));
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
