#pragma once
// Transfer hints and the barrier pattern shared by the attention kernels.
#include <sycl/ext/plexa/esimd.hpp>

namespace sdp_kernel {

namespace esimd = sycl::ext::plexa;

/// Loads of q, k and v rows: cached at both levels.
constexpr esimd::cache_hints kRowLoad{esimd::cache_hint::cached, esimd::cache_hint::cached};
/// The one store of each output work-item: write-back at both levels.
constexpr esimd::cache_hints kOutputStore{esimd::cache_hint::write_back,
                                          esimd::cache_hint::write_back};

/// The work-group barrier of every attention kernel: a global-coherent, local-barrier fence,
/// then the barrier. Every work-item of the group must call it equally often.
inline void group_barrier() {
  esimd::fence<esimd::global_coherent_fence | esimd::local_barrier>();
  esimd::barrier();
}

}  // namespace sdp_kernel
