#pragma once
// Index spaces of a launch: range, id and nd_range. Kernel-visible.
#include <cstddef>
#include <type_traits>

namespace sycl {
inline namespace _V1 {

template <int Dims>
class range {
 public:
  static_assert(Dims >= 1 && Dims <= 3, "range has 1 to 3 dimensions");
  range() = default;
  template <typename... S, typename = std::enable_if_t<sizeof...(S) == Dims>>
  range(S... sizes) : values_{static_cast<size_t>(sizes)...} {}

  size_t get(int dim) const { return values_[dim]; }
  size_t operator[](int dim) const { return values_[dim]; }
  size_t& operator[](int dim) { return values_[dim]; }
  /// Product of the dimensions; may wrap for hostile sizes, callers check limits first.
  size_t size() const {
    size_t product = 1;
    for (int d = 0; d < Dims; ++d) product *= values_[d];
    return product;
  }

 private:
  size_t values_[Dims] = {};
};

template <int Dims>
class id {
 public:
  id() = default;
  template <typename... S, typename = std::enable_if_t<sizeof...(S) == Dims>>
  id(S... values) : values_{static_cast<size_t>(values)...} {}

  size_t get(int dim) const { return values_[dim]; }
  size_t operator[](int dim) const { return values_[dim]; }
  size_t& operator[](int dim) { return values_[dim]; }

 private:
  size_t values_[Dims] = {};
};

/// A launch: global size, work-group size and offset (zero unless given).
template <int Dims>
class nd_range {
 public:
  nd_range(range<Dims> global, range<Dims> local, id<Dims> offset = id<Dims>())
      : global_(global), local_(local), offset_(offset) {}

  range<Dims> get_global_range() const { return global_; }
  range<Dims> get_local_range() const { return local_; }
  id<Dims> get_offset() const { return offset_; }

 private:
  range<Dims> global_;
  range<Dims> local_;
  id<Dims> offset_;
};

}  // namespace _V1
}  // namespace sycl
