// The blocked binary32 attention kernel: 64 work-items walk the keys in key blocks of 64.
//
// SLM (33024 bytes, rewritten for every key block blk):
//   value chunk c (c = 0..7) at 4096·c: row r at 4096·c + 64·r holds dimensions 16c..16c+15 of the
//                                       value row of key 64·blk + r (zeros past kv_len);
//   weight slots at 32768:              slot r at 32768 + 4·r holds the weight of key 64·blk + r
//                                       (0.0 past kv_len).
#include <cstdint>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_fold.h"
#include "attention/sdp_kernel_memory.h"
#include "attention/sdp_shifted_softmax.h"

using namespace sdp_kernel;
using plexa::simd;

namespace {

// A row of 128 binary32 at `address`: two block loads of 64 words.
inline void load_row(simd<float, 128>& row, const unsigned char* address) {
  row.select<64>(0) = plexa::block_load<float, 64>(address, kRowLoad);
  row.select<64>(64) = plexa::block_load<float, 64>(address + 256, kRowLoad);
}

}  // namespace

void sdp_fp32_blocked_kernel(unsigned char* q, unsigned char* k, unsigned char* v,
                             unsigned char* output, uint64_t kv_len, const sycl::nd_item<2>& item) {
  plexa::slm_init(kFp32BlockedSlmBytes);

  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());

  // 1. Set-up.
  // 1.1 The number of keys and of key blocks.
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
  const int32_t nblk = (n + 63) >> 6;

  // 1.2 The query row.
  simd<float, 128> queryRow;
  load_row(queryRow, q + (b * 4096 + h * 128) * 4);

  // 1.3 The byte offset of key row j in k and v (dense, 32 heads per batch entry), and j.
  uint32_t kvOffset = ((b * 32 + h) * static_cast<uint32_t>(n) + l) * 512;
  int32_t j = static_cast<int32_t>(l);

  // 1.4 The sums carried over all key blocks (used by work-items 0..7).
  simd<float, 16> weightedSum(0.0f);
  simd<float, 16> weightSum(0.0f);

  simd<float, 128> keyRow;
  simd<float, 128> valueRow;
  simd<float, 16> dot;
  simd<float, 64> blockWeights;
  simd<float, 512> valueTile;

  // 2. Key blocks.
  for (int32_t blk = 0; blk < nblk; ++blk) {
    // 2.1 The weight of key j; keys past kv_len weigh 0 and contribute a zero value row.
    simd<float, 1> weight;
    if (j < n) {
      load_row(keyRow, k + kvOffset);
      load_row(valueRow, v + kvOffset);
      dot = simd<float, 16>(0.0f);
      for (int i = 0; i < 8; ++i) {
        dot = dot + queryRow.select<16>(16 * i) * keyRow.select<16>(16 * i);
      }
      const float s = fold_by_halves(dot);
      weight = plexa::exp2(simd<float, 1>(s * kScoreScale));
    } else {
      weight = simd<float, 1>(0.0f);
      valueRow = simd<float, 128>(0.0f);
    }

    // 2.2 Staging: weight slot l, then row l of every value chunk.
    plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(32768 + 4 * l), weight);
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<float, 16, 64>(c * 4096 + 64 * l, valueRow.select<16>(16 * c));
    }

    // 2.3 The next key of this work-item.
    kvOffset += 32768;
    j += 64;

    // 2.4 The staged block is complete.
    group_barrier();

    // 2.5 Work-item c = l of 0..7 folds the 64 staged rows of value chunk c, in two halves of 32.
    if (l < 8) {
      const uint32_t c = l;
      blockWeights = plexa::slm_block_load<float, 64, 256>(32768);
      for (uint32_t t = 0; t < 8; ++t) {
        valueTile.select<64>(64 * t) = plexa::slm_block_load<float, 64, 256>(c * 4096 + 256 * t);
      }
      for (int r = 0; r < 32; ++r) {
        weightedSum = weightedSum + valueTile.select<16>(16 * r) * blockWeights[r];
      }
      for (uint32_t t = 0; t < 8; ++t) {
        valueTile.select<64>(64 * t) =
            plexa::slm_block_load<float, 64, 256>(c * 4096 + 2048 + 256 * t);
      }
      for (int r = 0; r < 32; ++r) {
        weightedSum = weightedSum + valueTile.select<16>(16 * r) * blockWeights[32 + r];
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
  // 3.2 and 3.3 A total or weighted sum out of binary32's normal range: recomputed from the rows
  //     in global memory with the largest score subtracted.
  simd<float, 16> result;
  if (weights_in_normal_range(total, weightedSum)) [[likely]] {
    const float inverse = 1.0f / total;
    result = weightedSum * inverse;
  } else {
    const uint32_t headByte = (b * 32 + h) * static_cast<uint32_t>(n) * 512;
    result = shifted_weighted_mean(
        static_cast<uint32_t>(n),
        [&](uint32_t key) {
          simd<float, 128> row;
          load_row(row, k + (headByte + 512 * key));
          return lane_dot(queryRow, row) * kScoreScale;
        },
        [&](uint32_t key) {
          return plexa::block_load<float, 16>(v + (headByte + 512 * key + 64 * l), kRowLoad);
        });
  }
  // 3.4 Dimensions 16l..16l+15 of the output row of (b, h).
  const uint32_t outputIndex = (b * 32 + h) * 128 + 16 * l;
  plexa::block_store<float, 16>(output + 4 * static_cast<uint64_t>(outputIndex), result,
                                kOutputStore);
}
