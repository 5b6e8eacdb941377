#pragma once
// The seam between kernel code and the runtime that runs it.
#include <cstddef>
#include <cstdint>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa::detail {

/// What the runtime provides to the work-items of the work-group that runs on this thread.
/// The runtime installs it before it starts a group's work-items and removes it after they end;
/// kernel code only reads it. Not shared between threads.
struct work_group_context {
  unsigned char* slm = nullptr;     ///< the group's shared local memory, `slm_bytes` long
  uint32_t slm_bytes = 0;           ///< exactly what the kernel's device image declares
  void* runtime = nullptr;          ///< opaque to kernels, handed back to `barrier`
  /// Suspends the calling work-item until every work-item of the group has arrived.
  void (*barrier)(void* runtime) = nullptr;
  /// Hands the whole work-group to the calling work-item, if the runtime can (see
  /// run_work_group_as_loops); true when it did.
  bool (*run_as_loops)(void* runtime) = nullptr;
  /// Storage of `bytes` for the work-items of a group run as loops (see work_item_storage).
  void* (*item_storage)(void* runtime, size_t bytes) = nullptr;
};

/// The calling thread's context; defined once, in the kernel layer's shared library. Every SLM
/// access and barrier reads it, so it uses the initial-exec model: one load off the thread
/// pointer rather than a call into the dynamic linker. That is sound even when the library
/// arrives with a dlopen'ed extension module: one pointer fits the static TLS that the C library
/// keeps in reserve for such libraries. Work-items never move between threads, so a fiber may
/// read it as its thread's.
extern __thread work_group_context* thread_work_group __attribute__((tls_model("initial-exec")));

/// The context of the calling thread, or null outside a kernel.
inline work_group_context* current_work_group() noexcept { return thread_work_group; }
/// Installs (or, with null, removes) the calling thread's context. Runtime only.
void set_current_work_group(work_group_context* context) noexcept;

}  // namespace ext::plexa::detail
}  // namespace _V1
}  // namespace sycl
