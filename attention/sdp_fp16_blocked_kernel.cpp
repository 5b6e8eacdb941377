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
#include "attention/sdp_shifted_softmax.h"

using namespace sdp_kernel;
using plexa::simd;
using sycl::half;

void sdp_fp16_blocked_kernel(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* output,
                             uint64_t kv_len, uint64_t kv_batch_stride, uint64_t kv_head_stride,
                             const sycl::nd_item<2>& item) {
  plexa::slm_init(kFp16BlockedSlmBytes);

  // 1. Set-up.
  // 1.1 Indices and the number of key blocks.
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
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

  simd<half, 128> keyRow;
  simd<half, 128> valueRow;
  simd<half, 16> dot;
  simd<float, 64> blockWeights;
  simd<half, 1024> valueTile;

  // 2. Key blocks.
  for (int32_t blk = 0; blk < nblk; ++blk) {
    // 2.1 The weight of key j; keys past kv_len weigh 0 and contribute a zero value row.
    simd<float, 1> weight;
    if (j < n) {
      keyRow = plexa::block_load<half, 128>(reinterpret_cast<unsigned char*>(k) + kvOffset,
                                            kRowLoad);
      valueRow = plexa::block_load<half, 128>(v + kvOffset, kRowLoad);
      dot = simd<half, 16>(half(0.0f));
      for (int i = 0; i < 8; ++i) {
        dot = dot + queryRow.select<16>(16 * i) * keyRow.select<16>(16 * i);
      }
      const half s = fold_by_halves(dot);
      weight = plexa::exp2(simd<float, 1>(float(s) * kScoreScale));
    } else {
      weight = simd<float, 1>(0.0f);
      valueRow = simd<half, 128>(half(0.0f));
    }

    // 2.2 Staging: weight slot l, then row l of every value chunk.
    plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(16384 + 4 * l), weight);
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<half, 16, 32>(2048 * c + 32 * l, valueRow.select<16>(16 * c));
    }

    // 2.3 The next key of this work-item.
    kvOffset += 16384;
    j += 64;

    // 2.4 The staged block is complete.
    group_barrier();

    // 2.5 Work-item c = l of 0..7 folds the 64 staged rows of value chunk c.
    if (l < 8) {
      const uint32_t c = l;
      blockWeights = plexa::slm_block_load<float, 64, 256>(16384);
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

    // 2.6 No work-item stages the next block before work-items 0..7 have read this one.
    group_barrier();
  }

  // 3. Normalisation and store, work-items 0..7.
  if (l >= 8) return;
  // 3.1 The total weight, folded by halves.
  const float total = fold_by_halves(weightSum);
  // 3.2 and 3.3 Normalised and rounded to binary16. A total or weighted sum out of binary32's
  //     normal range: recomputed from the rows in global memory with the largest score
  //     subtracted.
  simd<float, 16> normalised;
  if (weights_in_normal_range(total, weightedSum)) [[likely]] {
    const float inverse = 1.0f / total;
    normalised = weightedSum * inverse;
  } else {
    normalised = fp16_shifted_weighted_mean(static_cast<uint32_t>(n), queryRow, k, v,
                                            2 * static_cast<uint32_t>(headElement), l);
  }
  const simd<half, 16> result(normalised);
  // 3.4 Dimensions 16l..16l+15 of the output row of (b, h).
  const uint32_t outputIndex = b * 4096 + h * 128 + 16 * l;
  plexa::block_store<half, 16>(output + outputIndex, result, kOutputStore);
}
