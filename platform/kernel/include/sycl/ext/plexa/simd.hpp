#pragma once
// Register vectors of explicit-SIMD kernels: simd<T, N> and its regions.
//
// A simd<T, N> is one work-item's register block of N elements. Arithmetic is element-wise and
// never fused or reordered: a binary16 operation gives the IEEE binary16 result of that single
// operation (see plexa/binary16.hpp), a binary32 operation the plain IEEE result, and 32-bit
// integer + - × wrap modulo 2^32 as on the device.
//
// Every operation evaluates at once into a new vector; operands that are contiguous regions are
// read in place, so `a.select<16>(i) = a.select<16>(i) + b.select<16>(j) * s` is a few vector
// instructions with no element loop.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>

#include <plexa/binary16.hpp>
#include <sycl/ext/plexa/device_fault.hpp>
#include <sycl/half.hpp>

// Region and element indices are checked in debug and sanitizer builds; release kernels pay
// nothing for them (their indices are constants once the loops are unrolled).
#if !defined(NDEBUG) || defined(PLEXA_CHECKED_SLM)
#define PLEXA_CHECKED_REGIONS 1
#endif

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

using add_op = ::sycl::ext::plexa::binary16::plus;
using sub_op = ::sycl::ext::plexa::binary16::minus;
using mul_op = ::sycl::ext::plexa::binary16::multiplies;
using div_op = ::sycl::ext::plexa::binary16::divides;

/// Tag of the constructor that leaves the elements to be written by the caller.
struct uninitialized_t {};
inline constexpr uninitialized_t uninitialized{};

#if PLEXA_CHECKED_REGIONS
inline void check_region(int offset, int size, int stride, int length) {
  if (offset < 0 || int64_t(offset) + int64_t(size - 1) * stride >= length) {
    throw device_fault("region of " + std::to_string(size) + " elements at " +
                       std::to_string(offset) + " with stride " + std::to_string(stride) +
                       " lies outside a vector of " + std::to_string(length));
  }
}
#else
PLEXA_ALWAYS_INLINE void check_region(int, int, int, int) {}
#endif

