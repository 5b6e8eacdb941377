/*
 * Stores a device's aspects as a list; has() scans it linearly, so duplicates are harmless and
 * order does not matter.
 */
#include <algorithm>

#include <sycl/device.hpp>

namespace sycl {
inline namespace _V1 {

device::device() : aspects_{aspect::gpu, aspect::fp16, aspect::fp64} {}

device::device(std::vector<aspect> aspects) : aspects_(std::move(aspects)) {}

bool device::has(aspect a) const {
  return std::find(aspects_.begin(), aspects_.end(), a) != aspects_.end();
}

}  // namespace _V1
}  // namespace sycl
