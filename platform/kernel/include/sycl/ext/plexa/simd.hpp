#pragma once
// Register vectors of explicit-SIMD kernels: simd<T, N> and its regions.
//
// A simd<T, N> is one work-item's register block of N elements. Arithmetic is element-wise and
// never fused or reordered: a binary16 operation gives the IEEE binary16 result of that single
// operation (see plexa/binary16.hpp), a binary32 operation the plain IEEE result.
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include <plexa/binary16.hpp>
#include <sycl/half.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

template <typename T, int N>
class simd;
template <typename T, int N, int Size, int Stride>
class simd_view;

namespace detail {

// Binary16 elements are handed to the binary16 layer as raw bits.
using half_bits = uint16_t __attribute__((__may_alias__));

inline const half_bits* bits_of(const half* p) { return reinterpret_cast<const half_bits*>(p); }
inline half_bits* bits_of(half* p) { return reinterpret_cast<half_bits*>(p); }

enum class op { add, sub, mul, div };

template <typename T>
inline void elementwise(op o, const T* a, const T* b, T* out, int n) {
  switch (o) {
    case op::add: for (int i = 0; i < n; ++i) out[i] = a[i] + b[i]; return;
    case op::sub: for (int i = 0; i < n; ++i) out[i] = a[i] - b[i]; return;
    case op::mul: for (int i = 0; i < n; ++i) out[i] = a[i] * b[i]; return;
    case op::div: for (int i = 0; i < n; ++i) out[i] = a[i] / b[i]; return;
  }
}

template <>
inline void elementwise<half>(op o, const half* a, const half* b, half* out, int n) {
  switch (o) {
    case op::add: ::plexa::binary16::add(bits_of(a), bits_of(b), bits_of(out), n); return;
    case op::sub: ::plexa::binary16::sub(bits_of(a), bits_of(b), bits_of(out), n); return;
    case op::mul: ::plexa::binary16::mul(bits_of(a), bits_of(b), bits_of(out), n); return;
    case op::div: ::plexa::binary16::div(bits_of(a), bits_of(b), bits_of(out), n); return;
  }
}

template <typename To, typename From>
inline void convert(const From* in, To* out, int n) {
  if constexpr (std::is_same_v<From, half> && std::is_same_v<To, float>) {
    ::plexa::binary16::widen(bits_of(in), out, n);
  } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, half>) {
    ::plexa::binary16::narrow(in, bits_of(out), n);
  } else {
    for (int i = 0; i < n; ++i) out[i] = static_cast<To>(in[i]);
  }
}

template <typename X>
struct vector_traits {
  static constexpr bool is_vector = false;
};
template <typename T, int N>
struct vector_traits<simd<T, N>> {
  static constexpr bool is_vector = true;
  using element = T;
  static constexpr int length = N;
};
template <typename T, int N, int Size, int Stride>
struct vector_traits<simd_view<T, N, Size, Stride>> {
  static constexpr bool is_vector = true;
  using element = T;
  static constexpr int length = Size;
};

}  // namespace detail

/// N elements of T in one work-item's registers. Value semantics; default-constructed zero.
template <typename T, int N>
class simd {
  static_assert(N > 0, "a register vector holds at least one element");
  static_assert(std::is_same_v<T, half> || std::is_same_v<T, float> || std::is_same_v<T, int32_t> ||
                    std::is_same_v<T, uint32_t>,
                "register vectors hold half, float or 32-bit integers");

 public:
  using element_type = T;
  static constexpr int length = N;

  simd() : data_{} {}
  /// Broadcast.
  simd(T value) {
    for (int i = 0; i < N; ++i) data_[i] = value;
  }
  /// Arithmetic sequence base, base + step, ...
  simd(T base, T step) {
    T value = base;
    for (int i = 0; i < N; ++i, value = value + step) data_[i] = value;
  }
  simd(std::initializer_list<T> values) : data_{} {
    int i = 0;
    for (T value : values) {
      if (i == N) break;
      data_[i++] = value;
    }
  }
  /// Element-wise conversion; binary32 to binary16 rounds to nearest even, the reverse is exact.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  explicit simd(const simd<U, N>& other) {
    detail::convert<T, U>(other.data(), data_, N);
  }
  template <typename U, int M, int Stride, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  explicit simd(const simd_view<U, M, N, Stride>& other) : simd(simd<U, N>(other)) {}

  T operator[](int i) const { return data_[i]; }
  T& operator[](int i) { return data_[i]; }

  /// The region of Size elements offset, offset + Stride, ...; readable and assignable.
  template <int Size, int Stride = 1>
  simd_view<T, N, Size, Stride> select(int offset = 0) {
    return simd_view<T, N, Size, Stride>(*this, offset);
  }
  template <int Size, int Stride = 1>
  simd<T, Size> select(int offset = 0) const {
    simd<T, Size> region;
    for (int i = 0; i < Size; ++i) region[i] = data_[offset + i * Stride];
    return region;
  }

  simd& operator+=(const simd& other) { return apply(detail::op::add, other); }
  simd& operator-=(const simd& other) { return apply(detail::op::sub, other); }
  simd& operator*=(const simd& other) { return apply(detail::op::mul, other); }
  simd& operator/=(const simd& other) { return apply(detail::op::div, other); }

  T* data() { return data_; }
  const T* data() const { return data_; }

 private:
  simd& apply(detail::op o, const simd& other) {
    detail::elementwise<T>(o, data_, other.data_, data_, N);
    return *this;
  }

  alignas(sizeof(T) * N >= 64 ? 64 : alignof(T)) T data_[N];
};

