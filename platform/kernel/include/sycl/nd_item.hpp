#pragma once
// The work-item's view of its launch. Kernel-visible.
#include <sycl/range.hpp>

namespace sycl {
inline namespace _V1 {

/// What a kernel learns about its place in the launch. Only the runtime constructs it;
/// kernels receive it by value or reference and never outlive the launch with it.
/// Global ids and the offset are deliberately absent: no kernel of this system reads them.
template <int Dims>
class nd_item {
 public:
  nd_item(id<Dims> group, range<Dims> group_range, id<Dims> local, range<Dims> local_range)
      : group_(group), group_range_(group_range), local_(local), local_range_(local_range) {}

  size_t get_group(int dim) const { return group_[dim]; }
  size_t get_group_range(int dim) const { return group_range_[dim]; }
  size_t get_local_id(int dim) const { return local_[dim]; }
  size_t get_local_range(int dim) const { return local_range_[dim]; }
  /// Row-major linearisation: for two dimensions, local id 0 × local range 1 + local id 1.
  size_t get_local_linear_id() const {
    size_t linear = 0;
    for (int d = 0; d < Dims; ++d) linear = linear * local_range_[d] + local_[d];
    return linear;
  }

 private:
  id<Dims> group_;
  range<Dims> group_range_;
  id<Dims> local_;
  range<Dims> local_range_;
};

}  // namespace _V1
}  // namespace sycl
