// The blocked binary16 attention kernel: 64 work-items walk the keys in key blocks of 64.
//
// SLM (16640 bytes, rewritten for every key block blk):
//   value chunk c (c = 0..7) at 2048·c: row r at 2048·c + 32·r holds dimensions 16c..16c+15 of the
//                                       value row of key 64·blk + r (zeros past kv_len);
//   weight slots at 16384:              slot r at 16384 + 4·r holds the binary32 weight of key
//                                       64·blk + r (0.0 past kv_len).
#include <cstdint>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_fold.h"
#include "attention/sdp_kernel_memory.h"
#include "attention/sdp_key_scores.h"
#include "attention/sdp_shifted_softmax.h"

using namespace sdp_kernel;
using plexa::simd;
using sycl::half;

namespace {

// 2.1 and 2.2 for work-item l, whose key is j: the weight of key j (keys past kv_len weigh 0 and
// contribute a zero value row), then the staging of weight slot l and row l of every value chunk.
// kvOffset is the byte offset of key row j in k and v.
inline void weigh_and_stage(const simd<half, 128>& queryRow, const unsigned char* k,
                            const unsigned char* v, uint32_t kvOffset, int32_t j, int32_t n,
                            uint32_t l) {
  simd<half, 128> keyRow;
  simd<half, 128> valueRow;
  simd<float, 1> weight;
  if (j < n) {
    keyRow = plexa::block_load<half, 128>(k + kvOffset, kRowLoad);
    valueRow = plexa::block_load<half, 128>(v + kvOffset, kRowLoad);
    const half s = lane_dot(queryRow, keyRow);
    weight = plexa::exp2(simd<float, 1>(float(s) * kScoreScale));
  } else {
    weight = simd<float, 1>(0.0f);
    valueRow = simd<half, 128>(half(0.0f));
  }

  plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(16384 + 4 * l), weight);
  for (uint32_t c = 0; c < 8; ++c) {
    plexa::slm_block_store<half, 16, 32>(2048 * c + 32 * l, valueRow.select<16>(16 * c));
  }
}

// 2.1 and 2.2 for the 64 work-items of a group run as loops, whose keys are j0 .. j0 + 63 at
// byte offset blockOffset + 256·l in k and v: first every work-item's score and value rows, then
// the 64 exponentials as one vector (each lane computes exactly what a work-item's one-lane
// exponential does, and lanes overlap where one work-item's chain is serial), then the weight
// slots. Keys past kv_len weigh 0 and contribute a zero value row.
inline void weigh_and_stage_block(const simd<half, 128>& queryRow, const unsigned char* k,
                                  const unsigned char* v, uint32_t blockOffset, int32_t j0,
                                  int32_t n) {
  constexpr int Keys = 8;
  simd<float, 64> scaledScores(0.0f);
  for (uint32_t l0 = 0; l0 < 64; l0 += Keys) {
    simd<half, 128> keyRows[Keys];
#pragma GCC unroll 8
    for (int i = 0; i < Keys; ++i) {
      const uint32_t l = l0 + i;
      const uint32_t kvOffset = blockOffset + 256 * l;
      simd<half, 128> valueRow;
      if (j0 + static_cast<int32_t>(l) < n) {
        keyRows[i] = plexa::block_load<half, 128>(k + kvOffset, kRowLoad);
        valueRow = plexa::block_load<half, 128>(v + kvOffset, kRowLoad);
      } else {
        keyRows[i] = simd<half, 128>(half(0.0f));
        valueRow = simd<half, 128>(half(0.0f));
      }
      for (uint32_t c = 0; c < 8; ++c) {
        plexa::slm_block_store<half, 16, 32>(2048 * c + 32 * l, valueRow.select<16>(16 * c));
      }
    }
    const simd<half, Keys> s = key_scores<half, Keys>(queryRow, keyRows);
    scaledScores.select<Keys>(l0) = simd<float, Keys>(s) * kScoreScale;
  }
  stage_block_weights(scaledScores, j0, n, 16384);
}

// 2.5 for work-item c of 0..7: folds the 64 staged rows of value chunk c into its sums.
inline void fold_value_chunk(uint32_t c, simd<float, 16>& weightedSum,
                             simd<float, 16>& weightSum) {
  simd<float, 64> blockWeights = plexa::slm_block_load<float, 64, 256>(16384);
  simd<half, 1024> valueTile;
  for (uint32_t t = 0; t < 8; ++t) {
    valueTile.select<128>(128 * t) = plexa::slm_block_load<half, 128, 256>(2048 * c + 256 * t);
  }
  for (int r = 0; r < 64; ++r) {
    weightedSum = weightedSum + blockWeights[r] * simd<float, 16>(valueTile.select<16>(16 * r));
  }
  for (int g = 0; g < 4; ++g) {
    weightSum = weightSum + blockWeights.select<16>(16 * g);
  }
}

// 2.5 for work-items 0..7 of a group run as loops: the eight folds of fold_value_chunk,
// interleaved row by row. Each chunk's chains keep their order; the eight are independent, so
// they overlap.
inline void fold_value_chunks(simd<float, 16>* weightedSum, simd<float, 16>* weightSum) {
  const simd<float, 64> blockWeights = plexa::slm_block_load<float, 64, 256>(16384);
  simd<half, 1024> valueTile[8];
  for (uint32_t c = 0; c < 8; ++c) {
    for (uint32_t t = 0; t < 8; ++t) {
      valueTile[c].select<128>(128 * t) =
          plexa::slm_block_load<half, 128, 256>(2048 * c + 256 * t);
    }
  }
  for (int r = 0; r < 64; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      weightedSum[c] =
          weightedSum[c] + blockWeights[r] * simd<float, 16>(valueTile[c].select<16>(16 * r));
    }
  }
  for (uint32_t c = 0; c < 8; ++c) {
    for (int g = 0; g < 4; ++g) {
      weightSum[c] = weightSum[c] + blockWeights.select<16>(16 * g);
    }
  }
}

