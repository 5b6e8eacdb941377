#pragma once
// The one place that decides how a binary16 operation is rounded.
//
// Every binary16 operation gives the result of computing it in binary32 and rounding once to
// binary16 with round-to-nearest-even. For + - × ÷ this equals the IEEE binary16 result of the
// single operation: binary32 carries 24 bits, at least 2×11+2, so the double rounding is
// innocuous. Subnormals, overflow to infinity and NaN follow from the conversions.
//
// The paths give bit-identical results: binary16 arithmetic instructions (AVX512-FP16, 8 to 32
// lanes), the hardware converters around binary32 arithmetic (F16C, 8 lanes; AVX-512, 16 lanes),
// and portable C++ elsewhere or when PLEXA_PORTABLE_BINARY16 is defined. Every path quietens a
// NaN operand and keeps its top payload bits, as the hardware does, so the choice of path never
// shows in a result.
#include <cstdint>
#include <cstring>

#if defined(__F16C__) && !defined(PLEXA_PORTABLE_BINARY16)
#include <immintrin.h>
#define PLEXA_BINARY16_F16C 1
#if defined(__AVX512F__)
#define PLEXA_BINARY16_AVX512 1
#if defined(__AVX512FP16__) && defined(__AVX512VL__)
// The CPU computes binary16 + - × ÷ itself, each correctly rounded to nearest even: the same
// results as binary32 rounded once, with a quarter of the latency on a serial sum.
#define PLEXA_BINARY16_NATIVE 1
#endif
#endif
#endif

