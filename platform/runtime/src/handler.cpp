/*
 * Checks a kernel launch before the handler records it. The nd_range must fit the device's signed
 * 32-bit sizes, and its local dimensions must be nonzero and divide the global ones. A group may
 * hold no more work-items than the device allows, and the kernel's shared local memory must fit
 * the device. Each refusal raises sycl::exception naming the offending sizes.
 */
#include <cstdint>
#include <string>

#include <sycl/exception.hpp>
#include <sycl/handler.hpp>

#include "image_registry.hpp"

namespace sycl {
inline namespace _V1 {

namespace {

// Launch sizes are 32-bit signed on the device.
constexpr uint64_t max_launch_extent = 2147483647u;

std::string describe(size_t d0, size_t d1) {
  return "{" + std::to_string(d0) + ", " + std::to_string(d1) + "}";
}

[[noreturn]] void refuse_range(const std::string& message) {
  throw exception(errc::nd_range, message);
}

// Refuses a pair whose dimensions or product exceed the limit; e.g. {65536, 65536} passes each
// factor, but its product, 2^32, does not.
void check_extent(const char* what, size_t d0, size_t d1) {
  // Each factor is checked first, so the product of two checked factors fits in 64 bits.
  if (d0 > max_launch_extent || d1 > max_launch_extent ||
      uint64_t(d0) * uint64_t(d1) > max_launch_extent) {
    refuse_range(std::string(what) + " " + describe(d0, d1) +
                 " exceeds 2^31 - 1 in a dimension or in the product of its dimensions");
  }
}

void check_nd_range(const nd_range<2>& range, const device& dev) {
  const sycl::range<2> global = range.get_global_range();
  const sycl::range<2> local = range.get_local_range();
  const id<2> offset = range.get_offset();
  check_extent("global size", global[0], global[1]);
  check_extent("work-group size", local[0], local[1]);
  check_extent("offset", offset[0], offset[1]);
  for (int d = 0; d < 2; ++d) {
    // The highest global index plus the offset must still fit, so a global size of 2^31 - 1 with
    // an offset of 1 is refused.
    if (uint64_t(global[d]) + uint64_t(offset[d]) > max_launch_extent) {
      refuse_range("global size " + describe(global[0], global[1]) + " plus offset " +
                   describe(offset[0], offset[1]) + " exceeds 2^31 - 1 in dimension " +
                   std::to_string(d));
    }
  }
  // Checked before the divisibility test, which would otherwise divide by zero.
  if (local[0] == 0 || local[1] == 0) {
    refuse_range("work-group size " + describe(local[0], local[1]) + " has a zero dimension");
  }
  if (global[0] % local[0] != 0 || global[1] % local[1] != 0) {
    refuse_range("global size " + describe(global[0], global[1]) +
                 " is not a multiple of the work-group size " + describe(local[0], local[1]));
  }
  if (local.size() > dev.max_work_group_size()) {
    refuse_range("work-group size " + describe(local[0], local[1]) + " has more than " +
                 std::to_string(dev.max_work_group_size()) + " work-items");
  }
}

}  // namespace

void handler::set_launch(const nd_range<2>& range, std::string kernel_name,
                         std::unique_ptr<detail::kernel_body> body) {
  // A second set_launch on the same handler is refused before any field of the request is
  // overwritten.
  if (has_action_) {
    throw exception(errc::runtime,
                    "a command group holds one action; kernel " + kernel_name + " is a second");
  }
  check_nd_range(range, device_);
  // The range is checked before the kernel lookup, so a bad range is reported even for an unknown
  // kernel.
  const uint32_t slm_bytes = detail::verified_kernel_slm_bytes(kernel_name, device_);
  if (slm_bytes > device_.local_mem_size()) {
    throw exception(errc::memory_allocation, "kernel " + kernel_name + " declares " +
                                                 std::to_string(slm_bytes) +
                                                 " bytes of shared local memory; the device has " +
                                                 std::to_string(device_.local_mem_size()));
  }
  // Fields are written only after every check has passed, so a refused launch leaves the request
  // and has_action_ unchanged.
  request_.range = range;
  request_.kernel_name = std::move(kernel_name);
  request_.slm_bytes = slm_bytes;
  request_.body = std::move(body);
  has_action_ = true;
}

}  // namespace _V1
}  // namespace sycl