/// A region of a simd: Size elements starting at `offset`, Stride apart. Refers to its vector;
/// it must not outlive it.
template <typename T, int N, int Size, int Stride>
class simd_view {
  static_assert(Size > 0 && Stride > 0, "a region holds at least one element");

 public:
  simd_view(simd<T, N>& base, int offset) : base_(base), offset_(offset) {}

  simd<T, Size> read() const {
    simd<T, Size> region;
    for (int i = 0; i < Size; ++i) region[i] = base_[offset_ + i * Stride];
    return region;
  }
  operator simd<T, Size>() const { return read(); }

  simd_view& operator=(const simd<T, Size>& value) {
    for (int i = 0; i < Size; ++i) base_[offset_ + i * Stride] = value[i];
    return *this;
  }
  simd_view& operator=(const simd_view& other) { return *this = other.read(); }
  template <int M, int S>
  simd_view& operator=(const simd_view<T, M, Size, S>& other) {
    return *this = other.read();
  }

  simd_view& operator+=(const simd<T, Size>& value) { return *this = read() += value; }
  simd_view& operator-=(const simd<T, Size>& value) { return *this = read() -= value; }
  simd_view& operator*=(const simd<T, Size>& value) { return *this = read() *= value; }
  simd_view& operator/=(const simd<T, Size>& value) { return *this = read() /= value; }

  T operator[](int i) const { return base_[offset_ + i * Stride]; }
  T& operator[](int i) { return base_[offset_ + i * Stride]; }

 private:
  simd<T, N>& base_;
  int offset_;
};

namespace detail {

template <typename T, int N>
inline const simd<T, N>& as_vector(const simd<T, N>& v) { return v; }
template <typename T, int N, int Size, int Stride>
inline simd<T, Size> as_vector(const simd_view<T, N, Size, Stride>& v) { return v.read(); }

template <typename A, typename B>
inline auto binary(op o, const A& a, const B& b) {
  constexpr bool a_vector = vector_traits<A>::is_vector;
  constexpr bool b_vector = vector_traits<B>::is_vector;
  if constexpr (a_vector && b_vector) {
    using T = typename vector_traits<A>::element;
    constexpr int n = vector_traits<A>::length;
    static_assert(std::is_same_v<T, typename vector_traits<B>::element>, "element types differ");
    static_assert(n == vector_traits<B>::length, "lengths differ");
    simd<T, n> out;
    const auto& x = as_vector(a);
    const auto& y = as_vector(b);
    elementwise<T>(o, x.data(), y.data(), out.data(), n);
    return out;
  } else if constexpr (a_vector) {
    // A scalar operand is broadcast to every lane.
    using T = typename vector_traits<A>::element;
    return binary(o, a, simd<T, vector_traits<A>::length>(static_cast<T>(b)));
  } else {
    using T = typename vector_traits<B>::element;
    return binary(o, simd<T, vector_traits<B>::length>(static_cast<T>(a)), b);
  }
}

template <typename A, typename B>
using enable_if_vector_operands =
    std::enable_if_t<vector_traits<A>::is_vector || vector_traits<B>::is_vector>;

}  // namespace detail

template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
inline auto operator+(const A& a, const B& b) { return detail::binary(detail::op::add, a, b); }
template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
inline auto operator-(const A& a, const B& b) { return detail::binary(detail::op::sub, a, b); }
template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
inline auto operator*(const A& a, const B& b) { return detail::binary(detail::op::mul, a, b); }
template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
inline auto operator/(const A& a, const B& b) { return detail::binary(detail::op::div, a, b); }

/// Element-wise conversion, as the explicit converting constructor.
template <typename To, typename From, int N>
inline simd<To, N> convert(const simd<From, N>& v) {
  return simd<To, N>(v);
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
