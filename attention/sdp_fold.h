#pragma once
// The reduction by halves that every attention kernel uses for its dot products and totals.
#include <sycl/ext/plexa.hpp>

namespace sdp_kernel {

/// Sums 16 lanes a by halves, in this order: a[j] + a[j+8] for j < 8, then lane j + lane j+4 for
/// j < 4, then lane j + lane j+2 for j < 2, then lane 0 + lane 1. Every + is one operation of T.
template <typename T>
inline T fold_by_halves(const sycl::ext::plexa::simd<T, 16>& a) {
  using sycl::ext::plexa::simd;
  const simd<T, 8> a8 = a.template select<8>(0) + a.template select<8>(8);
  const simd<T, 4> a4 = a8.template select<4>(0) + a8.template select<4>(4);
  const simd<T, 2> a2 = a4.template select<2>(0) + a4.template select<2>(2);
  return a2[0] + a2[1];
}

}  // namespace sdp_kernel