// 3. for work-item l of 0..7: normalisation and store of dimensions 16l..16l+15 of the output row
// of (b, h). The head's key and value rows start at byte headByte of k and v.
inline void normalise_and_store(const simd<float, 16>& weightedSum,
                                const simd<float, 16>& weightSum, int32_t n,
                                const simd<half, 128>& queryRow, const sycl::half* k,
                                const unsigned char* v, uint32_t headByte, sycl::half* output,
                                uint32_t b, uint32_t h, uint32_t l) {
  // 3.1 The total weight, folded by halves.
  const float total = fold_by_halves(weightSum);
  // 3.2 and 3.3 Normalised and rounded to binary16. Outputs out of binary32's normal range:
  //     recomputed from the rows in global memory with the largest score subtracted.
  const simd<float, 16> normalised = normalised_outputs(total, weightedSum, [&] {
    return fp16_shifted_weighted_mean(static_cast<uint32_t>(n), queryRow, k, v, headByte, l);
  });
  const simd<half, 16> result(normalised);
  // 3.4
  const uint32_t outputIndex = b * 4096 + h * 128 + 16 * l;
  plexa::block_store<half, 16>(output + outputIndex, result, kOutputStore);
}

// The whole work-group of (h, b) run from its first work-item as loops over the 64 work-items:
// each stretch between two barriers is one loop; the sums that work-items 0..7 carry over the key
// blocks are kept for each of them. Every work-item performs the same operations in the same order
// as it does as a fiber, so the results are the same bits; the loop lets the CPU overlap the
// loads and the dependent score and exponential chains of neighbouring keys.
void blocked_group_as_loops(const unsigned char* q, const unsigned char* k, const unsigned char* v,
                            sycl::half* output, uint64_t kv_len, uint64_t kv_batch_stride,
                            uint64_t kv_head_stride, uint32_t h, uint32_t b) {
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
  const int32_t nblk = (n + 63) >> 6;
  const simd<half, 128> queryRow =
      plexa::block_load<half, 128>(q + 2 * (b * 4096 + h * 128), kRowLoad);
  const int32_t headElement = static_cast<int32_t>(b * static_cast<uint32_t>(kv_batch_stride) +
                                                   h * static_cast<uint32_t>(kv_head_stride));
  const uint32_t headOffset = 2 * static_cast<uint32_t>(headElement);
  simd<float, 16> weightedSum[8];
  simd<float, 16> weightSum[8];
  for (uint32_t c = 0; c < 8; ++c) {
    weightedSum[c] = simd<float, 16>(0.0f);
    weightSum[c] = simd<float, 16>(0.0f);
  }
  for (int32_t blk = 0; blk < nblk; ++blk) {
    weigh_and_stage_block(queryRow, k, v, headOffset + 16384 * static_cast<uint32_t>(blk),
                          64 * blk, n);
    // The barrier.
    fold_value_chunks(weightedSum, weightSum);
  }
  for (uint32_t l = 0; l < 8; ++l) {
    normalise_and_store(weightedSum[l], weightSum[l], n, queryRow,
                        reinterpret_cast<const sycl::half*>(k), v, headOffset, output, b, h, l);
  }
}

}  // namespace

void sdp_fp16_blocked_kernel(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* output,
                             uint64_t kv_len, uint64_t kv_batch_stride, uint64_t kv_head_stride,
                             const sycl::nd_item<2>& item) {
  plexa::slm_init(kFp16BlockedSlmBytes);

  // 1. Set-up.
  // 1.1 Indices and the number of key blocks.
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
  if (plexa::run_work_group_as_loops()) {
    blocked_group_as_loops(q, reinterpret_cast<unsigned char*>(k), v, output, kv_len,
                           kv_batch_stride, kv_head_stride, h, b);
    return;
  }
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
  const int32_t nblk = (n + 63) >> 6;

  // 1.2 The query row.
  const simd<half, 128> queryRow =
      plexa::block_load<half, 128>(q + 2 * (b * 4096 + h * 128), kRowLoad);

  // 1.3 The byte offset of key row j in k and v, and j.
  const int32_t headElement = static_cast<int32_t>(b * static_cast<uint32_t>(kv_batch_stride) +
                                                   h * static_cast<uint32_t>(kv_head_stride));
  uint32_t kvOffset = 256 * l + 2 * static_cast<uint32_t>(headElement);
  int32_t j = static_cast<int32_t>(l);

  // 1.4 The sums carried over all key blocks (used by work-items 0..7).
  simd<float, 16> weightedSum(0.0f);
  simd<float, 16> weightSum(0.0f);

  // 2. Key blocks.
  for (int32_t blk = 0; blk < nblk; ++blk) {
    // 2.1 and 2.2 The weight of key j, and its staging.
    weigh_and_stage(queryRow, reinterpret_cast<unsigned char*>(k), v, kvOffset, j, n, l);

    // 2.3 The next key of this work-item.
    kvOffset += 16384;
    j += 64;

    // 2.4 The staged block is complete.
    group_barrier();

    // 2.5 Work-item c = l of 0..7 folds the 64 staged rows of value chunk c.
    if (l < 8) fold_value_chunk(l, weightedSum, weightSum);

    // 2.6 No work-item stages the next block before work-items 0..7 have read this one.
    group_barrier();
  }

  // 3. Normalisation and store, work-items 0..7.
  if (l >= 8) return;
  normalise_and_store(weightedSum, weightSum, n, queryRow, k, v,
                      2 * static_cast<uint32_t>(headElement), output, b, h, l);
}
