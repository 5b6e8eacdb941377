#pragma once
// Transfer hints, the barrier pattern and the staging of key-block weights shared by the attention
// kernels.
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

/// The weights of a key block of 64 keys j0 .. j0 + 63 from their scaled scores, as one vector
/// (each lane the bits of a one-lane exponential): 2^x for the keys below kv_len = n, 0 for those
/// past it (whatever their lanes hold), stored as the block's 64 weight slots at SLM byte
/// `slotByte`.
inline void stage_block_weights(const plexa::simd<float, 64>& scaledScores, int32_t j0, int32_t n,
                                uint32_t slotByte) {
  plexa::simd<float, 64> weight = plexa::exp2(scaledScores);
  for (uint32_t l = 0; l < 64; ++l) {
    if (j0 + static_cast<int32_t>(l) >= n) weight[l] = 0.0f;
  }
  plexa::slm_block_store<float, 64, 256>(slotByte, weight);
}

}  // namespace sdp_kernel
