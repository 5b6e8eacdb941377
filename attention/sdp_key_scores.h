#pragma once
// The query-key dot products of several keys at once, each as one work-item computes its own.
#include <cstdint>
#include <cstring>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_fold.h"

namespace sdp_kernel {

namespace detail {

// Lanes of two 16-lane vectors picked into one: lane i of the result is lane Pick[i] of a:b (b's
// lanes numbered 16..31). A register permutation of the elements' bits, no arithmetic.
template <typename T, int... Pick>
inline sycl::ext::plexa::simd<T, sizeof...(Pick)> pick_lanes(
    const sycl::ext::plexa::simd<T, 16>& a, const sycl::ext::plexa::simd<T, 16>& b) {
  static_assert(sizeof(T) == 2, "16 lanes of 16 bits");
  typedef uint16_t lanes16 __attribute__((vector_size(32)));
  lanes16 x, y;
  std::memcpy(&x, a.data(), sizeof x);
  std::memcpy(&y, b.data(), sizeof y);
  const auto picked = __builtin_shufflevector(x, y, Pick...);
  sycl::ext::plexa::simd<T, sizeof...(Pick)> result;
  std::memcpy(result.data(), &picked, sizeof(T) * sizeof...(Pick));
  return result;
}

}  // namespace detail

/// The dot products of the query row with Keys key rows, every operation in T, as lane_dot
/// computes each of them (sdp_shifted_softmax.h): 16 lanes accumulated over the 8 slices of 16
/// dimensions, then folded by halves. The Keys chains are independent and advance together, so
/// their latencies overlap.
template <typename T, int Keys>
inline sycl::ext::plexa::simd<T, Keys> key_scores(
    const sycl::ext::plexa::simd<T, 128>& queryRow,
    const sycl::ext::plexa::simd<T, 128> (&keyRows)[Keys]) {
  using sycl::ext::plexa::simd;
  static_assert(Keys == 1 || Keys == 8, "one key, or eight");
  simd<T, 16> dot[Keys];
#pragma GCC unroll 8
  for (int i = 0; i < Keys; ++i) dot[i] = simd<T, 16>(T(0.0f));
#pragma GCC unroll 8
  for (int s = 0; s < 8; ++s) {
#pragma GCC unroll 8
    for (int i = 0; i < Keys; ++i) {
      dot[i] = dot[i] + queryRow.template select<16>(16 * s) * keyRows[i].template select<16>(16 * s);
    }
    sycl::ext::plexa::keep_in_step(dot);
  }
  if constexpr (Keys == 1) {
    return simd<T, 1>(fold_by_halves(dot[0]));
  } else {
    // The eight folds by halves packed into 16-lane vectors: each step adds, for every key, its
    // lanes j and j + half, as that key's own fold does.
    using detail::pick_lanes;
    simd<T, 16> a8[4];  // lanes 0..7 of keys 2p and 2p + 1
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      a8[p] = pick_lanes<T, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23>(dot[2 * p],
                                                                                   dot[2 * p + 1]) +
              pick_lanes<T, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31>(
                  dot[2 * p], dot[2 * p + 1]);
    }
    simd<T, 16> a4[2];  // lanes 0..3 of keys 4q .. 4q + 3
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q) {
      a4[q] = pick_lanes<T, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27>(a8[2 * q],
                                                                                     a8[2 * q + 1]) +
              pick_lanes<T, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31>(
                  a8[2 * q], a8[2 * q + 1]);
    }
    // lanes 0..1 of keys 0..7
    const simd<T, 16> a2 =
        pick_lanes<T, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29>(a4[0], a4[1]) +
        pick_lanes<T, 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31>(a4[0], a4[1]);
    return pick_lanes<T, 0, 2, 4, 6, 8, 10, 12, 14>(a2, a2) +
           pick_lanes<T, 1, 3, 5, 7, 9, 11, 13, 15>(a2, a2);
  }
}

}  // namespace sdp_kernel
