#pragma once
// Turns a work-item stack overflow into a fatal error that names the kernel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fiber_stack.hpp"

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// One per worker thread, created and used only by it. While it exists, a fault in the guard
/// region of one of the stacks it watches, raised on this thread while a kernel runs, ends the
/// process: a message naming the kernel goes to stderr, then abort(). An overflowed stack cannot
/// be unwound safely, so there is no error to raise at wait() instead.
///
/// The first watch installs the process's SIGSEGV handler (kept for the life of the process). Every
/// other SIGSEGV - another thread's, a fault elsewhere, a null pointer in a kernel - goes on to the
/// handler that was installed before it (a sanitizer's, Python's faulthandler, or the default
/// action), so those keep working. The handler runs on an alternate signal stack, since the
/// overflowed stack has no room for it; the watch gives the thread one unless it already has one
/// (sanitizers give their threads one).
class stack_overflow_watch {
 public:
  /// Room for `max_stacks` watched stacks is reserved up front.
  explicit stack_overflow_watch(size_t max_stacks);
  ~stack_overflow_watch();
  stack_overflow_watch(const stack_overflow_watch&) = delete;
  stack_overflow_watch& operator=(const stack_overflow_watch&) = delete;

  /// Watches the guard region of `stack`, which must outlive the watch and be used by this thread.
  void watch(const fiber_stack& stack);

  /// Names the kernel whose work-items run on this thread from now on; null when none does.
  /// `kernel_name` must stay valid until the next call.
  void set_kernel(const char* kernel_name) noexcept { kernel_name_ = kernel_name; }

  /// The running kernel if `address` lies in the guard region of a watched stack, else null.
  /// Async-signal-safe.
  const char* kernel_overflowing_at(const void* address, size_t* stack_bytes) const noexcept;

 private:
  struct guarded_stack {
    uintptr_t guard_begin;
    uintptr_t guard_end;
    size_t size;
  };

  // Written by this thread outside kernel code and read by the handler on this thread only, after
  // a fault in kernel code: a plain variable sees every write made before the kernel started.
  const char* kernel_name_ = nullptr;
  std::vector<guarded_stack> stacks_;
  std::unique_ptr<fiber_stack> signal_stack_;  ///< null when the thread already had one
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
