#pragma once
// The rare path of the attention kernels: a head whose weights leave binary32's normal range.
//
// The kernels exponentiate the scaled scores x_j as they are: w_j = 2^x_j. That is as exact as
// binary32 allows while the total weight is a normal number and the weighted sums are finite,
// and it saves a pass over the keys. Where it cannot serve, an output work-item recomputes
// outputs from the keys and values in global memory with the largest scaled score m subtracted
// first:
//
//   w_j = 2^(x_j - m) · 2^-L, with L the smallest integer such that 2^L >= kv_len,
//
// so that the largest weight is exactly 2^-L, the total lies in [2^-L, 1], and no weighted sum
// grows beyond the largest value in magnitude. Only what needs it is recomputed: all 16 outputs
// when the total weight overflows or is zero or subnormal (large scores, very negative scores;
// the total is the head's, so the whole head is recomputed), otherwise only the outputs whose own
// weighted sum is infinite or NaN (a few keys far above the others, large values). Every other
// output keeps the bits of the kernels' own path, so a NaN or infinity in one value column
// changes no output but its own.
//
// NaN and infinite inputs give what they give on the kernels' own path: a NaN or +inf score
// makes its weight, and so every output of the head, NaN; a -inf score weighs 0; a NaN or
// infinite value stays in its own output, which is NaN or infinite either way.
#include <cstdint>
#include <limits>

#include <sycl/ext/plexa.hpp>
#include <sycl/half.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_fold.h"
#include "attention/sdp_kernel_memory.h"

