/*
 * Implements event handles over a shared event_state; a handle without state stands for a command
 * that is already complete, so every query on it returns at once, with 0 for times.
 */
#include <sycl/event.hpp>

#include "event_state.hpp"
#include "forked_child.hpp"

namespace sycl {
inline namespace _V1 {

event::event() = default;

void event::wait() const {
  if (!state_) return;
  // Checked only when there is state, so waiting on a default event succeeds even in a forked
  // child.
  detail::refuse_in_forked_child();
  state_->wait();
}

void event::wait_and_throw() const {
  if (!state_) return;
  detail::refuse_in_forked_child();
  state_->wait();
  if (state_->error) std::rethrow_exception(state_->error);
}

bool event::is_complete() const {
  return !state_ || state_->complete.load(std::memory_order_acquire);
}

template <info::event_profiling Param>
uint64_t event::get_profiling_info() const {
  if (!state_) return 0;
  if constexpr (Param == info::event_profiling::command_submit) {
    return state_->submit_ns;
  } else if constexpr (Param == info::event_profiling::command_start) {
    wait();
    // The start time is stored before completion is published, so after the wait this relaxed load
    // sees its final value.
    return state_->start_ns.load(std::memory_order_relaxed);
  } else {
    wait();
    return state_->end_ns;
  }
}

template uint64_t event::get_profiling_info<info::event_profiling::command_submit>() const;
template uint64_t event::get_profiling_info<info::event_profiling::command_start>() const;
template uint64_t event::get_profiling_info<info::event_profiling::command_end>() const;

}  // namespace _V1
}  // namespace sycl
