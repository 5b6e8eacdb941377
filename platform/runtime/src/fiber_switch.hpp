#pragma once
// Switching the thread between stacks, with the notes AddressSanitizer needs to follow along.
#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

#if defined(PLEXA_SANITIZE_FIBERS)
#include <sanitizer/common_interface_defs.h>
#endif

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

// Boost.Context's raw contexts rather than its fiber class: the runtime keeps its fibers for the
// life of a worker, never lets them return and switches between them directly, so it needs only
// the bare switch, without the fiber's per-switch exception and record handling.
using boost::context::detail::fcontext_t;
using boost::context::detail::transfer_t;

/// The sanitizer's view of one side of a switch: the stack being entered, and the bookkeeping the
/// leaving side must keep until it runs again. Without sanitizers it holds nothing.
struct stack_note {
  const void* bottom = nullptr;
  size_t size = 0;
  void* fake_stack = nullptr;
};

/// Leaves the current stack for the context `to`, which runs on the stack described by
/// `to_stack`; `from` keeps this side's bookkeeping. Returns when something switches back, with
/// the context that did and its data pointer.
inline transfer_t switch_stack(fcontext_t to, void* data, stack_note& from,
                               const stack_note& to_stack) {
#if defined(PLEXA_SANITIZE_FIBERS)
  __sanitizer_start_switch_fiber(&from.fake_stack, to_stack.bottom, to_stack.size);
#else
  (void)from;
  (void)to_stack;
#endif
  transfer_t back = boost::context::detail::jump_fcontext(to, data);
#if defined(PLEXA_SANITIZE_FIBERS)
  __sanitizer_finish_switch_fiber(from.fake_stack, nullptr, nullptr);
#endif
  return back;
}

/// Called first thing on a fresh stack: completes, for the sanitizer, the switch that entered it.
inline void arrived_on_new_stack() {
#if defined(PLEXA_SANITIZE_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
