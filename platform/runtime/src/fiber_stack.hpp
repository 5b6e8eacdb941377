#pragma once
// A stack for one fiber: mapped once, with a guard page below it, and reused for the fiber's life.
#include <cstddef>

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Owns `usable_bytes` (rounded up to pages) of stack plus one inaccessible guard page beneath, so
/// a kernel that overflows its stack faults instead of corrupting a neighbour. Pages are committed
/// by the kernel only when touched. Raises std::bad_alloc if the mapping fails.
class fiber_stack {
 public:
  explicit fiber_stack(size_t usable_bytes);
  ~fiber_stack();
  fiber_stack(const fiber_stack&) = delete;
  fiber_stack& operator=(const fiber_stack&) = delete;

  /// The highest address, where a downward-growing stack starts.
  void* top() const { return static_cast<char*>(bottom_) + size_; }
  /// The lowest usable address.
  void* bottom() const { return bottom_; }
  size_t size() const { return size_; }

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

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
