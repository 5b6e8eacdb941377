#pragma once
// The handle of one submitted command.
#include <cstdint>
#include <memory>

namespace sycl {
inline namespace _V1 {

namespace detail {
struct event_state;
}

namespace info {
enum class event_profiling { command_submit, command_start, command_end };
}

/// Shared handle to a submitted command; copies refer to the same command. Thread-safe: any
/// thread may wait on it or query it.
class event {
 public:
  /// An event that is already complete (no command).
  event();
  explicit event(std::shared_ptr<detail::event_state> state) : state_(std::move(state)) {}

  /// Blocks until the command has run. Its errors stay with its queue (queue::wait raises them).
  /// Like every wait, raises sycl::exception (errc::runtime) in a child process forked after the
  /// device's workers started.
  void wait() const;
  /// Blocks until the command has run, then raises its error, if it had one, as sycl::exception
  /// (the same error queue::wait reports; see there).
  void wait_and_throw() const;
  /// True once the command has run, with or without error.
  bool is_complete() const;

  /// Nanoseconds on a steady clock: when the command was submitted, started and ended. Start and
  /// end block until the command has run.
  template <info::event_profiling Param>
  uint64_t get_profiling_info() const;

  const std::shared_ptr<detail::event_state>& state() const { return state_; }

 private:
  std::shared_ptr<detail::event_state> state_;
};

}  // namespace _V1
}  // namespace sycl
