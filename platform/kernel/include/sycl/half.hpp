#pragma once
// sycl::half: IEEE binary16 storage with exactly rounded arithmetic. Kernel-visible.
#include <cstdint>

#include <plexa/binary16.hpp>

namespace sycl {
inline namespace _V1 {

class half {
 public:
  half() = default;
  /// Rounds to nearest, ties to even.
  half(float value) : bits_(ext::plexa::binary16::from_float(value)) {}
  /// Exact.
  operator float() const { return ext::plexa::binary16::to_float(bits_); }

  static half from_bits(uint16_t bits) {
    half h;
    h.bits_ = bits;
    return h;
  }
  uint16_t bits() const { return bits_; }

  half& operator+=(half other) { return *this = *this + other; }
  half& operator-=(half other) { return *this = *this - other; }
  half& operator*=(half other) { return *this = *this * other; }
  half& operator/=(half other) { return *this = *this / other; }
  half operator-() const { return from_bits(static_cast<uint16_t>(bits_ ^ 0x8000u)); }

  // Each the IEEE binary16 result of the one operation, as plexa/binary16.hpp computes it.
  friend half operator+(half a, half b) { return apply(ext::plexa::binary16::plus{}, a, b); }
  friend half operator-(half a, half b) { return apply(ext::plexa::binary16::minus{}, a, b); }
  friend half operator*(half a, half b) { return apply(ext::plexa::binary16::multiplies{}, a, b); }
  friend half operator/(half a, half b) { return apply(ext::plexa::binary16::divides{}, a, b); }

 private:
  template <typename Op>
  static half apply(Op op, half a, half b) {
    return from_bits(ext::plexa::binary16::apply_one(op, a.bits_, b.bits_));
  }

  uint16_t bits_ = 0;
};

static_assert(sizeof(half) == 2, "half is binary16 storage");

}  // namespace _V1
}  // namespace sycl
