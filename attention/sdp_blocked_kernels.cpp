// The blocked attention kernels, binary16 and binary32: 64 work-items walk the keys in key blocks
// of 64. One template serves both element types; what differs is named once in staged_rows<T>
// (row bytes, chunk bytes, SLM offsets) and in the element type of the score and the output.
//
// Every key block blk is one pass of two phases:
//   weigh and stage (all 64 work-items): work-item l scores key 64·blk + l, weighs it and stages
//                   the weight and the value row as row l of the block (staged_rows<T>{64}, SLM
//                   rewritten for every block; keys past kv_len weigh 0 and stage a zero row);
//   fold (work-items 0..7, between two barriers): work-item c adds the block's 64 rows of value
//                   chunk c, each times its weight, to its weighted sums, and the weights to its
//                   total.
// Then work-items 0..7 normalise their 16 outputs and store them.
#include <cstdint>
#include <utility>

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

// The work-group: one work-item per key of a block.
constexpr uint32_t kBlockKeys = 64;

template <typename T>
constexpr staged_rows<T> kBlockStaging{kBlockKeys};

// How many keys a group run as loops weighs and stages at once: eight binary16 keys, whose score
// chains are long (every operation rounded to binary16) and overlap only when interleaved;
// binary32 keys one at a time, whose short chains the CPU overlaps by itself and whose rows, held
// eight at a time, cost more in copies than interleaving gains.
template <typename T>
constexpr int kStageItems = sizeof(T) == 2 ? 8 : 1;

static_assert(staged_rows<half>::bytes(kBlockKeys) == kFp16BlockedSlmBytes);
static_assert(staged_rows<float>::bytes(kBlockKeys) == kFp32BlockedSlmBytes);

// The staged rows r0 .. r0 + 256 / kChunkRowBytes - 1 of value chunks c0 + I, one SLM block load
// each, read into the array itself.
template <typename T, int... I>
inline void fold_rows(const simd<float, 64>& blockWeights, uint32_t c0, int r0,
                      simd<float, 16>* weightedSum, std::integer_sequence<int, I...>) {
  constexpr int kLoad = 256 / sizeof(T);
  const simd<T, kLoad> rows[sizeof...(I)] = {
      plexa::slm_block_load<T, kLoad, 256>(kBlockStaging<T>.value_byte(c0 + I, r0))...};
#pragma GCC unroll 8
  for (int r = 0; r < kLoad / 16; ++r) {
#pragma GCC unroll 8
    for (int i = 0; i < static_cast<int>(sizeof...(I)); ++i) {
      const simd<float, 16> value(rows[i].template select<16>(16 * r));
      weightedSum[i] = weightedSum[i] + blockWeights[r0 + r] * value;
    }
  }
}

// The fold of Items work-items c0 .. c0 + Items - 1 (1: a fiber; 8: work-items 0..7 of a group
// run as loops): each adds the 64 staged rows of value chunk c of the block, in row order, each
// times its weight in binary32, to its weighted sums, then the block's weights, 16 at a time, to
// its weight sums. The Items chains advance in step.
template <typename T, int Items>
inline void fold_value_chunks(uint32_t c0, simd<float, 16>* weightedSum,
                              simd<float, 16>* weightSum) {
  constexpr int kLoadRows = 256 / staged_rows<T>::kChunkRowBytes;
  const simd<float, 64> blockWeights =
      plexa::slm_block_load<float, 64, 256>(kBlockStaging<T>.weight_byte(0));
  for (int r0 = 0; r0 < 64; r0 += kLoadRows) {
    fold_rows<T>(blockWeights, c0, r0, weightedSum, std::make_integer_sequence<int, Items>{});
  }
#pragma GCC unroll 8
  for (int i = 0; i < Items; ++i) {
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) weightSum[i] = weightSum[i] + blockWeights.select<16>(16 * g);
  }
}

// Normalisation and store of work-item l of 0..7: dimensions 16l..16l+15 of the output row at
// element outputIndex. The head's key and value rows start at byte headByte of k and v.
template <typename T>
inline void normalise_and_store(const simd<float, 16>& weightedSum,
                                const simd<float, 16>& weightSum, int32_t n,
                                const simd<T, 128>& queryRow, const unsigned char* k,
                                const unsigned char* v, uint32_t headByte, unsigned char* output,
                                uint32_t outputIndex, uint32_t l) {
  // The total weight, folded by halves.
  const float total = fold_by_halves(weightSum);
  // Normalised. Outputs out of binary32's normal range: recomputed from the rows in global
  // memory with the largest score subtracted.
  const simd<float, 16> normalised = normalised_outputs(total, weightedSum, [&] {
    return rows_shifted_weighted_mean(static_cast<uint32_t>(n), queryRow, k, v, headByte, l);
  });
  // Rounded to T and stored.
  const simd<T, 16> result(normalised);
  plexa::block_store<T, 16>(output + sizeof(T) * (outputIndex + 16 * l), result, kOutputStore);
}

