// The single-pass binary16 attention kernel: every key of a head staged in SLM at once.
//
// SLM, with P = kv_len rounded up to a multiple of 8 (260·P bytes of the 33280 declared):
//   value chunk c (c = 0..7) at 32·P·c: row r at 32·P·c + 32·r holds dimensions 16c..16c+15 of
//                                       value row r (zeros for pad rows kv_len..P-1);
//   weight slots at 256·P:              slot r at 256·P + 4·r holds the binary32 weight of row r
//                                       (0.0 for pad rows).
#include <cstdint>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_fold.h"
#include "attention/sdp_kernel_memory.h"
#include "attention/sdp_shifted_softmax.h"

using namespace sdp_kernel;
using plexa::simd;
using sycl::half;

namespace {

// Phase 1 of work-item l: score, weight and staging of key l; then, for the first P - kv_len
// work-items, pad row kv_len + l. rowByte is the byte offset of key row l in k and v.
inline void weigh_and_stage(const unsigned char* q, const unsigned char* k, const unsigned char* v,
                            uint32_t queryByte, uint32_t rowByte, uint32_t keyCount, uint32_t P,
                            uint32_t l) {
  const uint32_t padCount = P - keyCount;

  // 2. Query row, key row l and value row l.
  const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
  const simd<half, 128> keyRow = plexa::block_load<half, 128>(k + rowByte, kRowLoad);
  const simd<half, 128> valueRow = plexa::block_load<half, 128>(v + rowByte, kRowLoad);

  // 3. The score.
  const half score = lane_dot(queryRow, keyRow);

  // 4. The weight in binary32.
  const simd<float, 1> weight = plexa::exp2(simd<float, 1>(float(score) * kScoreScale));

  // 5. Weight slot l.
  plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(256 * P + 4 * l), weight);

  // 6. Row l of every value chunk.
  for (uint32_t c = 0; c < 8; ++c) {
    plexa::slm_block_store<half, 16, 32>(32 * P * c + 32 * l, valueRow.select<16>(16 * c));
  }

  // 7. Pad row kv_len + l, for the first P - kv_len work-items.
  if (static_cast<int32_t>(l) < static_cast<int32_t>(padCount)) {
    const uint32_t r = keyCount + l;
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<half, 16, 32>(32 * P * c + 32 * r, simd<half, 16>(half(0.0f)));
    }
    plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(256 * P + 4 * r), simd<float, 1>(0.0f));
  }
}

// Phase 1 of all kv_len work-items of a group run as loops: every work-item's score and staged
// value row first, then the exponentials as vectors (each lane computes exactly what a
// work-item's one-lane exponential does), then the weight slots and the pad rows.
inline void weigh_and_stage_all(const unsigned char* q, const unsigned char* k,
                                const unsigned char* v, uint32_t queryByte, uint32_t headByte,
                                uint32_t keyCount, uint32_t P) {
  const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
  simd<float, 128> scaledScores(0.0f);
  for (uint32_t l = 0; l < keyCount; ++l) {
    const uint32_t rowByte = headByte + 256 * l;
    const simd<half, 128> keyRow = plexa::block_load<half, 128>(k + rowByte, kRowLoad);
    const simd<half, 128> valueRow = plexa::block_load<half, 128>(v + rowByte, kRowLoad);
    const half score = lane_dot(queryRow, keyRow);
    scaledScores[l] = float(score) * kScoreScale;
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<half, 16, 32>(32 * P * c + 32 * l, valueRow.select<16>(16 * c));
    }
  }
  // Lanes past kv_len are computed and not used.
  const simd<float, 128> weight = plexa::exp2(scaledScores);
  for (uint32_t l = 0; l < keyCount; ++l) {
    plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(256 * P + 4 * l), simd<float, 1>(weight[l]));
  }
  // Pad rows kv_len .. P - 1.
  for (uint32_t r = keyCount; r < P; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<half, 16, 32>(32 * P * c + 32 * r, simd<half, 16>(half(0.0f)));
    }
    plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(256 * P + 4 * r), simd<float, 1>(0.0f));
  }
}