// One element operation of a non-binary16 type. Signed integers are added and multiplied as
// unsigned so that they wrap instead of overflowing.
template <typename T, typename Op>
PLEXA_ALWAYS_INLINE T element_op(Op op, T a, T b) {
  if constexpr (std::is_same_v<T, int32_t> && !std::is_same_v<Op, div_op>) {
    return static_cast<int32_t>(op(static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
  } else {
    return op(a, b);
  }
}

#if defined(__AVX__)
// Binary32 vectors are computed eight lanes at a time, as one GCC vector (one 256-bit register):
// left to itself, the auto-vectoriser would split longer loops by its own preferred width and
// shuffle between the slices. Not sixteen: a 512-bit add takes twice as long as a 256-bit one on
// the cores this runs on, and the kernels' binary32 sums are chains of dependent adds, which two
// independent 8-lane halves finish in half the time. Lane results are the same either way.
typedef float binary32x8 __attribute__((vector_size(32)));
constexpr int binary32_lanes = 8;

PLEXA_ALWAYS_INLINE binary32x8 load_lanes(const float* p) {
  binary32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
PLEXA_ALWAYS_INLINE void store_lanes(float* p, binary32x8 v) { std::memcpy(p, &v, sizeof v); }
PLEXA_ALWAYS_INLINE binary32x8 broadcast_lanes(float x) {
  return binary32x8{x, x, x, x, x, x, x, x};
}
#else
constexpr int binary32_lanes = 0;
#endif

// Whether binary32 vectors of N lanes are computed binary32_lanes at a time.
template <int N>
constexpr bool binary32_in_lanes = binary32_lanes != 0 && N % binary32_lanes == 0;

// out[i] = a[i] op b[i]. `out` may be `a` or `b`.
template <typename T, int N, typename Op>
PLEXA_ALWAYS_INLINE void elementwise(Op op, const T* a, const T* b, T* out) {
  if constexpr (std::is_same_v<T, half>) {
    ::sycl::ext::plexa::binary16::apply<N>(op, bits_of(a), bits_of(b), bits_of(out));
  } else if constexpr (std::is_same_v<T, float> && binary32_in_lanes<N>) {
    for (int i = 0; i < N; i += binary32_lanes) {
      store_lanes(out + i, op(load_lanes(a + i), load_lanes(b + i)));
    }
  } else {
    for (int i = 0; i < N; ++i) out[i] = element_op<T>(op, a[i], b[i]);
  }
}
// out[i] = a[i] op b.
template <typename T, int N, typename Op>
PLEXA_ALWAYS_INLINE void elementwise(Op op, const T* a, T b, T* out) {
  if constexpr (std::is_same_v<T, half>) {
    ::sycl::ext::plexa::binary16::apply<N>(op, bits_of(a), b.bits(), bits_of(out));
  } else if constexpr (std::is_same_v<T, float> && binary32_in_lanes<N>) {
    const auto broadcast = broadcast_lanes(b);
    for (int i = 0; i < N; i += binary32_lanes) {
      store_lanes(out + i, op(load_lanes(a + i), broadcast));
    }
  } else {
    for (int i = 0; i < N; ++i) out[i] = element_op<T>(op, a[i], b);
  }
}
// out[i] = a op b[i].
template <typename T, int N, typename Op>
PLEXA_ALWAYS_INLINE void elementwise(Op op, T a, const T* b, T* out) {
  if constexpr (std::is_same_v<T, half>) {
    ::sycl::ext::plexa::binary16::apply<N>(op, a.bits(), bits_of(b), bits_of(out));
  } else if constexpr (std::is_same_v<T, float> && binary32_in_lanes<N>) {
    const auto broadcast = broadcast_lanes(a);
    for (int i = 0; i < N; i += binary32_lanes) {
      store_lanes(out + i, op(broadcast, load_lanes(b + i)));
    }
  } else {
    for (int i = 0; i < N; ++i) out[i] = element_op<T>(op, a, b[i]);
  }
}

template <typename To, typename From, int N>
PLEXA_ALWAYS_INLINE void convert(const From* in, To* out) {
  if constexpr (std::is_same_v<From, half> && std::is_same_v<To, float>) {
    ::sycl::ext::plexa::binary16::widen<N>(bits_of(in), out);
  } else if constexpr (std::is_same_v<From, float> && std::is_same_v<To, half>) {
    ::sycl::ext::plexa::binary16::narrow<N>(in, bits_of(out));
  } else {
    for (int i = 0; i < N; ++i) out[i] = static_cast<To>(in[i]);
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

// Largest power of two that divides the register block's size, at most 64 bytes: lets the
// compiler use aligned vector moves for whole blocks.
constexpr int register_alignment(int bytes, int element_alignment) {
  int alignment = 64;
  while (alignment > element_alignment && bytes % alignment != 0) alignment /= 2;
  return alignment;
}

// Contiguous elements that an operation reads in place.
template <typename T>
struct contiguous_operand {
  const T* first;
  const T* data() const { return first; }
};

// The first element of a region, for the operations that read it in place.
struct view_access {
  template <typename T, int N, int Size, int Stride>
  static const T* first(const simd_view<T, N, Size, Stride>& v) {
    return v.first();
  }
};

}  // namespace detail

/// N elements of T in one work-item's registers. Value semantics. A default-constructed vector's
/// elements are unset until written, as a device register's are: kernels write before they read.
/// Checked builds (debug, sanitizers) fill them with all-ones bits (NaN in binary16 and binary32),
/// so a kernel that reads one first gets visibly wrong results.
template <typename T, int N>
class simd {
  static_assert(N > 0, "a register vector holds at least one element");
  static_assert(std::is_same_v<T, half> || std::is_same_v<T, float> || std::is_same_v<T, int32_t> ||
                    std::is_same_v<T, uint32_t>,
                "register vectors hold half, float or 32-bit integers");

 public:
  using element_type = T;
  static constexpr int length = N;

  // Not zero-filled: kernels declare their large register blocks (2 KB tiles) once per
  // work-item and overwrite them at once, and clearing them first cost every work-item as much
  // store traffic as the tile itself.
  simd() : simd(detail::uninitialized) {
#if PLEXA_CHECKED_REGIONS
    std::memset(bytes_, 0xFF, sizeof bytes_);
#endif
  }
  /// Leaves the elements unset; for code that writes all of them at once.
  explicit simd(detail::uninitialized_t) {}
  /// Broadcast.
  simd(T value) : simd(detail::uninitialized) {
    for (int i = 0; i < N; ++i) data_[i] = value;
  }
  /// Arithmetic sequence base, base + step, ... (each step one operation of T).
  simd(T base, T step) : simd(detail::uninitialized) {
    T value = base;
    for (int i = 0; i < N; ++i, value = value + step) data_[i] = value;
  }
  /// The first elements from the list, the rest zero; extra values are ignored.
  simd(std::initializer_list<T> values) : data_{} {
    int i = 0;
    for (T value : values) {
      if (i == N) break;
      data_[i++] = value;
    }
  }
  /// Element-wise conversion; binary32 to binary16 rounds to nearest even, the reverse is exact.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  explicit simd(const simd<U, N>& other) : simd(detail::uninitialized) {
    detail::convert<T, U, N>(other.data(), data_);
  }
  template <typename U, int M, int Stride, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  explicit simd(const simd_view<U, M, N, Stride>& other) : simd(detail::uninitialized) {
    if constexpr (Stride == 1) {
      detail::convert<T, U, N>(detail::view_access::first(other), data_);
    } else {
      detail::convert<T, U, N>(other.read().data(), data_);
    }
  }

  T operator[](int i) const {
    detail::check_region(i, 1, 1, N);
    return data_[i];
  }
  T& operator[](int i) {
    detail::check_region(i, 1, 1, N);
    return data_[i];
  }

  /// The region of Size elements offset, offset + Stride, ...; readable and assignable.
  template <int Size, int Stride = 1>
  simd_view<T, N, Size, Stride> select(int offset = 0) {
    return simd_view<T, N, Size, Stride>(*this, offset);
  }
  /// A copy of the region of Size elements offset, offset + Stride, ...
  template <int Size, int Stride = 1>
  simd<T, Size> select(int offset = 0) const {
    static_assert(Size > 0 && Stride > 0 && (Size - 1) * Stride < N, "region exceeds the vector");
    detail::check_region(offset, Size, Stride, N);
    simd<T, Size> region(detail::uninitialized);
    if constexpr (Stride == 1) {
      std::memcpy(region.data(), data_ + offset, sizeof(T) * Size);
    } else {
      for (int i = 0; i < Size; ++i) region.data()[i] = data_[offset + i * Stride];
    }
    return region;
  }

  simd& operator+=(const simd& other) { return apply(detail::add_op{}, other); }
  simd& operator-=(const simd& other) { return apply(detail::sub_op{}, other); }
  simd& operator*=(const simd& other) { return apply(detail::mul_op{}, other); }
  simd& operator/=(const simd& other) { return apply(detail::div_op{}, other); }

  T* data() { return data_; }
  const T* data() const { return data_; }

 private:
  template <typename Op>
  simd& apply(Op op, const simd& other) {
    detail::elementwise<T, N>(op, data_, other.data_, data_);
    return *this;
  }

  // The union changes nothing about the storage; it keeps GCC from splitting a small vector into
  // separate scalars (scalar replacement of aggregates), which turns every region read of, say, a
  // folded simd<half, 4> into element extracts, shifts and inserts instead of one register move.
  union {
    alignas(detail::register_alignment(sizeof(T) * N, alignof(T))) T data_[N];
    unsigned char bytes_[sizeof(T) * N];
  };
};

/// A region of a simd: Size elements starting at `offset`, Stride apart. Refers to its vector;
/// it must not outlive it.
template <typename T, int N, int Size, int Stride>
class simd_view {
  static_assert(Size > 0 && Stride > 0, "a region holds at least one element");
  static_assert((Size - 1) * Stride < N, "region exceeds the vector");

 public:
  simd_view(simd<T, N>& base, int offset) : base_(base), offset_(offset) {
    detail::check_region(offset, Size, Stride, N);
  }

  simd<T, Size> read() const {
    simd<T, Size> region(detail::uninitialized);
    if constexpr (Stride == 1) {
      std::memcpy(region.data(), first(), sizeof(T) * Size);
    } else {
      for (int i = 0; i < Size; ++i) region.data()[i] = first()[i * Stride];
    }
    return region;
  }
  operator simd<T, Size>() const { return read(); }

  simd_view& operator=(const simd<T, Size>& value) {
    if constexpr (Stride == 1) {
      std::memcpy(first(), value.data(), sizeof(T) * Size);
    } else {
      for (int i = 0; i < Size; ++i) first()[i * Stride] = value.data()[i];
    }
    return *this;
  }
  simd_view& operator=(const simd_view& other) { return *this = other.read(); }
  template <int M, int S>
  simd_view& operator=(const simd_view<T, M, Size, S>& other) {
    return *this = other.read();
  }

  simd_view& operator+=(const simd<T, Size>& value) { return apply(detail::add_op{}, value); }
  simd_view& operator-=(const simd<T, Size>& value) { return apply(detail::sub_op{}, value); }
  simd_view& operator*=(const simd<T, Size>& value) { return apply(detail::mul_op{}, value); }
  simd_view& operator/=(const simd<T, Size>& value) { return apply(detail::div_op{}, value); }

  T operator[](int i) const {
    detail::check_region(i, 1, 1, Size);
    return first()[i * Stride];
  }
  T& operator[](int i) {
    detail::check_region(i, 1, 1, Size);
    return first()[i * Stride];
  }

  /// A region of this region: elements offset, offset + SubStride, ... of the view.
  template <int SubSize, int SubStride = 1>
  simd_view<T, N, SubSize, Stride * SubStride> select(int offset = 0) {
    static_assert((SubSize - 1) * SubStride < Size, "region exceeds the region it is taken from");
    detail::check_region(offset, SubSize, SubStride, Size);
    return simd_view<T, N, SubSize, Stride * SubStride>(base_, offset_ + offset * Stride);
  }

 private:
  friend struct detail::view_access;

  T* first() const { return base_.data() + offset_; }

  template <typename Op>
  simd_view& apply(Op op, const simd<T, Size>& value) {
    if constexpr (Stride == 1) {
      detail::elementwise<T, Size>(op, first(), value.data(), first());
      return *this;
    } else {
      simd<T, Size> result = read();
      detail::elementwise<T, Size>(op, result.data(), value.data(), result.data());
      return *this = result;
    }
  }

  simd<T, N>& base_;
  int offset_;
};

namespace detail {

// The elements an operation reads: a vector itself, a contiguous region in place, or a gathered
// copy of a strided region.
template <typename T, int N>
PLEXA_ALWAYS_INLINE const simd<T, N>& operand(const simd<T, N>& v) {
  return v;
}
template <typename T, int N, int Size, int Stride>
PLEXA_ALWAYS_INLINE auto operand(const simd_view<T, N, Size, Stride>& v) {
  if constexpr (Stride == 1) {
    return contiguous_operand<T>{view_access::first(v)};
  } else {
    return v.read();
  }
}

template <typename Op, typename A, typename B>
PLEXA_ALWAYS_INLINE auto binary(Op op, const A& a, const B& b) {
  constexpr bool a_vector = vector_traits<A>::is_vector;
  constexpr bool b_vector = vector_traits<B>::is_vector;
  if constexpr (a_vector && b_vector) {
    using T = typename vector_traits<A>::element;
    constexpr int n = vector_traits<A>::length;
    static_assert(std::is_same_v<T, typename vector_traits<B>::element>, "element types differ");
    static_assert(n == vector_traits<B>::length, "lengths differ");
    simd<T, n> out(uninitialized);
    const auto& x = operand(a);
    const auto& y = operand(b);
    elementwise<T, n>(op, x.data(), y.data(), out.data());
    return out;
  } else if constexpr (a_vector) {
    // A scalar operand is broadcast to every lane.
    using T = typename vector_traits<A>::element;
    constexpr int n = vector_traits<A>::length;
    simd<T, n> out(uninitialized);
    const auto& x = operand(a);
    elementwise<T, n>(op, x.data(), static_cast<T>(b), out.data());
    return out;
  } else {
    using T = typename vector_traits<B>::element;
    constexpr int n = vector_traits<B>::length;
    simd<T, n> out(uninitialized);
    const auto& y = operand(b);
    elementwise<T, n>(op, static_cast<T>(a), y.data(), out.data());
    return out;
  }
}

template <typename A, typename B>
using enable_if_vector_operands =
    std::enable_if_t<vector_traits<A>::is_vector || vector_traits<B>::is_vector>;

}  // namespace detail

template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
PLEXA_ALWAYS_INLINE auto operator+(const A& a, const B& b) { return detail::binary(detail::add_op{}, a, b); }
template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
PLEXA_ALWAYS_INLINE auto operator-(const A& a, const B& b) { return detail::binary(detail::sub_op{}, a, b); }
template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
PLEXA_ALWAYS_INLINE auto operator*(const A& a, const B& b) { return detail::binary(detail::mul_op{}, a, b); }
template <typename A, typename B, typename = detail::enable_if_vector_operands<A, B>>
PLEXA_ALWAYS_INLINE auto operator/(const A& a, const B& b) { return detail::binary(detail::div_op{}, a, b); }

/// Element-wise conversion, as the explicit converting constructor.
template <typename To, typename From, int N>
inline simd<To, N> convert(const simd<From, N>& v) {
  return simd<To, N>(v);
}

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
