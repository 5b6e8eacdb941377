#pragma once
// Switching the thread between stacks, with the notes AddressSanitizer needs to follow along.
#include <cstddef>

#if defined(PLEXA_SANITIZE_FIBERS)
#include <sanitizer/common_interface_defs.h>
#endif

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

extern "C" {
/// Saves the callee-saved integer registers on the current stack, stores the stack pointer in
/// `*save`, and continues the context suspended at `resume` (a pointer stored by an earlier call,
/// or one made by prepare_stack). Returns when something switches back to `*save`.
///
/// Nothing else is saved. The floating-point control state (MXCSR, the x87 control word) belongs
/// to the thread, not to a fiber: every fiber of a worker runs with the same, and reloading it
/// was most of the cost of a general-purpose switch.
void plexa_switch_stacks(void** save, void* resume);
}

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Lays out a first frame at the top of a fresh stack so that switching to the returned pointer
/// calls `entry(argument)` on that stack. `top` must be 16-byte aligned. `entry` must never
/// return: there is nothing to return to.
void* prepare_stack(void* top, void (*entry)(void*), void* argument);

/// The sanitizer's view of one side of a switch: the stack being entered, and the bookkeeping the
/// leaving side must keep until it runs again. Without sanitizers it holds nothing.
struct stack_note {
#if defined(PLEXA_SANITIZE_FIBERS)
  const void* bottom = nullptr;
  size_t size = 0;
  void* fake_stack = nullptr;
#endif
};

/// Leaves the current stack for the context suspended at `resume`, which runs on the stack
/// described by `to_stack`; `from` keeps this side's bookkeeping and `*save` its stack pointer.
/// Returns when something switches back.
inline void switch_stack(void** save, void* resume, stack_note& from, const stack_note& to_stack) {
#if defined(PLEXA_SANITIZE_FIBERS)
  __sanitizer_start_switch_fiber(&from.fake_stack, to_stack.bottom, to_stack.size);
#else
  (void)from;
  (void)to_stack;
#endif
  plexa_switch_stacks(save, resume);
#if defined(PLEXA_SANITIZE_FIBERS)
  __sanitizer_finish_switch_fiber(from.fake_stack, nullptr, nullptr);
#endif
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
