/*
 * Maps usable stack plus guard as one private anonymous region, makes its lowest pages
 * inaccessible as the guard, and unmaps the whole region on destruction.
 */
#include "fiber_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace sycl {
inline namespace _V1 {
namespace detail {

fiber_stack::fiber_stack(size_t usable_bytes, size_t guard_bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto round_up = [page](size_t bytes) { return (bytes + page - 1) / page * page; };
  size_ = round_up(usable_bytes);
  // A zero guard still gets one page; with 4096-byte pages, a guard of 5000 bytes rounds up to
  // 8192.
  const size_t guard = guard_bytes == 0 ? page : round_up(guard_bytes);
  mapping_size_ = guard + size_;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  // The guard sits at the low end because the stack grows down toward it.
  if (mprotect(mapping_, guard, PROT_NONE) != 0) {
    munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  bottom_ = static_cast<char*>(mapping_) + guard;
}

fiber_stack::~fiber_stack() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