// The blocked kernel for element type T. The head's key row j is at byte headByte + kRowBytes·j of
// k and v; q and the output are addressed by queryIndex = b·4096 + h·128 elements.
template <typename T>
void blocked_kernel(const unsigned char* q, const unsigned char* k, const unsigned char* v,
                    unsigned char* output, uint64_t kv_len, uint32_t headByte,
                    const sycl::nd_item<2>& item) {
  constexpr uint32_t kRowBytes = staged_rows<T>::kRowBytes;
  plexa::slm_init(staged_rows<T>::bytes(kBlockKeys));
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
  const int32_t blockCount = (n + 63) >> 6;
  const uint32_t queryIndex = b * 4096 + h * 128;

  if (plexa::run_work_group_as_loops()) {
    // The whole work-group from its first work-item: each phase one loop over the work-items it
    // serves (kStageItems at a time, then the eight folds at once); the sums of work-items 0..7
    // kept for each of them. Every work-item performs the same operations in the same order as it
    // does as a fiber, so the same bits.
    const simd<T, 128> queryRow = load_row<T>(q + sizeof(T) * queryIndex);
    simd<float, 16> weightedSum[8];
    simd<float, 16> weightSum[8];
    for (uint32_t c = 0; c < 8; ++c) {
      weightedSum[c] = simd<float, 16>(0.0f);
      weightSum[c] = simd<float, 16>(0.0f);
    }
    for (int32_t blk = 0; blk < blockCount; ++blk) {
      for (uint32_t l0 = 0; l0 < kBlockKeys; l0 += kStageItems<T>) {
        const int32_t j0 = 64 * blk + static_cast<int32_t>(l0);
        weigh_and_stage<T, kStageItems<T>>(queryRow, k, v,
                                           headByte + kRowBytes * static_cast<uint32_t>(j0), n - j0,
                                           l0, kBlockStaging<T>);
      }
      // The barrier.
      fold_value_chunks<T, 8>(0, weightedSum, weightSum);
      // The barrier.
    }
    for (uint32_t c = 0; c < 8; ++c) {
      normalise_and_store(weightedSum[c], weightSum[c], n, queryRow, k, v, headByte, output,
                          queryIndex, c);
    }
    return;
  }

  // Work-item l as a fiber: key j = 64·blk + l of every block.
  const simd<T, 128> queryRow = load_row<T>(q + sizeof(T) * queryIndex);
  simd<float, 16> weightedSum(0.0f);
  simd<float, 16> weightSum(0.0f);
  for (int32_t blk = 0; blk < blockCount; ++blk) {
    const int32_t j = 64 * blk + static_cast<int32_t>(l);
    weigh_and_stage<T, 1>(queryRow, k, v, headByte + kRowBytes * static_cast<uint32_t>(j), n - j, l,
                          kBlockStaging<T>);
    // The block is staged.
    group_barrier();
    if (l < 8) fold_value_chunks<T, 1>(l, &weightedSum, &weightSum);
    // No work-item stages the next block before work-items 0..7 have read this one.
    group_barrier();
  }
  if (l >= 8) return;
  normalise_and_store(weightedSum, weightSum, n, queryRow, k, v, headByte, output, queryIndex, l);
}

}  // namespace

void sdp_fp16_blocked_kernel(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* output,
                             uint64_t kv_len, uint64_t kv_batch_stride, uint64_t kv_head_stride,
                             const sycl::nd_item<2>& item) {
  // Element offsets in unsigned 32 bits, as the front end bounds them.
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t headByte =
      2 * (b * static_cast<uint32_t>(kv_batch_stride) + h * static_cast<uint32_t>(kv_head_stride));
  blocked_kernel<half>(q, reinterpret_cast<unsigned char*>(k), v,
                       reinterpret_cast<unsigned char*>(output), kv_len, headByte, item);
}

void sdp_fp32_blocked_kernel(unsigned char* q, unsigned char* k, unsigned char* v,
                             unsigned char* output, uint64_t kv_len, const sycl::nd_item<2>& item) {
  // k and v dense: 32 heads of kv_len rows per batch entry.
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t headByte = (b * 32 + h) * static_cast<uint32_t>(kv_len) * 512;
  blocked_kernel<float>(q, k, v, output, kv_len, headByte, item);
}
