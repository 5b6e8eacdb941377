#pragma once
// Registers test kernels the way a module registers its device images.
#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

namespace runtime_test {

/// An image carrying the kernel functor type `Kernel`, with `slm_bytes` of shared local memory.
template <typename Kernel>
sycl::ext::plexa::device_image image_of(uint32_t slm_bytes = 0,
                                        std::vector<sycl::aspect> required = {sycl::aspect::fp16}) {
  sycl::ext::plexa::device_image image;
  image.required_aspects = std::move(required);
  image.kernels.push_back({sycl::ext::plexa::kernel_name<Kernel>(), slm_bytes});
  return image;
}

/// Submits `kernel` over `range` to `q` and returns the launch's event.
template <typename Kernel>
sycl::event launch(sycl::queue& q, const sycl::nd_range<2>& range, const Kernel& kernel) {
  return q.submit([&](sycl::handler& h) { h.parallel_for(range, kernel); });
}

}  // namespace runtime_test
