#pragma once
// Memory transfers of explicit-SIMD kernels: block loads and stores of global memory, shared local
// memory (SLM), fences and the work-group barrier.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <sycl/ext/plexa/detail/work_group.hpp>
#include <sycl/ext/plexa/device_fault.hpp>
#include <sycl/ext/plexa/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// Cache policy of one transfer at one cache level. The emulated device has no caches; the hints
/// are checked for sense and otherwise only document the kernel's intent.
enum class cache_hint : uint8_t { uncached, cached, write_back };

struct cache_hints {
  cache_hint l1;
  cache_hint l3;
};

namespace detail {

template <typename T, int N>
constexpr void check_block_shape() {
  static_assert(sizeof(T) * N % 4 == 0, "block transfers move whole 32-bit words");
}

// The fault paths are out of line and cold, so that the checks cost the hot code one compare each.
[[noreturn]] __attribute__((noinline, cold)) inline void misaligned_address(const void* address,
                                                                           const char* what) {
  throw device_fault(std::string(what) + ": address " +
                     std::to_string(reinterpret_cast<uintptr_t>(address)) +
                     " is not 4-byte aligned");
}

inline void check_word_aligned(const void* address, const char* what) {
  if (reinterpret_cast<uintptr_t>(address) % 4 != 0) misaligned_address(address, what);
}

/// How far ahead of a block load the emulated device asks the CPU for the bytes to come.
constexpr size_t block_prefetch_distance = 2048;

// A GPU hides memory latency behind thousands of work-items in flight; here the work-items of a
// group run one after another, each stalling on its own loads. Their loads mostly walk forward
// through memory (a row or a slice per work-item, the next one just past it), so each block load
// asks for the same span a little further on, and the work-items that follow find it in cache. A
// prefetch is only a hint: it changes no result and never faults, wherever it points.
inline void prefetch_following(const void* address, size_t bytes) {
  // Integer arithmetic: the address ahead may lie outside every object.
  const uintptr_t ahead = reinterpret_cast<uintptr_t>(address) + block_prefetch_distance;
  for (size_t offset = 0; offset < bytes; offset += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + offset), 0, 3);
  }
}

[[noreturn]] __attribute__((noinline, cold)) inline void slm_fault(uint32_t byte_offset,
                                                                  uint32_t bytes,
                                                                  uint32_t alignment,
                                                                  uint32_t slm_bytes,
                                                                  const char* what) {
  if (byte_offset % alignment != 0) {
    throw device_fault(std::string(what) + ": offset " + std::to_string(byte_offset) +
                       " is not " + std::to_string(alignment) + "-byte aligned");
  }
  throw device_fault(std::string(what) + ": bytes " + std::to_string(byte_offset) + ".." +
                     std::to_string(uint64_t(byte_offset) + bytes) + " lie outside the declared " +
                     std::to_string(slm_bytes) + " bytes of shared local memory");
}

inline work_group_context& group_or_fault(const char* what) {
  work_group_context* context = current_work_group();
  if (context == nullptr) throw device_fault(std::string(what) + " called outside a kernel");
  return *context;
}

template <uint32_t Alignment>
constexpr void check_slm_alignment() {
  static_assert(Alignment > 0 && (Alignment & (Alignment - 1)) == 0,
                "an SLM alignment is a power of two");
}

// The bounds are checked in every build, not only in checked ones: one compare per SLM access is
// nothing beside the vector work between accesses, and a stray SLM write would corrupt the
// worker's next group silently.
inline unsigned char* slm_at(uint32_t byte_offset, uint32_t bytes, uint32_t alignment,
                             const char* what) {
  work_group_context& group = group_or_fault(what);
  if (byte_offset % alignment != 0 || uint64_t(byte_offset) + bytes > group.slm_bytes) {
    slm_fault(byte_offset, bytes, alignment, group.slm_bytes, what);
  }
  return group.slm + byte_offset;
}

}  // namespace detail

