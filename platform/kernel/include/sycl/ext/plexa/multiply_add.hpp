#pragma once
// Multiply-add chains over binary16 register vectors: sums[lane] = sums[lane] + a[lane] × b over
// many steps, each product and each sum rounded to binary16 once. The result is what
// `sums = sums + a * b` on simd<half, 16> gives, bit for bit; a chain only keeps its values in the
// form the CPU computes on between steps (see plexa/binary16.hpp), which matters where the CPU
// has no binary16 arithmetic.
#include <sycl/ext/plexa/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// 16 running sums of a chain, in registers.
using half_sums16 = binary16::sums16;
/// 16 binary16 factors, widened once for the products of several steps.
using half_lanes16 = binary16::lanes16;
/// Count binary16 values as single factors, each for the products with all 16 lanes of a step;
/// loaded once for several steps. Refers to its vector where the CPU computes binary16 itself:
/// it must not outlive it.
template <int Count>
using half_scalars = binary16::scalars<Count>;

/// A chain's sums from elements offset .. offset + 15 of a binary16 vector.
template <int N>
PLEXA_ALWAYS_INLINE half_sums16 load_sums(const simd<half, N>& v, int offset) {
  detail::check_region(offset, 16, 1, N);
  return binary16::load_sums16(detail::bits_of(v.data() + offset));
}

/// Stores a chain's sums as elements offset .. offset + 15 of a binary16 vector.
template <int N>
PLEXA_ALWAYS_INLINE void store_sums(simd<half, N>& v, int offset, const half_sums16& sums) {
  detail::check_region(offset, 16, 1, N);
  binary16::store_sums16(detail::bits_of(v.data() + offset), sums);
}

/// Elements offset .. offset + 15 of a binary16 vector as 16 factors.
template <int N>
PLEXA_ALWAYS_INLINE half_lanes16 load_lanes(const simd<half, N>& v, int offset) {
  detail::check_region(offset, 16, 1, N);
  return binary16::load_lanes16(detail::bits_of(v.data() + offset));
}

/// Loads elements offset .. offset + Count - 1 of a binary16 vector as single factors.
template <int Count, int N>
PLEXA_ALWAYS_INLINE void load_scalars(const simd<half, N>& v, int offset,
                                      half_scalars<Count>& scalars) {
  detail::check_region(offset, Count, 1, N);
  scalars.load(detail::bits_of(v.data() + offset));
}

using binary16::multiply_add;

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
