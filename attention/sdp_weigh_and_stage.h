#pragma once
// The first phase of every attention kernel: the weights of a work-group's keys and the staging of
// their value rows in SLM.
#include <cstdint>
#include <utility>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_kernel_memory.h"
#include "attention/sdp_key_scores.h"

namespace sdp_kernel {

namespace detail {

// Value row r of the staged rows: its 8 chunks of 16 elements.
template <typename T>
inline void stage_value_row(const plexa::simd<T, 128>& valueRow, uint32_t r,
                            staged_rows<T> staging) {
#pragma GCC unroll 8
  for (uint32_t c = 0; c < 8; ++c) {
    plexa::slm_block_store<T, 16, staged_rows<T>::kChunkRowBytes>(
        staging.value_byte(c, r), valueRow.template select<16>(16 * c));
  }
}

// Key row i of the rows from `rowByte` on, or zeros for a row past kv_len.
template <typename T>
inline plexa::simd<T, 128> key_row_or_zeros(const unsigned char* k, uint32_t rowByte, int i,
                                            int32_t keysLeft) {
  return i < keysLeft ? load_row<T>(k + (rowByte + staged_rows<T>::kRowBytes * i))
                      : plexa::simd<T, 128>(T(0.0f));
}

// The scores of rows 0 .. Items - 1, their key rows loaded straight into the array the scores read.
template <typename T, int... I>
inline plexa::simd<T, sizeof...(I)> scores_of_rows(const plexa::simd<T, 128>& queryRow,
                                                   const unsigned char* k, uint32_t rowByte,
                                                   int32_t keysLeft,
                                                   std::integer_sequence<int, I...>) {
  const plexa::simd<T, 128> keyRows[sizeof...(I)] = {
      key_row_or_zeros<T>(k, rowByte, I, keysLeft)...};
  return key_scores<T, sizeof...(I)>(queryRow, keyRows);
}

}  // namespace detail

/// The weigh-and-stage step of Items work-items (1: a work-item run as a fiber; 8: neighbouring
/// work-items of a group run as loops), which stage rows r0 .. r0 + Items - 1 of `staging`. The
/// key and value rows of row r0 are at byte rowByte of k and v, the next rows follow. Row r0 + i
/// gets the weight 2^(kScoreScale · q·k) of its key (binary32, from the score in T) and its value
/// row; a row at or past `keysLeft` (counted from r0; zero or negative when none is left) is past
/// kv_len: weight 0 and a zero value row, and nothing of it is read. Each row's operations are
/// those of a work-item of its own; several rows' chains advance in step.
template <typename T, int Items>
inline void weigh_and_stage(const plexa::simd<T, 128>& queryRow, const unsigned char* k,
                            const unsigned char* v, uint32_t rowByte, int32_t keysLeft, uint32_t r0,
                            staged_rows<T> staging) {
  using plexa::simd;
  constexpr uint32_t kRowBytes = staged_rows<T>::kRowBytes;
#pragma GCC unroll 8
  for (int i = 0; i < Items; ++i) {
    detail::stage_value_row(i < keysLeft ? load_row<T>(v + (rowByte + kRowBytes * i))
                                         : simd<T, 128>(T(0.0f)),
                            r0 + i, staging);
  }
  simd<float, Items> weights(0.0f);
  if (keysLeft > 0) {
    const simd<float, Items> scores(detail::scores_of_rows<T>(
        queryRow, k, rowByte, keysLeft, std::make_integer_sequence<int, Items>{}));
    weights = plexa::exp2(scores * kScoreScale);
#pragma GCC unroll 8
    for (int i = 0; i < Items; ++i) {
      if (i >= keysLeft) weights[i] = 0.0f;
    }
  }
  plexa::slm_block_store<float, Items, 4>(staging.weight_byte(r0), weights);
}

}  // namespace sdp_kernel
