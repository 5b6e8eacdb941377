#pragma once
// The query-key dot products of the attention kernels, for one key or eight at once.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_fold.h"

namespace sdp_kernel {

namespace detail {

// Lanes of two 16-lane binary16 vectors picked into one: lane i of the result is lane Pick[i] of
// a:b (b's lanes numbered 16..31). A register permutation of the elements' bits, no arithmetic.
template <typename T, int... Pick>
inline sycl::ext::plexa::simd<T, sizeof...(Pick)> pick_lanes(
    const sycl::ext::plexa::simd<T, 16>& a, const sycl::ext::plexa::simd<T, 16>& b) {
  static_assert(sizeof(T) == 2, "lanes of 16 bits");
  typedef uint16_t lanes __attribute__((vector_size(32)));
  lanes x, y;
  std::memcpy(&x, static_cast<const void*>(a.data()), sizeof x);
  std::memcpy(&y, static_cast<const void*>(b.data()), sizeof y);
  const auto picked = __builtin_shufflevector(x, y, Pick...);
  sycl::ext::plexa::simd<T, sizeof...(Pick)> result;
  std::memcpy(static_cast<void*>(result.data()), &picked, sizeof(T) * sizeof...(Pick));
  return result;
}

// fold_by_halves of eight 16-lane vectors at once, packed two, four and eight keys to a vector:
// every step adds, for every key, its lanes j and j + half, as that key's own fold does.
template <typename T>
inline sycl::ext::plexa::simd<T, 8> fold_eight_by_halves(
    const sycl::ext::plexa::simd<T, 16> (&a)[8]) {
  using sycl::ext::plexa::simd;
  simd<T, 16> a8[4];  // the 8 lanes of keys 2p and 2p + 1
#pragma GCC unroll 4
  for (int p = 0; p < 4; ++p) {
    a8[p] = pick_lanes<T, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23>(a[2 * p],
                                                                                  a[2 * p + 1]) +
            pick_lanes<T, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31>(
                a[2 * p], a[2 * p + 1]);
  }
  simd<T, 16> a4[2];  // the 4 lanes of keys 4q .. 4q + 3
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    a4[q] = pick_lanes<T, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27>(a8[2 * q],
                                                                                    a8[2 * q + 1]) +
            pick_lanes<T, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31>(
                a8[2 * q], a8[2 * q + 1]);
  }
  // the 2 lanes of keys 0..7
  const simd<T, 16> a2 =
      pick_lanes<T, 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29>(a4[0], a4[1]) +
      pick_lanes<T, 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31>(a4[0], a4[1]);
  return pick_lanes<T, 0, 2, 4, 6, 8, 10, 12, 14>(a2, a2) +
         pick_lanes<T, 1, 3, 5, 7, 9, 11, 13, 15>(a2, a2);
}

}  // namespace detail

/// The dot products of the query row with Keys key rows (1 or 8), every operation in T, each as
/// lane_dot computes it (sdp_shifted_softmax.h): 16 lanes accumulated over the 8 slices of 16
/// dimensions, then folded by halves. The chains of several keys are independent and advance in
/// step, so their latencies overlap; the folds of eight binary16 keys share vectors.
template <typename T, int Keys>
inline sycl::ext::plexa::simd<T, Keys> key_scores(
    const sycl::ext::plexa::simd<T, 128>& queryRow,
    const sycl::ext::plexa::simd<T, 128> (&keyRows)[Keys]) {
  using sycl::ext::plexa::simd;
  static_assert(Keys == 1 || Keys == 8, "one key or eight");
  simd<T, 16> dot[Keys];
  if constexpr (std::is_same_v<T, sycl::half>) {
    // Binary16 chains in the form the CPU computes them on (sycl/ext/plexa/multiply_add.hpp):
    // the same roundings as `dot + q * k` on simd<half, 16>, without a conversion pair per step
    // where the CPU has no binary16 arithmetic.
    namespace plexa = sycl::ext::plexa;
    plexa::half_sums16 sums[Keys];
#pragma GCC unroll 8
    for (int i = 0; i < Keys; ++i) sums[i] = plexa::load_sums(simd<T, 16>(T(0.0f)), 0);
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
      const plexa::half_lanes16 query = plexa::load_lanes(queryRow, 16 * s);
#pragma GCC unroll 8
      for (int i = 0; i < Keys; ++i) {
        sums[i] = plexa::multiply_add(sums[i], query, plexa::load_lanes(keyRows[i], 16 * s));
      }
      plexa::keep_in_step(sums);
    }
#pragma GCC unroll 8
    for (int i = 0; i < Keys; ++i) plexa::store_sums(dot[i], 0, sums[i]);
  } else {
#pragma GCC unroll 8
    for (int i = 0; i < Keys; ++i) dot[i] = simd<T, 16>(T(0.0f));
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
#pragma GCC unroll 8
      for (int i = 0; i < Keys; ++i) {
        dot[i] =
            dot[i] + queryRow.template select<16>(16 * s) * keyRows[i].template select<16>(16 * s);
      }
    }
  }
  if constexpr (sizeof(T) == 2 && Keys == 8) {
    return detail::fold_eight_by_halves(dot);
  } else {
    // One key; or binary32 keys, whose lanes fold by halves in 256-bit registers as they are and
    // whose separate folds overlap without help.
    simd<T, Keys> scores;
#pragma GCC unroll 8
    for (int i = 0; i < Keys; ++i) scores[i] = fold_by_halves(dot[i]);
    return scores;
  }
}

}  // namespace sdp_kernel
