#pragma once
// The command group's handler: records the one kernel launch of a submission.
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include <sycl/device.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/range.hpp>

namespace sycl {
inline namespace _V1 {

class queue;

namespace detail {

/// A kernel functor with its type erased; the runtime calls it once per work-item, from any
/// worker thread, concurrently for different work-groups.
class kernel_body {
 public:
  virtual ~kernel_body() = default;
  virtual void run(const nd_item<2>& item) const = 0;
};

template <typename Kernel>
class kernel_holder final : public kernel_body {
 public:
  explicit kernel_holder(const Kernel& kernel) : kernel_(kernel) {}
  void run(const nd_item<2>& item) const override { kernel_(item); }

 private:
  Kernel kernel_;
};

/// What a command group asked for: one launch.
struct launch_request {
  nd_range<2> range{sycl::range<2>(0, 0), sycl::range<2>(0, 0)};
  std::string kernel_name;
  uint32_t slm_bytes = 0;  ///< as the kernel's device image declares
  std::unique_ptr<kernel_body> body;
};

}  // namespace detail

namespace ext::plexa {
/// The name under which device images carry the kernel functor type `Kernel`: "_ZTS" followed by
/// its mangled type name.
template <typename Kernel>
std::string kernel_name() {
  return std::string("_ZTS") + typeid(Kernel).name();
}
}  // namespace ext::plexa

/// Handed to a command group while it runs inside queue::submit; valid only there.
class handler {
 public:
  /// Launches `kernel` (an explicit-SIMD kernel over nd_item<2>, copied) over `range`. The kernel
  /// is named by the mangled type name of its functor, "_ZTS" + typeid name, and must be carried
  /// by a registered device image whose aspects the device has. Raises sycl::exception: errc
  /// runtime for a second action in one command group or an unknown kernel, nd_range for a range
  /// beyond the integer limits or the device's limits, kernel_not_supported for a missing aspect,
  /// memory_allocation for a kernel that declares more shared local memory than the device has.
  /// Nothing is recorded when it raises.
  template <typename Kernel>
  void parallel_for(const nd_range<2>& range, const Kernel& kernel) {
    set_launch(range, ext::plexa::kernel_name<Kernel>(),
               std::make_unique<detail::kernel_holder<Kernel>>(kernel));
  }

 private:
  friend class queue;
  explicit handler(const device& dev) : device_(dev) {}

  void set_launch(const nd_range<2>& range, std::string kernel_name,
                  std::unique_ptr<detail::kernel_body> body);

  device device_;
  bool has_action_ = false;
  detail::launch_request request_;
};

}  // namespace _V1
}  // namespace sycl
