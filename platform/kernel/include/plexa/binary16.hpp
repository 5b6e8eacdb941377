#pragma once
// The one place that decides how a binary16 operation is rounded.
//
// Every binary16 operation is computed in binary32 and rounded once to binary16 with
// round-to-nearest-even. For + - × ÷ this equals the IEEE binary16 result of the single
// operation: binary32 carries 24 bits, at least 2×11+2, so the double rounding is innocuous.
// Subnormals, overflow to infinity and NaN follow from the conversions.
#include <cstdint>
#include <cstring>

namespace plexa::binary16 {

/// Exact widening of binary16 bits to binary32 (portable path).
inline float to_float_portable(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {
    // Infinity or NaN; a NaN keeps its payload and becomes quiet, as the hardware converter does.
    bits = sign | 0x7F800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal binary16: normalise into binary32.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

/// Binary32 to binary16 bits, round to nearest, ties to even (portable path).
inline uint16_t from_float_portable(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude >= 0x7F800000u) {
    if (magnitude == 0x7F800000u) return sign | 0x7C00u;
    // NaN: keep the top payload bits and make it quiet.
    return static_cast<uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
  }
  if (magnitude >= 0x477FF000u) return sign | 0x7C00u;  // rounds to beyond 65504
  if (magnitude < 0x38800000u) {
    // Result is subnormal or zero: shift the full significand into place and round.
    if (magnitude < 0x33000000u) return sign;  // below half the smallest subnormal
    const uint32_t exponent = magnitude >> 23;
    const uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;
    const uint32_t shift = 126 - exponent;  // 14..24
    uint32_t result = significand >> shift;
    const uint32_t remainder = significand & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
  }
  // Normal range: rebias and round the 13 dropped bits; a carry may step into the exponent.
  uint32_t result = (magnitude - 0x38000000u) >> 13;
  const uint32_t remainder = magnitude & 0x1FFFu;
  if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
  return static_cast<uint16_t>(sign | result);
}

inline float to_float(uint16_t h) { return to_float_portable(h); }
inline uint16_t from_float(float f) { return from_float_portable(f); }

// Element-wise operations on runs of binary16 bits. Each result element is the IEEE binary16
// result of that one operation. `out` may alias an input.
inline void add(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = from_float(to_float(a[i]) + to_float(b[i]));
}
inline void sub(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = from_float(to_float(a[i]) - to_float(b[i]));
}
inline void mul(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = from_float(to_float(a[i]) * to_float(b[i]));
}
inline void div(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = from_float(to_float(a[i]) / to_float(b[i]));
}
inline void widen(const uint16_t* a, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = to_float(a[i]);
}
inline void narrow(const float* a, uint16_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = from_float(a[i]);
}

}  // namespace plexa::binary16
