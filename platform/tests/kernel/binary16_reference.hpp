#pragma once
// An independent binary16 oracle for the tests: values from the definition of the format, and
// rounding by comparing the exact result with the midpoints between neighbouring binary16 values.
// It shares no code and no bit manipulation with plexa/binary16.hpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace reference {

/// The value of binary16 bits: (-1)^s × m × 2^(e−25) for normals, m × 2^−24 for subnormals.
inline double value_of(uint16_t h) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  double magnitude;
  if (exponent == 31) {
    magnitude = mantissa ? NAN : INFINITY;
  } else if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else {
    magnitude = std::ldexp(1024 + mantissa, exponent - 25);
  }
  return (h & 0x8000) ? -magnitude : magnitude;
}

inline bool is_nan(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }
inline uint16_t quieted(uint16_t h) { return static_cast<uint16_t>(h | 0x0200); }

/// Non-negative binary16 values in increasing order; index = bits. Index 0x7C00 is infinity,
/// placed where the format's next value 65536 would be, so that overflow rounds like any value.
inline const std::vector<double>& magnitudes() {
  static const std::vector<double> table = [] {
    std::vector<double> values(0x7C01);
    for (int i = 0; i < 0x7C00; ++i) values[i] = value_of(static_cast<uint16_t>(i));
    values[0x7C00] = 65536.0;
    return values;
  }();
  return table;
}

/// Bits of the binary16 nearest to a non-negative exact value x, ties to the even bit pattern.
/// `approx` is any double close to x; `compare(m)` returns the sign of x − m exactly.
template <typename Compare>
uint16_t round_magnitude(double approx, Compare compare) {
  const std::vector<double>& v = magnitudes();
  int i = static_cast<int>(std::upper_bound(v.begin(), v.end(), approx) - v.begin()) - 1;
  i = std::clamp(i, 0, 0x7C00);
  // Midpoints are exact in binary64: they have at most 12 significant bits.
  auto midpoint = [&](int k) { return (v[k] + v[k + 1]) / 2; };
  while (i < 0x7C00) {
    const int c = compare(midpoint(i));
    if (c > 0 || (c == 0 && (i + 1) % 2 == 0)) {
      ++i;
    } else {
      break;
    }
  }
  while (i > 0) {
    const int c = compare(midpoint(i - 1));
    if (c < 0 || (c == 0 && i % 2 == 1)) {
      --i;
    } else {
      break;
    }
  }
  return static_cast<uint16_t>(i);
}

inline int sign_of(double d) { return (d > 0) - (d < 0); }

/// binary32 → binary16, round to nearest even. NaNs follow the hardware converter: quiet, with
/// the top 10 payload bits.
inline uint16_t narrow(float f) {
  const double x = f;
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  if (std::isnan(x)) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return static_cast<uint16_t>(sign | 0x7E00 | ((bits >> 13) & 0x3FF));
  }
  if (std::isinf(x)) return sign | 0x7C00;
  const double m = std::fabs(x);
  return sign | round_magnitude(m, [m](double mid) { return sign_of(m - mid); });
}

/// binary16 → binary32 bits, exact; a NaN becomes quiet and keeps its payload.
inline uint32_t widen_bits(uint16_t h) {
  if (is_nan(h)) {
    return (uint32_t(h & 0x8000) << 16) | 0x7FC00000u | (uint32_t(h & 0x3FF) << 13);
  }
  const float f = static_cast<float>(value_of(h));
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

enum class op { add, sub, mul, div };

inline const char* name_of(op o) {
  switch (o) {
    case op::add: return "add";
    case op::sub: return "sub";
    case op::mul: return "mul";
    case op::div: return "div";
  }
  return "?";
}

/// The IEEE binary16 result of `a o b`. Any NaN result is given as 0x7E00: IEEE leaves its
/// payload open, so callers compare NaN-ness (and, with NaN operands, the payload they carry).
inline uint16_t apply(op o, uint16_t a, uint16_t b) {
  const double x = value_of(a);
  const double y = value_of(b);
  double approx = 0;
  switch (o) {
    // Sums, differences and products of binary16 values are exact in binary64.
    case op::add: approx = x + y; break;
    case op::sub: approx = x - y; break;
    case op::mul: approx = x * y; break;
    case op::div: approx = x / y; break;
  }
  if (std::isnan(approx)) return 0x7E00;
  const uint16_t sign = std::signbit(approx) ? 0x8000 : 0;
  if (std::isinf(approx)) return sign | 0x7C00;
  const double magnitude = std::fabs(approx);
  if (o != op::div) {
    return sign | round_magnitude(magnitude, [=](double mid) { return sign_of(magnitude - mid); });
  }
  // |x / y| against a midpoint m: compare |x| with m × |y|, a product that is exact in binary64.
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  return sign | round_magnitude(magnitude, [=](double mid) { return sign_of(ax - mid * ay); });
}

}  // namespace reference
