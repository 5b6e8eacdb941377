#pragma once
// Device images: the kernels a module carries, registered while the module is loaded.
#include <cstdint>
#include <string>
#include <vector>

#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/detail/code_location.hpp>
#include <sycl/range.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

struct kernel_entry {
  std::string name;        ///< mangled kernel name, "_ZTS..."
  uint32_t slm_bytes = 0;  ///< shared local memory reserved for each work-group
};

struct device_image {
  bool explicit_simd = true;
  uint32_t required_sub_group_size = 1;
  int optimisation_level = 2;
  std::vector<aspect> required_aspects;
  std::vector<kernel_entry> kernels;
};

/// Registers device images for as long as it lives. A module keeps one as a static object, so its
/// images are registered when it is loaded and unregistered when it is unloaded. Thread-safe.
class image_registration {
 public:
  explicit image_registration(std::vector<device_image> images);
  ~image_registration();
  image_registration(const image_registration&) = delete;
  image_registration& operator=(const image_registration&) = delete;

 private:
  std::vector<device_image> images_;
  uint64_t id_;
};

/// A snapshot of every registered image, in registration order.
std::vector<device_image> registered_images();

/// What a submission launched, for the profiler.
struct launch_info {
  std::string kernel_name;
  nd_range<2> range{sycl::range<2>(0, 0), sycl::range<2>(0, 0)};
  sycl::detail::code_location location;
};

/// The launch behind `e`; an event without a command gives an empty description.
launch_info get_launch_info(const event& e);

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