// The hot kernel statements are a few vector instructions each; an out-of-line call would cost
// more than the arithmetic, so the small helpers here are always inlined.
#ifndef PLEXA_ALWAYS_INLINE
#define PLEXA_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace sycl {
inline namespace _V1 {
namespace ext::plexa::binary16 {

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

/// Exact widening of binary16 bits to binary32.
PLEXA_ALWAYS_INLINE float to_float(uint16_t h) {
#if PLEXA_BINARY16_F16C
  return _cvtsh_ss(h);
#else
  return to_float_portable(h);
#endif
}

/// Binary32 to binary16 bits, round to nearest, ties to even.
PLEXA_ALWAYS_INLINE uint16_t from_float(float f) {
#if PLEXA_BINARY16_F16C
  // A constant (a kernel's half(0.0f)) folds through the portable path to its bits, so the
  // compiler sees a constant too: it rematerialises it where needed instead of keeping a converted
  // value live across every barrier, spilled to the work-item's stack.
  if (__builtin_constant_p(f)) return from_float_portable(f);
  // An explicit rounding mode, so that a changed MXCSR cannot alter the result.
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
#else
  return from_float_portable(f);
#endif
}

/// The four operations, as functors that apply alike to one binary32 value and to a register of
/// binary32 or binary16 lanes (GCC's vector extensions give the intrinsic types their operators;
/// on binary16 lanes they are the native, correctly rounded binary16 instructions).
struct plus {
  template <typename F>
  PLEXA_ALWAYS_INLINE F operator()(F a, F b) const { return a + b; }
};
struct minus {
  template <typename F>
  PLEXA_ALWAYS_INLINE F operator()(F a, F b) const { return a - b; }
};
struct multiplies {
  template <typename F>
  PLEXA_ALWAYS_INLINE F operator()(F a, F b) const { return a * b; }
};
struct divides {
  template <typename F>
  PLEXA_ALWAYS_INLINE F operator()(F a, F b) const { return a / b; }
};

namespace detail {

// Operand sources of a lane loop: a run of binary16 elements, or one value for all lanes.
struct run {
  const uint16_t* p;
#if PLEXA_BINARY16_NATIVE
  PLEXA_ALWAYS_INLINE __m512h halves32(int i) const {
    return _mm512_castsi512_ph(_mm512_loadu_si512(p + i));
  }
  PLEXA_ALWAYS_INLINE __m256h halves16(int i) const {
    return _mm256_castsi256_ph(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  }
  PLEXA_ALWAYS_INLINE __m128h halves8(int i) const {
    return _mm_castsi128_ph(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  // Fewer than 8 elements go into the low lanes of a register whose other lanes are zero.
  PLEXA_ALWAYS_INLINE __m128h halves4(int i) const {
    return _mm_castsi128_ph(_mm_loadu_si64(p + i));
  }
  PLEXA_ALWAYS_INLINE __m128h halves2(int i) const {
    return _mm_castsi128_ph(_mm_loadu_si32(p + i));
  }
  PLEXA_ALWAYS_INLINE __m128h halves1(int i) const {
    return _mm_castsi128_ph(_mm_loadu_si16(p + i));
  }
#endif
#if PLEXA_BINARY16_AVX512
  PLEXA_ALWAYS_INLINE __m512 lanes16(int i) const {
    // The zero-masked forms with a full mask are the plain instructions; GCC 12's plain
    // intrinsics trip -Wmaybe-uninitialized at every use.
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  }
#endif
#if PLEXA_BINARY16_F16C
  PLEXA_ALWAYS_INLINE __m256 lanes8(int i) const {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
#endif
  PLEXA_ALWAYS_INLINE float lane(int i) const { return to_float(p[i]); }
};

struct splat {
  uint16_t bits;
  float value;
#if PLEXA_BINARY16_NATIVE
  PLEXA_ALWAYS_INLINE __m512h halves32(int) const {
    return _mm512_castsi512_ph(_mm512_set1_epi16(static_cast<short>(bits)));
  }
  PLEXA_ALWAYS_INLINE __m256h halves16(int) const {
    return _mm256_castsi256_ph(_mm256_set1_epi16(static_cast<short>(bits)));
  }
  PLEXA_ALWAYS_INLINE __m128h halves8(int) const {
    return _mm_castsi128_ph(_mm_set1_epi16(static_cast<short>(bits)));
  }
  PLEXA_ALWAYS_INLINE __m128h halves4(int i) const { return halves8(i); }
  PLEXA_ALWAYS_INLINE __m128h halves2(int i) const { return halves8(i); }
  PLEXA_ALWAYS_INLINE __m128h halves1(int i) const { return halves8(i); }
#endif
#if PLEXA_BINARY16_AVX512
  PLEXA_ALWAYS_INLINE __m512 lanes16(int) const { return _mm512_set1_ps(value); }
#endif
#if PLEXA_BINARY16_F16C
  PLEXA_ALWAYS_INLINE __m256 lanes8(int) const { return _mm256_set1_ps(value); }
#endif
  PLEXA_ALWAYS_INLINE float lane(int) const { return value; }
};

// One block of lanes at position i: out[i..] = round(op(a[i..], b[i..])). Every lane of every
// width gives the IEEE binary16 result of its one operation, so the split never shows.
#if PLEXA_BINARY16_NATIVE
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void native32(Op op, A a, B b, uint16_t* out, int i) {
  _mm512_storeu_si512(out + i, _mm512_castph_si512(op(a.halves32(i), b.halves32(i))));
}
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void native16(Op op, A a, B b, uint16_t* out, int i) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                      _mm256_castph_si256(op(a.halves16(i), b.halves16(i))));
}
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void native8(Op op, A a, B b, uint16_t* out, int i) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_castph_si128(op(a.halves8(i), b.halves8(i))));
}
// Short tails and single elements: the same instruction on a partly filled register, of which
// only the filled lanes are stored. What the empty lanes compute (0/0 is NaN) is never seen.
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void native4(Op op, A a, B b, uint16_t* out, int i) {
  _mm_storeu_si64(out + i, _mm_castph_si128(op(a.halves4(i), b.halves4(i))));
}
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void native2(Op op, A a, B b, uint16_t* out, int i) {
  _mm_storeu_si32(out + i, _mm_castph_si128(op(a.halves2(i), b.halves2(i))));
}
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void native1(Op op, A a, B b, uint16_t* out, int i) {
  _mm_storeu_si16(out + i, _mm_castph_si128(op(a.halves1(i), b.halves1(i))));
}
#endif
#if PLEXA_BINARY16_AVX512
PLEXA_ALWAYS_INLINE void store16(uint16_t* out, __m512 lanes) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm512_maskz_cvtps_ph(0xFFFF, lanes, _MM_FROUND_TO_NEAREST_INT));
}
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void widening16(Op op, A a, B b, uint16_t* out, int i) {
  store16(out + i, op(a.lanes16(i), b.lanes16(i)));
}
#endif
#if PLEXA_BINARY16_F16C
PLEXA_ALWAYS_INLINE void store8(uint16_t* out, __m256 lanes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_cvtps_ph(lanes, _MM_FROUND_TO_NEAREST_INT));
}
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void widening8(Op op, A a, B b, uint16_t* out, int i) {
  store8(out + i, op(a.lanes8(i), b.lanes8(i)));
}
#endif
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void single(Op op, A a, B b, uint16_t* out, int i) {
  out[i] = from_float(op(a.lane(i), b.lane(i)));
}

