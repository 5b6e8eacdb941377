// The single-pass binary16 attention kernel: every key of a head staged in SLM at once.
//
// Two phases, one barrier between them:
//   weigh and stage (all kv_len work-items): work-item l scores key l, weighs it and stages its
//                   weight and value row as row l of staged_rows<half>{P}, P = kv_len rounded up
//                   to a multiple of 8 (260·P bytes of the 33280 declared); the first P - kv_len
//                   work-items also stage the pad rows kv_len + l (weight 0, zero values);
//   fold (work-items 0..7): work-item c sums value chunk c over all P rows, each times its
//                   weight, normalises and stores dimensions 16c..16c+15 of the output.
#include <cstdint>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_fold.h"
#include "attention/sdp_kernel_memory.h"
#include "attention/sdp_shifted_softmax.h"
#include "attention/sdp_weigh_and_stage.h"

using namespace sdp_kernel;
using plexa::simd;
using sycl::half;

namespace {

static_assert(staged_rows<half>::bytes(128) == kSinglePassSlmBytes);

// The fold of work-item c of 0..7, after the barrier: the sum of value chunk c over all staged
// rows, normalised and stored as dimensions 16c..16c+15 of the output row of (b, h). The query
// row is at byte queryByte of q, the head's key and value rows at byte headByte of k and v.
inline void sum_chunk_and_store(uint32_t c, staged_rows<half> staging, uint32_t keyCount,
                                const unsigned char* q, const sycl::half* k, const unsigned char* v,
                                uint32_t queryByte, uint32_t headByte, sycl::half* output,
                                uint32_t b, uint32_t h) {
  const uint32_t blockCount = staging.rows >> 3;

  // The weighted sums and the weight sums.
  simd<float, 16> weightedSum(0.0f);
  simd<float, 8> weightSum(0.0f);

  // Blocks of 8 staged rows, in row order.
  for (uint32_t j = 0; j < blockCount; ++j) {
    const simd<half, 128> rows =
        plexa::slm_block_load<half, 128, 256>(staging.value_byte(c, 8 * j));
    const simd<float, 8> w = plexa::slm_block_load<float, 8, 32>(staging.weight_byte(8 * j));
    for (int r = 0; r < 8; ++r) {
      weightedSum = weightedSum + w[r] * simd<float, 16>(rows.select<16>(16 * r));
    }
    weightSum = weightSum + w;
  }

  // The total weight, folded by halves.
  weightSum.select<4>(0) = weightSum.select<4>(0) + weightSum.select<4>(4);
  weightSum.select<2>(0) = weightSum.select<2>(0) + weightSum.select<2>(2);
  const float total = weightSum[0] + weightSum[1];

  // Normalised and rounded to binary16. Outputs out of binary32's normal range: recomputed from
  // the rows in global memory with the largest score subtracted.
  const simd<float, 16> normalised = normalised_outputs(total, weightedSum, [&] {
    const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
    return rows_shifted_weighted_mean(keyCount, queryRow, reinterpret_cast<const unsigned char*>(k),
                                      v, headByte, c);
  });
  const simd<half, 16> result(normalised);

  // Stored.
  const uint32_t outputIndex = b * 4096 + h * 128 + 16 * c;
  plexa::block_store<half, 16>(output + outputIndex, result, kOutputStore);
}

}  // namespace

void sdp_fp16_single_pass_kernel(unsigned char* q, sycl::half* k, unsigned char* v,
                                 sycl::half* output, uint64_t kv_len, uint64_t kv_batch_stride,
                                 uint64_t kv_head_stride, const sycl::nd_item<2>& item) {
  plexa::slm_init(kSinglePassSlmBytes);

  // Indices and derived sizes.
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
  const uint32_t keyCount = static_cast<uint32_t>(kv_len);
  const uint32_t P = (keyCount + 7) & 0x7FF8u;
  const uint32_t queryByte = 2 * (b * 4096 + h * 128);
  const uint32_t headByte =
      2 * (b * static_cast<uint32_t>(kv_batch_stride) + h * static_cast<uint32_t>(kv_head_stride));
  const unsigned char* keys = reinterpret_cast<unsigned char*>(k);

  const staged_rows<half> staging{P};
  if (plexa::run_work_group_as_loops()) {
    // The whole work-group from its first work-item, as one loop over the kv_len work-items per
    // phase, eight rows at a time: the same operations in the same order for each, so the same
    // bits as fibers, with the neighbouring keys' loads and score chains overlapping.
    const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
    for (uint32_t r0 = 0; r0 < P; r0 += 8) {
      weigh_and_stage<half, 8>(queryRow, keys, v, headByte + 256 * r0,
                               static_cast<int32_t>(keyCount - r0), r0, staging);
    }
    // The barrier.
    for (uint32_t c = 0; c < 8; ++c) {
      sum_chunk_and_store(c, staging, keyCount, q, k, v, queryByte, headByte, output, b, h);
    }
    return;
  }

  // Work-item l stages row l, and the first P - kv_len work-items pad row kv_len + l.
  const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
  weigh_and_stage<half, 1>(queryRow, keys, v, headByte + 256 * l, 1, l, staging);
  if (l < P - keyCount) {
    weigh_and_stage<half, 1>(queryRow, keys, v, 0, 0, keyCount + l, staging);
  }

  // The only barrier.
  group_barrier();

  // Work-items 0..7: work-item c sums value chunk c over all staged rows.
  if (l >= 8) return;
  sum_chunk_and_store(l, staging, keyCount, q, k, v, queryByte, headByte, output, b, h);
}
