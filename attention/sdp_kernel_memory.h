#pragma once
// Transfer hints and the barrier pattern shared by the attention kernels.
#include <sycl/ext/plexa.hpp>

namespace sdp_kernel {

namespace plexa = sycl::ext::plexa;

/// Loads of q, k and v rows: cached at both levels.
constexpr plexa::cache_hints kRowLoad{plexa::cache_hint::cached, plexa::cache_hint::cached};
/// The one store of each output work-item: write-back at both levels.
constexpr plexa::cache_hints kOutputStore{plexa::cache_hint::write_back,
                                          plexa::cache_hint::write_back};

/// The work-group barrier of every attention kernel: a global-coherent, local-barrier fence,
/// then the barrier. Every work-item of the group must call it equally often.
inline void group_barrier() {
  plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
  plexa::barrier();
}

}  // namespace sdp_kernel