// Lanes 0..n-1, a run length known only at run time: the widest blocks first.
template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void apply_lanes(Op op, A a, B b, uint16_t* out, int n) {
  int i = 0;
#if PLEXA_BINARY16_NATIVE
  for (; i + 32 <= n; i += 32) native32(op, a, b, out, i);
  for (; i + 16 <= n; i += 16) native16(op, a, b, out, i);
  for (; i + 8 <= n; i += 8) native8(op, a, b, out, i);
  if (i + 4 <= n) {
    native4(op, a, b, out, i);
    i += 4;
  }
  if (i + 2 <= n) {
    native2(op, a, b, out, i);
    i += 2;
  }
  if (i < n) native1(op, a, b, out, i);
#else
#if PLEXA_BINARY16_AVX512
  for (; i + 16 <= n; i += 16) widening16(op, a, b, out, i);
#endif
#if PLEXA_BINARY16_F16C
  for (; i + 8 <= n; i += 8) widening8(op, a, b, out, i);
#endif
  for (; i < n; ++i) single(op, a, b, out, i);
#endif
}

// Lanes Begin..N-1 of a register vector: the same blocks at constant positions, so a vector of
// any length compiles to straight-line code with no dead block for the optimiser to trip on.
template <int N, int Begin, typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE void apply_lanes_from(Op op, A a, B b, uint16_t* out) {
  constexpr int rest = N - Begin;
  if constexpr (rest <= 0) {
    return;
  }
#if PLEXA_BINARY16_NATIVE
  else if constexpr (rest >= 32) {
    native32(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 32>(op, a, b, out);
  } else if constexpr (rest >= 16) {
    native16(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 16>(op, a, b, out);
  } else if constexpr (rest >= 8) {
    native8(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 8>(op, a, b, out);
  } else if constexpr (rest >= 4) {
    native4(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 4>(op, a, b, out);
  } else if constexpr (rest >= 2) {
    native2(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 2>(op, a, b, out);
  } else {
    native1(op, a, b, out, Begin);
  }
#else
#if PLEXA_BINARY16_AVX512
  else if constexpr (rest >= 16) {
    widening16(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 16>(op, a, b, out);
  }
#endif
#if PLEXA_BINARY16_F16C
  else if constexpr (rest >= 8) {
    widening8(op, a, b, out, Begin);
    apply_lanes_from<N, Begin + 8>(op, a, b, out);
  }
#endif
  else {
    for (int i = Begin; i < N; ++i) single(op, a, b, out, i);
  }
#endif
}

}  // namespace detail

/// out[i] = a[i] op b[i] for i < n, each the IEEE binary16 result of that one operation. `out`
/// may be `a` or `b`, but must not overlap them otherwise.
template <typename Op>
PLEXA_ALWAYS_INLINE void apply(Op op, const uint16_t* a, const uint16_t* b, uint16_t* out, int n) {
  detail::apply_lanes(op, detail::run{a}, detail::run{b}, out, n);
}
/// out[i] = a[i] op b: the scalar `b` is broadcast to every lane.
template <typename Op>
PLEXA_ALWAYS_INLINE void apply(Op op, const uint16_t* a, uint16_t b, uint16_t* out, int n) {
  detail::apply_lanes(op, detail::run{a}, detail::splat{b, to_float(b)}, out, n);
}
/// out[i] = a op b[i]: the scalar `a` is broadcast to every lane.
template <typename Op>
PLEXA_ALWAYS_INLINE void apply(Op op, uint16_t a, const uint16_t* b, uint16_t* out, int n) {
  detail::apply_lanes(op, detail::splat{a, to_float(a)}, detail::run{b}, out, n);
}

/// The same three forms for a length N fixed at compile time (register vectors).
template <int N, typename Op>
PLEXA_ALWAYS_INLINE void apply(Op op, const uint16_t* a, const uint16_t* b, uint16_t* out) {
  detail::apply_lanes_from<N, 0>(op, detail::run{a}, detail::run{b}, out);
}
template <int N, typename Op>
PLEXA_ALWAYS_INLINE void apply(Op op, const uint16_t* a, uint16_t b, uint16_t* out) {
  detail::apply_lanes_from<N, 0>(op, detail::run{a}, detail::splat{b, to_float(b)}, out);
}
template <int N, typename Op>
PLEXA_ALWAYS_INLINE void apply(Op op, uint16_t a, const uint16_t* b, uint16_t* out) {
  detail::apply_lanes_from<N, 0>(op, detail::splat{a, to_float(a)}, detail::run{b}, out);
}

/// One binary16 operation on two values given as bits: the IEEE binary16 result.
template <typename Op>
PLEXA_ALWAYS_INLINE uint16_t apply_one(Op op, uint16_t a, uint16_t b) {
  uint16_t out;
  detail::apply_lanes_from<1, 0>(op, detail::run{&a}, detail::run{&b}, &out);
  return out;
}

// Element-wise operations on runs of binary16 bits. Each result element is the IEEE binary16
// result of that one operation. `out` may alias an input.
inline void add(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) { apply(plus{}, a, b, out, n); }
inline void sub(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) { apply(minus{}, a, b, out, n); }
inline void mul(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) { apply(multiplies{}, a, b, out, n); }
inline void div(const uint16_t* a, const uint16_t* b, uint16_t* out, int n) { apply(divides{}, a, b, out, n); }

/// Exact widening of n binary16 elements.
PLEXA_ALWAYS_INLINE void widen(const uint16_t* a, float* out, int n) {
  int i = 0;
#if PLEXA_BINARY16_AVX512
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, detail::run{a}.lanes16(i));
#endif
#if PLEXA_BINARY16_F16C
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, detail::run{a}.lanes8(i));
#endif
  for (; i < n; ++i) out[i] = to_float(a[i]);
}

/// Narrowing of n binary32 elements, each rounded to nearest, ties to even.
PLEXA_ALWAYS_INLINE void narrow(const float* a, uint16_t* out, int n) {
  int i = 0;
#if PLEXA_BINARY16_AVX512
  for (; i + 16 <= n; i += 16) detail::store16(out + i, _mm512_loadu_ps(a + i));
#endif
#if PLEXA_BINARY16_F16C
  for (; i + 8 <= n; i += 8) detail::store8(out + i, _mm256_loadu_ps(a + i));
#endif
  for (; i < n; ++i) out[i] = from_float(a[i]);
}

namespace detail {

// Register vectors compute binary32 eight lanes at a time (256-bit registers), so their widening
// and narrowing go eight at a time too: a 512-bit store read back as two 256-bit halves, or two
// halves read as one, cannot be forwarded from the store buffer and stalls the load.
template <int N, int Begin>
PLEXA_ALWAYS_INLINE void widen_from(const uint16_t* a, float* out) {
  constexpr int rest = N - Begin;
  if constexpr (rest <= 0) {
    return;
  }
#if PLEXA_BINARY16_F16C
  else if constexpr (rest >= 8) {
    _mm256_storeu_ps(out + Begin, run{a}.lanes8(Begin));
    widen_from<N, Begin + 8>(a, out);
  }
#endif
  else {
    for (int i = Begin; i < N; ++i) out[i] = to_float(a[i]);
  }
}

template <int N, int Begin>
PLEXA_ALWAYS_INLINE void narrow_from(const float* a, uint16_t* out) {
  constexpr int rest = N - Begin;
  if constexpr (rest <= 0) {
    return;
  }
#if PLEXA_BINARY16_F16C
  else if constexpr (rest >= 8) {
    store8(out + Begin, _mm256_loadu_ps(a + Begin));
    narrow_from<N, Begin + 8>(a, out);
  }
#endif
  else {
    for (int i = Begin; i < N; ++i) out[i] = from_float(a[i]);
  }
}

}  // namespace detail

/// Widening and narrowing of N elements, N fixed at compile time (register vectors).
template <int N>
PLEXA_ALWAYS_INLINE void widen(const uint16_t* a, float* out) {
  detail::widen_from<N, 0>(a, out);
}
template <int N>
PLEXA_ALWAYS_INLINE void narrow(const float* a, uint16_t* out) {
  detail::narrow_from<N, 0>(a, out);
}

// ---------------------------------------------------------------------------------------------
// Multiply-add chains: sum = sum + a × b over many steps, 16 lanes at a time, the product and the
// sum of every step each rounded to binary16 once, as the operations above round them. A chain
// keeps its values in the form the CPU's arithmetic takes between steps, so that it widens and
// narrows them once per chain instead of once per operation.
//
// With binary16 arithmetic the values stay binary16 and a step is a multiply and an add. Without
// it, a step's dependent chain (sum to sum) is what bounds a kernel, and the conversion pair
// around every binary32 add is most of it. There (with FMA and AVX-512, or AVX2 in two registers
// of 8 lanes), sums are kept widened to binary32 and scaled by 2^112, and a step is:
// - the product a × b in binary32, which is exact (11 + 11 significant bits; at least 2^-48, at
//   most 2^32), rounded to binary16 by the conversion pair. This is the one rounding that must
//   know binary16's subnormals, as a product may be one; it lies off the sum's chain.
// - the sum: product × 2^112 + sum in one fused multiply-add (the scaling is exact, so its one
//   rounding is binary32's rounding of the sum), then rounded to 11 significant bits with integer
//   operations on its bits: add 0xFFF plus the lowest kept bit, clear the 13 bits below it.
// The integer rounding is exact for such a sum: a sum of two binary16 values below 2^-14 in
//   magnitude is a multiple of 2^-24, exact in binary32 and already binary16 (its 13 low bits are
//   zero); the scaling puts binary16's largest binade at binary32's, so a sum that rounds beyond
//   65504 either overflowed in the multiply-add or carries into the infinity exponent now; NaN
//   and infinity have zero low bits; the sign of a zero sum is kept. Narrowing scales back, exactly.

namespace detail {

#if PLEXA_BINARY16_AVX512 && !PLEXA_BINARY16_NATIVE && defined(__FMA__)
#define PLEXA_BINARY16_WIDE_CHAINS 1
// 16 binary32 lanes in one register.
using wide16 = __m512;
PLEXA_ALWAYS_INLINE wide16 wide_widen(const uint16_t* bits) { return run{bits}.lanes16(0); }
PLEXA_ALWAYS_INLINE void wide_narrow(uint16_t* bits, wide16 v) { store16(bits, v); }
PLEXA_ALWAYS_INLINE wide16 wide_mul(wide16 a, wide16 b) { return _mm512_mul_ps(a, b); }
PLEXA_ALWAYS_INLINE wide16 wide_mul(wide16 a, float b) { return _mm512_mul_ps(a, _mm512_set1_ps(b)); }
PLEXA_ALWAYS_INLINE wide16 wide_round(wide16 v) {
  return _mm512_maskz_cvtph_ps(0xFFFF, _mm512_maskz_cvtps_ph(0xFFFF, v, _MM_FROUND_TO_NEAREST_INT));
}
PLEXA_ALWAYS_INLINE wide16 wide_scaled_add(wide16 product, float scale, wide16 sum) {
  return _mm512_fmadd_ps(product, _mm512_set1_ps(scale), sum);
}
// Adds 0xFFF, and 1 more where the lowest kept bit is set, then clears the 13 bits below it: a
// test into a mask rather than a shift, as Intel cores run vector shifts on one port only, the
// port the conversions also use.
PLEXA_ALWAYS_INLINE wide16 wide_round_sum(wide16 v) {
  const __m512i bits = _mm512_castps_si512(v);
  const __mmask16 odd = _mm512_test_epi32_mask(bits, _mm512_set1_epi32(0x2000));
  const __m512i below_half = _mm512_add_epi32(bits, _mm512_set1_epi32(0xFFF));
  const __m512i up = _mm512_mask_add_epi32(below_half, odd, below_half, _mm512_set1_epi32(1));
  return _mm512_castsi512_ps(_mm512_and_si512(up, _mm512_set1_epi32(-0x2000)));
}
PLEXA_ALWAYS_INLINE void wide_hold(wide16& v) { asm volatile("" : "+v"(v)); }
#elif PLEXA_BINARY16_F16C && !PLEXA_BINARY16_AVX512 && defined(__AVX2__) && defined(__FMA__)
#define PLEXA_BINARY16_WIDE_CHAINS 1
// 16 binary32 lanes in two registers of 8.
struct wide16 {
  __m256 low, high;
};
PLEXA_ALWAYS_INLINE wide16 wide_widen(const uint16_t* bits) {
  return {run{bits}.lanes8(0), run{bits}.lanes8(8)};
}
PLEXA_ALWAYS_INLINE void wide_narrow(uint16_t* bits, wide16 v) {
  store8(bits, v.low);
  store8(bits + 8, v.high);
}
PLEXA_ALWAYS_INLINE wide16 wide_mul(wide16 a, wide16 b) {
  return {_mm256_mul_ps(a.low, b.low), _mm256_mul_ps(a.high, b.high)};
}
PLEXA_ALWAYS_INLINE wide16 wide_mul(wide16 a, float b) {
  const __m256 broadcast = _mm256_set1_ps(b);
  return {_mm256_mul_ps(a.low, broadcast), _mm256_mul_ps(a.high, broadcast)};
}
PLEXA_ALWAYS_INLINE __m256 round8(__m256 v) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}
PLEXA_ALWAYS_INLINE wide16 wide_round(wide16 v) { return {round8(v.low), round8(v.high)}; }
PLEXA_ALWAYS_INLINE wide16 wide_scaled_add(wide16 product, float scale, wide16 sum) {
  const __m256 factor = _mm256_set1_ps(scale);
  return {_mm256_fmadd_ps(product.low, factor, sum.low),
          _mm256_fmadd_ps(product.high, factor, sum.high)};
}
// Adds 0xFFF plus the lowest kept bit, then clears the 13 bits below it.
PLEXA_ALWAYS_INLINE __m256 round_sum8(__m256 v) {
  typedef uint32_t bits8 __attribute__((vector_size(32)));
  const bits8 bits = reinterpret_cast<bits8>(v);
  return reinterpret_cast<__m256>((bits + 0xFFFu + ((bits >> 13) & 1u)) & ~0x1FFFu);
}
PLEXA_ALWAYS_INLINE wide16 wide_round_sum(wide16 v) { return {round_sum8(v.low), round_sum8(v.high)}; }
PLEXA_ALWAYS_INLINE void wide_hold(wide16& v) { asm volatile("" : "+x"(v.low), "+x"(v.high)); }
#endif

}  // namespace detail

#if PLEXA_BINARY16_NATIVE
/// 16 running sums of a chain.
struct sums16 {
  __m256h lanes;
};
/// 16 binary16 factors, widened once for the products of several steps.
struct lanes16 {
  __m256h lanes;
};
#elif PLEXA_BINARY16_WIDE_CHAINS
struct sums16 {
  detail::wide16 lanes;
};
struct lanes16 {
  detail::wide16 lanes;
};
#else
// Without the vector instructions a chain is the operations above, step by step.
struct sums16 {
  uint16_t bits[16];
};
struct lanes16 {
  uint16_t bits[16];
};
#endif

/// The sums of a chain from 16 binary16 values (bits), exactly.
PLEXA_ALWAYS_INLINE sums16 load_sums16(const uint16_t* bits) {
#if PLEXA_BINARY16_NATIVE
  return {_mm256_castsi256_ph(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits)))};
#elif PLEXA_BINARY16_WIDE_CHAINS
  return {detail::wide_mul(detail::wide_widen(bits), 0x1p112f)};
#else
  sums16 sums;
  std::memcpy(sums.bits, bits, sizeof sums.bits);
  return sums;
#endif
}

