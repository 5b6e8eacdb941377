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

// 2.1 and 2.2 for work-item l, whose key is j: the weight of key j (keys past kv_len weigh 0 and
// contribute a zero value row), then the staging of weight slot l and row l of every value chunk.
// kvOffset is the byte offset of key row j in k and v.
inline void weigh_and_stage(const simd<float, 128>& queryRow, const unsigned char* k,
                            const unsigned char* v, uint32_t kvOffset, int32_t j, int32_t n,
                            uint32_t l) {
  simd<float, 128> keyRow;
  simd<float, 128> valueRow;
  simd<float, 1> weight;
  if (j < n) {
    load_row(keyRow, k + kvOffset);
    load_row(valueRow, v + kvOffset);
    const float s = lane_dot(queryRow, keyRow);
    weight = plexa::exp2(simd<float, 1>(s * kScoreScale));
  } else {
    weight = simd<float, 1>(0.0f);
    valueRow = simd<float, 128>(0.0f);
  }

  plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(32768 + 4 * l), weight);
  for (uint32_t c = 0; c < 8; ++c) {
    plexa::slm_block_store<float, 16, 64>(c * 4096 + 64 * l, valueRow.select<16>(16 * c));
  }
}

// 2.1 and 2.2 for the 64 work-items of a group run as loops, whose keys are j0 .. j0 + 63 at
// byte offset blockOffset + 512·l in k and v: first every work-item's score and value rows, then
// the 64 exponentials as one vector (each lane computes exactly what a work-item's one-lane
// exponential does, and lanes overlap where one work-item's chain is serial), then the weight
// slots. Keys past kv_len weigh 0 and contribute a zero value row.
inline void weigh_and_stage_block(const simd<float, 128>& queryRow, const unsigned char* k,
                                  const unsigned char* v, uint32_t blockOffset, int32_t j0,
                                  int32_t n) {
  simd<float, 64> scaledScores(0.0f);
  for (uint32_t l = 0; l < 64; ++l) {
    const uint32_t kvOffset = blockOffset + 512 * l;
    simd<float, 128> valueRow;
    if (j0 + static_cast<int32_t>(l) < n) {
      simd<float, 128> keyRow;
      load_row(keyRow, k + kvOffset);
      load_row(valueRow, v + kvOffset);
      const float s = lane_dot(queryRow, keyRow);
      scaledScores[l] = s * kScoreScale;
    } else {
      valueRow = simd<float, 128>(0.0f);
    }
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<float, 16, 64>(c * 4096 + 64 * l, valueRow.select<16>(16 * c));
    }
  }
  stage_block_weights(scaledScores, j0, n, 32768);
}

// 2.5 for work-item c of 0..7: folds the 64 staged rows of value chunk c into its sums, in two
// halves of 32.
inline void fold_value_chunk(uint32_t c, simd<float, 16>& weightedSum,
                             simd<float, 16>& weightSum) {
  simd<float, 64> blockWeights = plexa::slm_block_load<float, 64, 256>(32768);
  simd<float, 512> valueTile;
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

// 2.5 for work-items 0..7 of a group run as loops: the eight folds of fold_value_chunk,
// interleaved row by row. Each chunk's chains keep their order; the eight are independent, so
// they overlap.
inline void fold_value_chunks(simd<float, 16>* weightedSum, simd<float, 16>* weightSum) {
  const simd<float, 64> blockWeights = plexa::slm_block_load<float, 64, 256>(32768);
  simd<float, 512> valueTile[8];
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint32_t c = 0; c < 8; ++c) {
      for (uint32_t t = 0; t < 8; ++t) {
        valueTile[c].select<64>(64 * t) =
            plexa::slm_block_load<float, 64, 256>(c * 4096 + 2048 * half + 256 * t);
      }
    }
    for (int r = 0; r < 32; ++r) {
      for (uint32_t c = 0; c < 8; ++c) {
        weightedSum[c] =
            weightedSum[c] + valueTile[c].select<16>(16 * r) * blockWeights[32 * half + r];
      }
    }
  }
  for (uint32_t c = 0; c < 8; ++c) {
    for (int g = 0; g < 4; ++g) {
      weightSum[c] = weightSum[c] + blockWeights.select<16>(16 * g);
    }
  }
}