/// Loads N elements (a whole number of 32-bit words) from global memory at `address`, which must
/// be 4-byte aligned.
template <typename T, int N>
inline simd<T, N> block_load(const void* address, cache_hints hints) {
  detail::check_block_shape<T, N>();
  detail::check_word_aligned(address, "block_load");
  if (hints.l1 == cache_hint::write_back || hints.l3 == cache_hint::write_back) {
    throw device_fault("block_load: write-back is a store hint");
  }
  simd<T, N> value(detail::uninitialized);
  detail::prefetch_following(address, sizeof(T) * N);
  std::memcpy(value.data(), address, sizeof(T) * N);
  return value;
}

/// Stores N elements (a whole number of 32-bit words) to global memory at `address`, which must
/// be 4-byte aligned.
template <typename T, int N>
inline void block_store(void* address, const simd<T, N>& value, cache_hints hints) {
  detail::check_block_shape<T, N>();
  detail::check_word_aligned(address, "block_store");
  if (hints.l1 == cache_hint::cached || hints.l3 == cache_hint::cached) {
    throw device_fault("block_store: cached is a load hint");
  }
  std::memcpy(address, value.data(), sizeof(T) * N);
}

/// Declares that the kernel uses `bytes` of SLM; more than its device image declares is a fault.
inline void slm_init(uint32_t bytes) {
  detail::work_group_context& group = detail::group_or_fault("slm_init");
  if (bytes > group.slm_bytes) {
    throw device_fault("slm_init: " + std::to_string(bytes) + " bytes requested, the kernel declares " +
                       std::to_string(group.slm_bytes));
  }
}

/// Loads N elements from SLM at `byte_offset`, a multiple of Alignment.
template <typename T, int N, uint32_t Alignment>
inline simd<T, N> slm_block_load(uint32_t byte_offset) {
  detail::check_slm_alignment<Alignment>();
  simd<T, N> value(detail::uninitialized);
  std::memcpy(value.data(), detail::slm_at(byte_offset, sizeof(T) * N, Alignment, "slm_block_load"),
              sizeof(T) * N);
  return value;
}

/// Stores N elements to SLM at `byte_offset`, a multiple of Alignment.
template <typename T, int N, uint32_t Alignment>
inline void slm_block_store(uint32_t byte_offset, const simd<T, N>& value) {
  detail::check_slm_alignment<Alignment>();
  std::memcpy(detail::slm_at(byte_offset, sizeof(T) * N, Alignment, "slm_block_store"), value.data(),
              sizeof(T) * N);
}

/// Writes element i of `values` (32 bits each) to SLM byte offset `byte_offsets[i]`, in lane order
/// (a later lane wins). Every offset must be 4-byte aligned and inside the SLM; if one is not,
/// nothing is written.
template <typename T, int N>
inline void slm_scatter(const simd<uint32_t, N>& byte_offsets, const simd<T, N>& values) {
  static_assert(sizeof(T) == 4, "scatters move 32-bit elements");
  unsigned char* targets[N];
  for (int i = 0; i < N; ++i) targets[i] = detail::slm_at(byte_offsets[i], 4, 4, "slm_scatter");
  for (int i = 0; i < N; ++i) std::memcpy(targets[i], values.data() + i, 4);
}

/// Fence bits.
enum fence_mask : uint8_t {
  global_coherent_fence = 0x01,
  local_barrier = 0x20,
};

/// Orders the work-item's memory accesses. Work-items of a group run on one thread and switch
/// only at barrier(), so a compiler fence is all the emulated device needs.
template <uint8_t Mask>
inline void fence() {
  static_assert((Mask & ~(global_coherent_fence | local_barrier)) == 0, "unknown fence bits");
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

/// Waits until every work-item of the group has arrived. Every work-item must reach each barrier
/// equally often; one that ends while others wait is reported as an error of the launch.
inline void barrier() {
  detail::work_group_context& group = detail::group_or_fault("barrier");
  group.barrier(group.runtime);
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