/// The 16 binary16 values (bits) of a chain's sums, exactly.
PLEXA_ALWAYS_INLINE void store_sums16(uint16_t* bits, const sums16& sums) {
#if PLEXA_BINARY16_NATIVE
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits), _mm256_castph_si256(sums.lanes));
#elif PLEXA_BINARY16_WIDE_CHAINS
  detail::wide_narrow(bits, detail::wide_mul(sums.lanes, 0x1p-112f));
#else
  std::memcpy(bits, sums.bits, sizeof sums.bits);
#endif
}

/// 16 factors from binary16 values (bits), exactly.
PLEXA_ALWAYS_INLINE lanes16 load_lanes16(const uint16_t* bits) {
#if PLEXA_BINARY16_NATIVE
  return {_mm256_castsi256_ph(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits)))};
#elif PLEXA_BINARY16_WIDE_CHAINS
  return {detail::wide_widen(bits)};
#else
  lanes16 factors;
  std::memcpy(factors.bits, bits, sizeof factors.bits);
  return factors;
#endif
}

/// Count binary16 values (bits) as single factors, each for the products with all 16 lanes of a
/// step: widened once where chains are widened, else read in place (then the bits must outlive
/// them). Unset until loaded.
template <int Count>
struct scalars {
#if PLEXA_BINARY16_WIDE_CHAINS
  float values[Count];
  PLEXA_ALWAYS_INLINE void load(const uint16_t* bits) { widen(bits, values, Count); }
  PLEXA_ALWAYS_INLINE float operator[](int i) const { return values[i]; }
#else
  const uint16_t* bits;
  PLEXA_ALWAYS_INLINE void load(const uint16_t* first) { bits = first; }
  PLEXA_ALWAYS_INLINE uint16_t operator[](int i) const { return bits[i]; }
#endif
};

