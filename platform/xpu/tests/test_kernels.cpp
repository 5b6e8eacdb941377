/*
 * Defines the kernel functors that the backend tests launch, registers them by name in a device
 * image, and gives each one a launcher. Each launcher builds its functor from the caller's
 * pointers and passes it to launch. launch finds the device's current stream through c10's device
 * guard, submits one parallel_for to that stream's queue, and records the returned event with the
 * profiler. Every kernel except the empty one runs on kOneItem, so its loop runs serially in a
 * single work item.
 */
#include "test_kernels.hpp"

#include <chrono>
#include <thread>
#include <typeinfo>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sycl/ext/plexa/device_fault.hpp>
#include <sycl/sycl.hpp>
#include <xpu/xpu.hpp>

namespace xpu_test {
namespace {

// A delay of zero or less skips the sleep, so the kernel body runs at once.
void pause_us(int64_t delay_us) {
  if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
}

struct DelayedCopyKernel {
  const float* src;
  float* dst;
  int64_t count;
  int64_t delay_us;
  void operator()(const sycl::nd_item<2>&) const {
    pause_us(delay_us);
    for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
  }
};

struct DelayedFillKernel {
  float* dst;
  int64_t count;
  float value;
  int64_t delay_us;
  void operator()(const sycl::nd_item<2>&) const {
    pause_us(delay_us);
    for (int64_t i = 0; i < count; ++i) dst[i] = value;
  }
};

struct AppendKernel {
  int64_t* log;
  int64_t value;
  int64_t delay_us;
  void operator()(const sycl::nd_item<2>&) const {
    pause_us(delay_us);
    // log[0] holds the entry count, so with a count of 2 the value is written to log[3] and the
    // count then becomes 3.
    log[1 + log[0]] = value;
    ++log[0];
  }
};

struct FailingKernel {
  void operator()(const sycl::nd_item<2>&) const {
    throw sycl::ext::plexa::device_fault("test kernel fault");
  }
};

struct WaitForFlagKernel {
  const int32_t* flag;
  int32_t* seen;
  int64_t timeout_us;
  void operator()(const sycl::nd_item<2>&) const {
    // The deadline is fixed once at the start. The loop stops at the first non-zero flag or once
    // timeout_us has passed, and a flag set after that is reported as 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    int32_t value = 0;
    while ((value = __atomic_load_n(flag, __ATOMIC_ACQUIRE)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    *seen = value != 0 ? 1 : 0;
  }
};

struct SetFlagKernel {
  int32_t* flag;
  // This release store pairs with the acquire load in WaitForFlagKernel.
  void operator()(const sycl::nd_item<2>&) const { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }
};

struct EmptyKernel {
  void operator()(const sycl::nd_item<2>&) const {}
};

template <typename Kernel>
std::string kernel_name() {
  // Prefixes the typeid name with "_ZTS", giving the string under which g_test_image registers the
  // kernel and which empty_kernel_name returns.
  return std::string("_ZTS") + typeid(Kernel).name();
}

// Registers every functor above under kernel_name, one entry each.
const sycl::ext::plexa::image_registration g_test_image({sycl::ext::plexa::device_image{
    true,
    1,
    2,
    {},
    {{kernel_name<DelayedCopyKernel>(), 0},
     {kernel_name<DelayedFillKernel>(), 0},
     {kernel_name<AppendKernel>(), 0},
     {kernel_name<FailingKernel>(), 0},
     {kernel_name<WaitForFlagKernel>(), 0},
     {kernel_name<SetFlagKernel>(), 0},
     {kernel_name<EmptyKernel>(), 0}}}});

template <typename Kernel>
sycl::event launch(c10::Device device, const Kernel& kernel, const sycl::nd_range<2>& range,
                   const std::string& name = "xpu_test_kernel") {
  // The guard and stream are looked up on every call, so each launch goes to whichever stream is
  // current for the device at that moment.
  const c10::impl::DeviceGuardImplInterface* guard = c10::impl::getDeviceGuardImpl(device.type());
  sycl::queue& queue = xpu::get_queue_from_stream(guard->getStream(device));
  sycl::event event =
      queue.submit([&](sycl::handler& h) { h.parallel_for(range, kernel); });
  xpu::profiler_record(name, event);
  return event;
}

// One work item in one work group.
const sycl::nd_range<2> kOneItem(sycl::range<2>(1, 1), sycl::range<2>(1, 1));

}  // namespace

sycl::event launch_delayed_copy(c10::Device device, const float* src, float* dst, int64_t count,
                                int64_t delay_us) {
  return launch(device, DelayedCopyKernel{src, dst, count, delay_us}, kOneItem);
}

sycl::event launch_delayed_fill(c10::Device device, float* dst, int64_t count, float value,
                                int64_t delay_us) {
  return launch(device, DelayedFillKernel{dst, count, value, delay_us}, kOneItem);
}

sycl::event launch_append(c10::Device device, int64_t* log, int64_t value, int64_t delay_us) {
  return launch(device, AppendKernel{log, value, delay_us}, kOneItem);
}

sycl::event launch_failing(c10::Device device) {
  return launch(device, FailingKernel{}, kOneItem);
}

sycl::event launch_wait_for_flag(c10::Device device, const int32_t* flag, int32_t* seen,
                                 int64_t timeout_us) {
  return launch(device, WaitForFlagKernel{flag, seen, timeout_us}, kOneItem);
}

sycl::event launch_set_flag(c10::Device device, int32_t* flag) {
  return launch(device, SetFlagKernel{flag}, kOneItem);
}

sycl::event launch_empty(c10::Device device, size_t global0, size_t global1, size_t local0,
                         size_t local1, const std::string& name) {
  // This is the only launcher with caller-chosen ranges. Each local size must divide its global
  // size, or submit rejects the nd_range.
  return launch(device, EmptyKernel{},
                sycl::nd_range<2>(sycl::range<2>(global0, global1), sycl::range<2>(local0, local1)),
                name);
}

// Returns the same string that g_test_image registers for EmptyKernel.
std::string empty_kernel_name() { return kernel_name<EmptyKernel>(); }

}  // namespace xpu_test
