#pragma once
// Work-groups run as loops over their work-items.
//
// A work-group's work-items normally run as fibers that switch at barriers, one work-item at a
// time. A kernel may instead run its whole group from its first work-item: each stretch between
// two barriers (a phase) becomes a loop over the work-items, the end of the loop is the barrier,
// and what a work-item keeps from one phase to the next lives in per-work-item storage. The loop
// lets the compiler and the CPU overlap the independent work of neighbouring work-items (their
// loads, their dependent arithmetic chains), which one fiber at a time, switching at every
// barrier, cannot. Each work-item must compute exactly what it would as a fiber: same operations
// in the same order, so that the results are the same bits either way.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <sycl/ext/plexa/detail/work_group.hpp>
#include <sycl/ext/plexa/device_fault.hpp>
#include <sycl/ext/plexa/multiply_add.hpp>
#include <sycl/ext/plexa/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// Asks to run the calling work-item's whole work-group in this call. True when the runtime
/// grants it: the caller is the group's first work-item, no barrier has been reached yet, and
/// loops are not switched off for the process (the runtime's set_work_group_loops). The runtime
/// then starts no other work-item of the group; the caller computes what every work-item would
/// and must not call barrier(). False: the work-items run as fibers, as usual; the kernel goes on
/// as one work-item. Either way each work-item's results must be the same bits.
inline bool run_work_group_as_loops() {
  detail::work_group_context* group = detail::current_work_group();
  if (group == nullptr) throw device_fault("run_work_group_as_loops called outside a kernel");
  return group->run_as_loops(group->runtime);
}

/// Storage for `count` objects of T, 64-byte aligned, for what the work-items of a group run as
/// loops keep from one phase to the next. Owned by the worker thread and reused by its later
/// groups: valid until the group ends, contents unset (T must be trivially copyable). Only in a
/// group that run_work_group_as_loops() granted.
template <typename T>
inline T* work_item_storage(size_t count) {
  static_assert(std::is_trivially_copyable_v<T>, "work-item storage holds plain register data");
  detail::work_group_context* group = detail::current_work_group();
  if (group == nullptr) throw device_fault("work_item_storage called outside a kernel");
  return static_cast<T*>(group->item_storage(group->runtime, sizeof(T) * count));
}

/// Keeps independent chains in step: every vector of `values` is computed up to this point before
/// any later operation on them starts. Changes no value and emits no instruction. The compiler
/// otherwise tends to compute straight-line chains that it is free to reorder (those of the
/// work-items of a group run as loops, or of several rows) one after another, so that each waits
/// on its own latency while the CPU could overlap them; called after each step of the chains, it
/// keeps them interleaved.
template <typename T, int N, size_t Count>
PLEXA_ALWAYS_INLINE void keep_in_step(simd<T, N> (&values)[Count]) {
#if defined(__x86_64__) && defined(__AVX__)
  constexpr size_t bytes = sizeof(T) * N;
  if constexpr (bytes == 16 || bytes == 32) {
    typedef char register_bytes __attribute__((vector_size(bytes)));
#pragma GCC unroll 16
    for (size_t i = 0; i < Count; ++i) {
      register_bytes value;
      std::memcpy(&value, static_cast<const void*>(values[i].data()), bytes);
      asm volatile("" : "+x"(value));
      std::memcpy(static_cast<void*>(values[i].data()), &value, bytes);
    }
  }
#endif
}

/// The same for the running sums of multiply-add chains (multiply_add.hpp), held in registers of
/// whatever form the CPU computes them in.
template <size_t Count>
PLEXA_ALWAYS_INLINE void keep_in_step(half_sums16 (&sums)[Count]) {
#pragma GCC unroll 16
  for (size_t i = 0; i < Count; ++i) binary16::hold(sums[i]);
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
