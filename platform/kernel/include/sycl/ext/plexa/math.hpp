#pragma once
// Transcendental functions of explicit-SIMD kernels.
#include <cmath>

#include <sycl/ext/plexa/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// Base-2 exponential of each binary32 element (the device's native operation; the emulated
/// device uses the C library's exp2f).
template <int N>
inline simd<float, N> exp2(const simd<float, N>& x) {
  simd<float, N> result;
  for (int i = 0; i < N; ++i) result[i] = std::exp2(x[i]);
  return result;
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