namespace detail {

#if PLEXA_BINARY16_WIDE_CHAINS
// round(product) × 2^112 + sum, rounded as described above.
PLEXA_ALWAYS_INLINE wide16 add_product(wide16 sum, wide16 product) {
  return wide_round_sum(wide_scaled_add(wide_round(product), 0x1p112f, sum));
}
#endif

}  // namespace detail

/// sum + a × b for each lane, the product and the sum each rounded to binary16 once. `b` is an
/// element of scalars<Count>.
#if PLEXA_BINARY16_WIDE_CHAINS
PLEXA_ALWAYS_INLINE sums16 multiply_add(const sums16& sum, const lanes16& a, float b) {
#else
PLEXA_ALWAYS_INLINE sums16 multiply_add(const sums16& sum, const lanes16& a, uint16_t b) {
#endif
#if PLEXA_BINARY16_NATIVE
  return {sum.lanes + a.lanes * _mm256_castsi256_ph(_mm256_set1_epi16(static_cast<short>(b)))};
#elif PLEXA_BINARY16_WIDE_CHAINS
  return {detail::add_product(sum.lanes, detail::wide_mul(a.lanes, b))};
#else
  sums16 out;
  uint16_t product[16];
  apply<16>(multiplies{}, a.bits, b, product);
  apply<16>(plus{}, sum.bits, product, out.bits);
  return out;
#endif
}

/// sum + a × b lane by lane, the product and the sum each rounded to binary16 once.
PLEXA_ALWAYS_INLINE sums16 multiply_add(const sums16& sum, const lanes16& a, const lanes16& b) {
#if PLEXA_BINARY16_NATIVE
  return {sum.lanes + a.lanes * b.lanes};
#elif PLEXA_BINARY16_WIDE_CHAINS
  return {detail::add_product(sum.lanes, detail::wide_mul(a.lanes, b.lanes))};
#else
  sums16 out;
  uint16_t product[16];
  apply<16>(multiplies{}, a.bits, b.bits, product);
  apply<16>(plus{}, sum.bits, product, out.bits);
  return out;
#endif
}

/// Holds a chain's sums in registers at this point: no instruction, no change of value. See
/// keep_in_step (group_loops.hpp).
PLEXA_ALWAYS_INLINE void hold(sums16& sums) {
#if PLEXA_BINARY16_NATIVE
  asm volatile("" : "+v"(sums.lanes));
#elif PLEXA_BINARY16_WIDE_CHAINS
  detail::wide_hold(sums.lanes);
#else
  (void)sums;
#endif
}

}  // namespace ext::plexa::binary16
}  // namespace _V1
}  // namespace sycl
