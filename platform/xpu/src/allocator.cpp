#include "allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include <c10/util/Exception.h>

#include "device_count.hpp"
#include "inflight.hpp"
#include "streams.hpp"

namespace xpu {
namespace {

// Device memory released while submitted work may still use it is freed only once that work has
// run. A host running far ahead of the device and dropping temporaries as it goes (the binary16
// copies of Float linear calls, 90 MB each for 11008 × 4096 weights) would hold without bound;
// beyond this many bytes waiting, an allocation first waits for the device.
constexpr size_t kDeferredBytesBudget = size_t(1) << 30;
std::atomic<size_t> g_deferred_bytes{0};

void free_block(void* block) {
  g_deferred_bytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

void release_block(void* block) {
  if (block == nullptr) return;
  g_deferred_bytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  release_after_submissions(block, &free_block);
}

class DeviceAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t bytes) const override {
    const c10::DeviceIndex device = current_device();
    check_device_index(device, "current device");
    const c10::Device tag(c10::DeviceType::XPU, device);
    // Each allocation is a chance to hand back memory whose kernels have run meanwhile.
    reclaim_released_memory();
    if (g_deferred_bytes.load(std::memory_order_relaxed) > kDeferredBytesBudget) {
      wait_for_deferred_releases();
    }
    if (bytes == 0) return {nullptr, nullptr, &release_block, tag};
    TORCH_CHECK_WITH(OutOfMemoryError, bytes <= std::numeric_limits<size_t>::max() - kDeviceAlignment,
                     "XPU out of memory: cannot allocate ", bytes, " bytes");
    // Large blocks (weights, key/value caches) live in 2 MiB pages, as device memory does on a
    // GPU: kernels stream them in strides that would otherwise cross a 4 KiB page, and miss the
    // TLB, every few rows. Only the start moves to a page boundary; the size is not rounded up to
    // whole pages, so no memory is lost (a partial last page keeps small pages).
    const size_t alignment = bytes >= kLargePageBytes ? kLargePageBytes : kDeviceAlignment;
    // posix_memalign, not aligned_alloc: the size need not be a multiple of the alignment.
    const size_t rounded = (bytes + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment;
    void* block = nullptr;
    TORCH_CHECK_WITH(OutOfMemoryError, posix_memalign(&block, alignment, rounded) == 0,
                     "XPU out of memory: cannot allocate ", bytes, " bytes on device ",
                     static_cast<int>(device));
    // Only a hint: without transparent huge pages the block keeps small pages.
    if (alignment == kLargePageBytes) madvise(block, rounded, MADV_HUGEPAGE);
    return {block, block, &release_block, tag};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &release_block; }
};

DeviceAllocator g_allocator;

struct Registration {
  Registration() { c10::SetAllocator(c10::DeviceType::XPU, &g_allocator); }
} g_registration;

}  // namespace

c10::Allocator* device_allocator() { return &g_allocator; }

}  // namespace xpu
