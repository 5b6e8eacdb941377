#pragma once
// Transcendental functions of explicit-SIMD kernels.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/plexa/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

namespace detail {

// Eight binary32 lanes as one GCC vector, and the binary64 and integer lanes that go with them.
typedef float exp2_floats __attribute__((vector_size(32)));
typedef double exp2_doubles __attribute__((vector_size(64)));
typedef int32_t exp2_ints __attribute__((vector_size(32)));
typedef int64_t exp2_longs __attribute__((vector_size(64)));

// An exact conversion of one value, or of each lane of a vector.
template <typename To, typename From>
PLEXA_ALWAYS_INLINE To convert_exactly(From x) {
  if constexpr (std::is_arithmetic_v<From>) {
    return static_cast<To>(x);
  } else {
    return __builtin_convertvector(x, To);
  }
}

// 2^x in binary32, from IEEE + - × only, so the result is the same on every machine and build
// (unlike the C library, whose exp2f picks its code path by CPU). x = n + r with n an integer and
// |r| <= 1/2; 2^r = e^t, t = r ln 2, comes from its Taylor series to t^9 in binary64 (truncation
// error below 1e-11 relative), 2^n is exact, and the one rounding to binary32 happens at the end:
// the result is the correctly rounded 2^x except within 1e-3 ulp of a rounding boundary, and
// never more than 1 ulp off.
//
// One definition for one value (F = float, D = double, I = int32_t, L = int64_t) and for eight
// lanes at once (the exp2_* vectors): every lane goes through the very same operations, the
// branches being selects, so both give the same bits. One value's exponential is a long
// dependent chain; eight lanes cost about what one does.
template <typename F, typename D, typename I, typename L>
PLEXA_ALWAYS_INLINE F exp2_of(F x) {
  // Beyond these bounds 2^x is 0 or infinity anyway; clamping keeps n within int range. A NaN is
  // computed as 0 and replaced at the end.
  const F low = F{} - 151.0f;
  const F high = F{} + 129.0f;
  F clamped = x < low ? low : (x > high ? high : x);
  clamped = x == x ? clamped : F{};
  // Adding 1.5 × 2^23 rounds to an integer; exact for |clamped| <= 151.
  const F shifter = F{} + 12582912.0f;
  const F n = (clamped + shifter) - shifter;
  // r × ln 2
  const D t = (convert_exactly<D>(clamped) - convert_exactly<D>(n)) * 0.6931471805599453094;
  // Sum of t^k / k!, k = 0..9, in Estrin's pairing: a short dependency chain, and a fixed order.
  const D t2 = t * t;
  const D t4 = t2 * t2;
  const D t8 = t4 * t4;
  const D p01 = 1.0 + t;
  const D p23 = 1.0 / 2 + t * (1.0 / 6);
  const D p45 = 1.0 / 24 + t * (1.0 / 120);
  const D p67 = 1.0 / 720 + t * (1.0 / 5040);
  const D p89 = 1.0 / 40320 + t * (1.0 / 362880);
  const D series = (p01 + t2 * p23) + t4 * (p45 + t2 * p67) + t8 * p89;
  // 2^n, -151 <= n <= 129, is a normal binary64 number (its bits: n + 1023 above the 52-bit
  // significand), and its product with the series lies far inside binary64's range: exact, so the
  // result is rounded once, to binary32.
  const L powerBits = (convert_exactly<L>(convert_exactly<I>(n)) + 1023) << 52;
  D powerOfTwo;
  std::memcpy(&powerOfTwo, &powerBits, sizeof powerOfTwo);
  const D result = series * powerOfTwo;
  return x == x ? convert_exactly<F>(result) : x + x;
}

PLEXA_ALWAYS_INLINE float exp2_element(float x) {
  return exp2_of<float, double, int32_t, int64_t>(x);
}

PLEXA_ALWAYS_INLINE exp2_floats exp2_lanes(exp2_floats x) {
  return exp2_of<exp2_floats, exp2_doubles, exp2_ints, exp2_longs>(x);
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
