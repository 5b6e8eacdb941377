#pragma once
// A stack for a fiber or a signal handler: mapped once, with a guard region below it, and reused.
#include <cstddef>

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Owns `usable_bytes` (rounded up to pages) of stack plus an inaccessible guard region of
/// `guard_bytes` (rounded up to pages, at least one) beneath, so a kernel that overflows its stack
/// faults instead of corrupting a neighbour. Pages are committed by the kernel only when touched.
/// Raises std::bad_alloc if the mapping fails.
class fiber_stack {
 public:
  fiber_stack(size_t usable_bytes, size_t guard_bytes);
  ~fiber_stack();
  fiber_stack(const fiber_stack&) = delete;
  fiber_stack& operator=(const fiber_stack&) = delete;

  /// The highest address, where a downward-growing stack starts.
  void* top() const { return static_cast<char*>(bottom_) + size_; }
  /// The lowest usable address; the guard region ends here.
  void* bottom() const { return bottom_; }
  size_t size() const { return size_; }
  /// The lowest address of the guard region, which spans [guard_begin(), bottom()).
  void* guard_begin() const { return mapping_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  void* bottom_ = nullptr;
  size_t size_ = 0;
};

/// Stack size of a work-item fiber: room for kernels that keep a few KB of register vectors and
/// their temporaries; sanitizer builds put redzones around every frame and need more.
#if defined(PLEXA_SANITIZE_FIBERS)
constexpr size_t work_item_stack_bytes = 1024 * 1024;
#else
constexpr size_t work_item_stack_bytes = 256 * 1024;
#endif

/// Guard region beneath a work-item stack. Kernel code is compiled with stack-clash protection,
/// which touches every page of a large frame in turn, so for it one page would do. Code built
/// without it (a C or C++ library a kernel calls) may move the stack pointer by a whole frame
/// before touching anything; 64 KiB catches such frames up to that size too, and costs address
/// space only.
constexpr size_t work_item_stack_guard_bytes = 64 * 1024;

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