namespace sdp_kernel {

namespace plexa = sycl::ext::plexa;

// The classes of binary32 numbers, read from the exponent field, so that the tests hold whatever
// a compiler assumes about NaN and infinity.
constexpr uint32_t kExponentField = 0x7F800000u;

inline uint32_t exponent_field(float x) {
  return __builtin_bit_cast(uint32_t, x) & kExponentField;
}

/// True for every binary32 number but infinities and NaN.
inline bool is_finite(float x) { return exponent_field(x) != kExponentField; }

/// The outputs of a work-item's 16 that its own normalisation cannot give soundly, bit d for
/// lane d: all 16 when the total weight is not a normal binary32 number (zero, subnormal,
/// infinite or NaN), otherwise those whose weighted sum is infinite or NaN. 0 in the common case.
inline uint32_t lanes_out_of_normal_range(float total, const plexa::simd<float, 16>& weightedSum) {
  if (exponent_field(total) == 0 || !is_finite(total)) return 0xFFFFu;
  uint32_t lanes = 0;
  for (int d = 0; d < 16; ++d) lanes |= is_finite(weightedSum[d]) ? 0u : 1u << d;
  return lanes;
}

/// The 16 normalised outputs of a work-item: weightedSum · (1 / total) in binary32, with the
/// lanes of lanes_out_of_normal_range taken from `recompute()` instead (the 16 outputs of
/// shifted_weighted_mean), which runs only when there are such lanes.
template <typename Recompute>
inline plexa::simd<float, 16> normalised_outputs(float total,
                                                 const plexa::simd<float, 16>& weightedSum,
                                                 const Recompute& recompute) {
  const uint32_t recomputed = lanes_out_of_normal_range(total, weightedSum);
  if (recomputed == 0) [[likely]] {
    const float inverse = 1.0f / total;
    return weightedSum * inverse;
  }
  const plexa::simd<float, 16> shifted = recompute();
  if (recomputed == 0xFFFFu) return shifted;
  const float inverse = 1.0f / total;
  plexa::simd<float, 16> normalised = weightedSum * inverse;
  for (int d = 0; d < 16; ++d) {
    if (recomputed & (1u << d)) normalised[d] = shifted[d];
  }
  return normalised;
}

/// The query-key dot product as the kernels accumulate it, every operation in T: 16 lanes over
/// the 8 slices of 16 dimensions, then folded by halves.
template <typename T>
inline T lane_dot(const plexa::simd<T, 128>& queryRow, const plexa::simd<T, 128>& keyRow) {
  plexa::simd<T, 16> dot(T(0.0f));
  for (int i = 0; i < 8; ++i) {
    dot = dot + queryRow.template select<16>(16 * i) * keyRow.template select<16>(16 * i);
  }
  return fold_by_halves(dot);
}

/// The scaled score of a binary16 key, the exponent its weight has in the kernel: the binary16
/// score times kScoreScale in binary32. A binary16 score that has overflowed (finite rows
/// whose products or sums pass 65504) is taken from the same sums in binary32 instead, where
/// finite binary16 rows cannot overflow; NaN and infinite elements stay NaN or infinite there.
inline float fp16_scaled_score(const plexa::simd<sycl::half, 128>& queryRow,
                               const plexa::simd<sycl::half, 128>& keyRow) {
  const float score = float(lane_dot(queryRow, keyRow));
  if (is_finite(score)) return score * kScoreScale;
  const plexa::simd<float, 128> query(queryRow);
  const plexa::simd<float, 128> key(keyRow);
  return lane_dot(query, key) * kScoreScale;
}

/// The 16 normalised outputs of one value chunk of one head, recomputed with the largest scaled
/// score subtracted before the exponential (see the top of this file). `scaled_score(j)` gives
/// the binary32 exponent of key j as the kernel computes it; `value_chunk(j)` gives the 16
/// values of row j in the chunk, as binary32. Two passes over the keys, reading only through the
/// two callables: no SLM and no barrier, so any work-item may take this path on its own.
template <typename ScaledScore, typename ValueChunk>
[[gnu::noinline, gnu::cold]] plexa::simd<float, 16> shifted_weighted_mean(
    uint32_t keyCount, const ScaledScore& scaled_score, const ValueChunk& value_chunk) {
  // Pass 1: the largest scaled score. A NaN is never larger; its own weight is NaN in pass 2.
  float largest = -std::numeric_limits<float>::infinity();
  for (uint32_t j = 0; j < keyCount; ++j) {
    const float x = scaled_score(j);
    if (x > largest) largest = x;
  }

  // 2^-L, exact: the base-2 exponential of an integer.
  const int32_t L = keyCount > 1 ? 32 - __builtin_clz(keyCount - 1) : 0;
  const float share = plexa::exp2(plexa::simd<float, 1>(-static_cast<float>(L)))[0];

  // Pass 2: the weights, the weighted sum and the total, in key order.
  plexa::simd<float, 16> weightedSum(0.0f);
  float total = 0.0f;
  for (uint32_t j = 0; j < keyCount; ++j) {
    const float w = plexa::exp2(plexa::simd<float, 1>(scaled_score(j) - largest))[0] * share;
    weightedSum = weightedSum + w * value_chunk(j);
    total = total + w;
  }
  return weightedSum * (1.0f / total);
}

/// The scaled score of a key as shifted_weighted_mean takes it: fp16_scaled_score for binary16
/// rows, the binary32 score times kScoreScale for binary32 rows (the kernel's own exponent).
inline float scaled_score(const plexa::simd<sycl::half, 128>& queryRow,
                          const plexa::simd<sycl::half, 128>& keyRow) {
  return fp16_scaled_score(queryRow, keyRow);
}
inline float scaled_score(const plexa::simd<float, 128>& queryRow,
                          const plexa::simd<float, 128>& keyRow) {
  return lane_dot(queryRow, keyRow) * kScoreScale;
}

/// shifted_weighted_mean of a head whose rows have elements T: key row j and value row j at byte
/// headByte + 128·sizeof(T)·j of k and v (unsigned 32-bit offsets, as the kernels form them), the
/// outputs of value chunk c (dimensions 16c..16c+15).
template <typename T>
inline plexa::simd<float, 16> rows_shifted_weighted_mean(
    uint32_t keyCount, const plexa::simd<T, 128>& queryRow, const unsigned char* k,
    const unsigned char* v, uint32_t headByte, uint32_t c) {
  constexpr uint32_t kRowBytes = staged_rows<T>::kRowBytes;
  constexpr uint32_t kChunkRowBytes = staged_rows<T>::kChunkRowBytes;
  return shifted_weighted_mean(
      keyCount,
      [&](uint32_t j) {
        return scaled_score(queryRow, load_row<T>(k + (headByte + kRowBytes * j)));
      },
      [&](uint32_t j) {
        return plexa::simd<float, 16>(plexa::block_load<T, 16>(
            v + (headByte + kRowBytes * j + kChunkRowBytes * c), kRowLoad));
      });
}

}  // namespace sdp_kernel