// Phase 3 of work-item c of 0..7: the sum of value chunk c over all staged rows, normalised and
// stored as dimensions 16c..16c+15 of the output row of (b, h). The query row is at byte
// queryByte of q, the head's key and value rows at byte headByte of k and v.
inline void sum_chunk_and_store(uint32_t c, uint32_t P, uint32_t keyCount, const unsigned char* q,
                                const sycl::half* k, const unsigned char* v, uint32_t queryByte,
                                uint32_t headByte, sycl::half* output, uint32_t b, uint32_t h) {
  const uint32_t blockCount = P >> 3;

  // 1. Weighted sum and weight sum.
  simd<float, 16> weightedSum(0.0f);
  simd<float, 8> weightSum(0.0f);

  // 2. Blocks of 8 staged rows, in row order.
  for (uint32_t j = 0; j < blockCount; ++j) {
    const simd<half, 128> rows = plexa::slm_block_load<half, 128, 256>(32 * P * c + 256 * j);
    const simd<float, 8> w = plexa::slm_block_load<float, 8, 32>(256 * P + 32 * j);
    for (int r = 0; r < 8; ++r) {
      weightedSum = weightedSum + w[r] * simd<float, 16>(rows.select<16>(16 * r));
    }
    weightSum = weightSum + w;
  }

  // 3. The total weight, folded by halves.
  weightSum.select<4>(0) = weightSum.select<4>(0) + weightSum.select<4>(4);
  weightSum.select<2>(0) = weightSum.select<2>(0) + weightSum.select<2>(2);
  const float total = weightSum[0] + weightSum[1];

  // 4. Normalised and rounded to binary16. Outputs out of binary32's normal range: recomputed
  //    from the rows in global memory with the largest score subtracted.
  const simd<float, 16> normalised = normalised_outputs(total, weightedSum, [&] {
    const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
    return fp16_shifted_weighted_mean(keyCount, queryRow, k, v, headByte, c);
  });
  const simd<half, 16> result(normalised);

  // 5.
  const uint32_t outputIndex = b * 4096 + h * 128 + 16 * c;
  plexa::block_store<half, 16>(output + outputIndex, result, kOutputStore);
}

}  // namespace

void sdp_fp16_single_pass_kernel(unsigned char* q, sycl::half* k, unsigned char* v,
                                 sycl::half* output, uint64_t kv_len, uint64_t kv_batch_stride,
                                 uint64_t kv_head_stride, const sycl::nd_item<2>& item) {
  plexa::slm_init(kSinglePassSlmBytes);

  // Phase 1, every work-item ℓ: score, weight and staging of key ℓ.
  // 1. Indices and derived sizes.
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
  const uint32_t keyCount = static_cast<uint32_t>(kv_len);
  const uint32_t P = (keyCount + 7) & 0x7FF8u;
  const uint32_t queryByte = 2 * (b * 4096 + h * 128);
  const uint32_t headByte = 2 * (b * static_cast<uint32_t>(kv_batch_stride) +
                                 h * static_cast<uint32_t>(kv_head_stride));
  const unsigned char* keys = reinterpret_cast<unsigned char*>(k);

  if (plexa::run_work_group_as_loops()) {
    // The whole work-group from its first work-item, as one loop over the kv_len work-items per
    // phase: the same operations in the same order for each, so the same bits as fibers, with the
    // neighbouring keys' loads and score chains overlapping.
    weigh_and_stage_all(q, keys, v, queryByte, headByte, keyCount, P);
    // The barrier.
    for (uint32_t c = 0; c < 8; ++c) {
      sum_chunk_and_store(c, P, keyCount, q, k, v, queryByte, headByte, output, b, h);
    }
    return;
  }

  // 2. to 7.
  weigh_and_stage(q, keys, v, queryByte, headByte + 256 * l, keyCount, P, l);

  // Phase 2: the only barrier.
  group_barrier();

  // Phase 3, work-items 0..7: work-item c sums value chunk c over all staged rows.
  if (l >= 8) return;
  sum_chunk_and_store(l, P, keyCount, q, k, v, queryByte, headByte, output, b, h);
}
