#pragma once
// Registers test kernels the way a module registers its device images, and the gate kernel that
// several tests hold a queue with.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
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

/// Holds its work-item until the test opens the gate; gives up after a long while, so a runtime
/// that ran kernels inside submit(), or a test that never opens the gate, fails instead of
/// hanging. Counts the work-items that saw the gate open.
struct WaitForGate {
  const std::atomic<bool>* gate;
  std::atomic<int>* saw_open;
  void operator()(sycl::nd_item<2>) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gate->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (gate->load()) saw_open->fetch_add(1);
  }
};

inline const sycl::ext::plexa::image_registration kWaitForGateImage({image_of<WaitForGate>()});

}  // namespace runtime_test