// 3. for work-item l of 0..7: normalisation and store of dimensions 16l..16l+15 of the output row
// of (b, h).
inline void normalise_and_store(const simd<float, 16>& weightedSum,
                                const simd<float, 16>& weightSum, int32_t n,
                                const simd<float, 128>& queryRow, const unsigned char* k,
                                const unsigned char* v, unsigned char* output, uint32_t b,
                                uint32_t h, uint32_t l) {
  // 3.1 The total weight, folded by halves.
  const float total = fold_by_halves(weightSum);
  // 3.2 and 3.3 Outputs out of binary32's normal range: recomputed from the rows in global memory
  //     with the largest score subtracted.
  const simd<float, 16> result = normalised_outputs(total, weightedSum, [&] {
    const uint32_t headByte = (b * 32 + h) * static_cast<uint32_t>(n) * 512;
    return shifted_weighted_mean(
        static_cast<uint32_t>(n),
        [&](uint32_t key) {
          simd<float, 128> row;
          load_row(row, k + (headByte + 512 * key));
          return lane_dot(queryRow, row) * kScoreScale;
        },
        [&](uint32_t key) {
          return plexa::block_load<float, 16>(v + (headByte + 512 * key + 64 * l), kRowLoad);
        });
  });
  // 3.4
  const uint32_t outputIndex = (b * 32 + h) * 128 + 16 * l;
  plexa::block_store<float, 16>(output + 4 * static_cast<uint64_t>(outputIndex), result,
                                kOutputStore);
}

// The whole work-group of (h, b) run from its first work-item as loops over the 64 work-items:
// each stretch between two barriers is one loop; the sums that work-items 0..7 carry over the key
// blocks are kept for each of them. Every work-item performs the same operations in the same order
// as it does as a fiber, so the results are the same bits.
void blocked_group_as_loops(const unsigned char* q, const unsigned char* k, const unsigned char* v,
                            unsigned char* output, uint64_t kv_len, uint32_t h, uint32_t b) {
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
  const int32_t nblk = (n + 63) >> 6;
  simd<float, 128> queryRow;
  load_row(queryRow, q + (b * 4096 + h * 128) * 4);
  const uint32_t headOffset = (b * 32 + h) * static_cast<uint32_t>(n) * 512;
  simd<float, 16> weightedSum[8];
  simd<float, 16> weightSum[8];
  for (uint32_t c = 0; c < 8; ++c) {
    weightedSum[c] = simd<float, 16>(0.0f);
    weightSum[c] = simd<float, 16>(0.0f);
  }
  for (int32_t blk = 0; blk < nblk; ++blk) {
    weigh_and_stage_block(queryRow, k, v, headOffset + 32768 * static_cast<uint32_t>(blk),
                          64 * blk, n);
    // The barrier.
    fold_value_chunks(weightedSum, weightSum);
  }
  for (uint32_t l = 0; l < 8; ++l) {
    normalise_and_store(weightedSum[l], weightSum[l], n, queryRow, k, v, output, b, h, l);
  }
}

}  // namespace

void sdp_fp32_blocked_kernel(unsigned char* q, unsigned char* k, unsigned char* v,
                             unsigned char* output, uint64_t kv_len, const sycl::nd_item<2>& item) {
  plexa::slm_init(kFp32BlockedSlmBytes);

  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
  if (plexa::run_work_group_as_loops()) {
    blocked_group_as_loops(q, k, v, output, kv_len, h, b);
    return;
  }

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

  // 2. Key blocks.
  for (int32_t blk = 0; blk < nblk; ++blk) {
    // 2.1 and 2.2 The weight of key j, and its staging.
    weigh_and_stage(queryRow, k, v, kvOffset, j, n, l);

    // 2.3 The next key of this work-item.
    kvOffset += 32768;
    j += 64;

    // 2.4 The staged block is complete.
    group_barrier();

    // 2.5 Work-item c = l of 0..7 folds the 64 staged rows of value chunk c, in two halves of 32.
    if (l < 8) fold_value_chunk(l, weightedSum, weightSum);

    // 2.6 No work-item stages the next block before work-items 0..7 have read this one.
    group_barrier();
  }

  // 3. Normalisation and store, work-items 0..7.
  if (l >= 8) return;
  normalise_and_store(weightedSum, weightSum, n, queryRow, k, v, output, b, h, l);
}
