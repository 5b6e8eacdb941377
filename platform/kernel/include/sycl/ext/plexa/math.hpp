#pragma once
// Transcendental functions of explicit-SIMD kernels.
#include <cstdint>
#include <cstring>

#include <sycl/ext/plexa/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

namespace detail {

// 2^k as binary64 for -1022 <= k <= 1023.
PLEXA_ALWAYS_INLINE double power_of_two(int32_t k) {
  const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// 2^x in binary32, from IEEE + - × only, so the result is the same on every machine and build
// (unlike the C library, whose exp2f picks its code path by CPU). x = n + r with n an integer and
// |r| <= 1/2; 2^r = e^t, t = r ln 2, comes from its Taylor series to t^9 in binary64 (truncation
// error below 1e-11 relative), 2^n is exact, and the one rounding to binary32 happens at the end:
// the result is the correctly rounded 2^x except within 1e-3 ulp of a rounding boundary, and
// never more than 1 ulp off.
PLEXA_ALWAYS_INLINE float exp2_element(float x) {
  // Beyond these bounds 2^x is 0 or infinity anyway; clamping keeps n within int range. A NaN is
  // computed as 0 and replaced at the end.
  float clamped = x < -151.0f ? -151.0f : (x > 129.0f ? 129.0f : x);
  clamped = x == x ? clamped : 0.0f;
  // Adding 1.5 × 2^23 rounds to an integer; exact for |clamped| <= 151.
  const float shifter = 12582912.0f;
  const float n = (clamped + shifter) - shifter;
  const double t = (static_cast<double>(clamped) - n) * 0.6931471805599453094;  // r × ln 2
  // Sum of t^k / k!, k = 0..9, in Estrin's pairing: a short dependency chain, and a fixed order.
  const double t2 = t * t;
  const double t4 = t2 * t2;
  const double t8 = t4 * t4;
  const double p01 = 1.0 + t;
  const double p23 = 1.0 / 2 + t * (1.0 / 6);
  const double p45 = 1.0 / 24 + t * (1.0 / 120);
  const double p67 = 1.0 / 720 + t * (1.0 / 5040);
  const double p89 = 1.0 / 40320 + t * (1.0 / 362880);
  const double series = (p01 + t2 * p23) + t4 * (p45 + t2 * p67) + t8 * p89;
  // 2^n, -151 <= n <= 129, is a normal binary64 number, and its product with the series lies far
  // inside binary64's range: exact, so the result is rounded once, to binary32.
  const double result = series * power_of_two(static_cast<int32_t>(n));
  return x == x ? static_cast<float>(result) : x + x;
}

// Eight lanes of exp2_element at once, as GCC vectors: the very same IEEE operations on each lane
// (selects for the branches, exact conversions, one rounding to binary32 at the end), so every
// lane gives exp2_element's bits. One element's exponential is a long dependent chain; eight
// lanes cost about what one does.
typedef float exp2_floats __attribute__((vector_size(32)));
typedef double exp2_doubles __attribute__((vector_size(64)));
typedef int32_t exp2_ints __attribute__((vector_size(32)));
typedef int64_t exp2_longs __attribute__((vector_size(64)));

PLEXA_ALWAYS_INLINE exp2_floats exp2_lanes(exp2_floats x) {
  const exp2_floats low = exp2_floats{} - 151.0f;
  const exp2_floats high = exp2_floats{} + 129.0f;
  const exp2_floats zero = exp2_floats{};
  exp2_floats clamped = x < low ? low : (x > high ? high : x);
  clamped = x == x ? clamped : zero;
  const exp2_floats shifter = exp2_floats{} + 12582912.0f;
  const exp2_floats n = (clamped + shifter) - shifter;
  const exp2_doubles t =
      (__builtin_convertvector(clamped, exp2_doubles) - __builtin_convertvector(n, exp2_doubles)) *
      0.6931471805599453094;
  const exp2_doubles t2 = t * t;
  const exp2_doubles t4 = t2 * t2;
  const exp2_doubles t8 = t4 * t4;
  const exp2_doubles p01 = 1.0 + t;
  const exp2_doubles p23 = 1.0 / 2 + t * (1.0 / 6);
  const exp2_doubles p45 = 1.0 / 24 + t * (1.0 / 120);
  const exp2_doubles p67 = 1.0 / 720 + t * (1.0 / 5040);
  const exp2_doubles p89 = 1.0 / 40320 + t * (1.0 / 362880);
  const exp2_doubles series = (p01 + t2 * p23) + t4 * (p45 + t2 * p67) + t8 * p89;
  const exp2_longs k = __builtin_convertvector(__builtin_convertvector(n, exp2_ints), exp2_longs);
  const exp2_doubles powerOfTwo = reinterpret_cast<const exp2_doubles&>(
      static_cast<const exp2_longs&>((k + 1023) << 52));
  const exp2_floats result = __builtin_convertvector(series * powerOfTwo, exp2_floats);
  return x == x ? result : x + x;
}

}  // namespace detail

/// Base-2 exponential of each binary32 element, within 1 ulp of the exact value (the device's
/// native operation is approximate too) and bit-for-bit deterministic: 2^k is exact for integer
/// k, 2^-inf = 0, 2^inf = inf, NaN stays NaN.
template <int N>
inline simd<float, N> exp2(const simd<float, N>& x) {
  simd<float, N> result(detail::uninitialized);
  int i = 0;
  for (; i + 8 <= N; i += 8) {
    detail::exp2_floats lanes;
    std::memcpy(&lanes, x.data() + i, sizeof lanes);
    lanes = detail::exp2_lanes(lanes);
    std::memcpy(result.data() + i, &lanes, sizeof lanes);
  }
  for (; i < N; ++i) result.data()[i] = detail::exp2_element(x.data()[i]);
  return result;
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
