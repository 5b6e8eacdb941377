#pragma once
// Kernels for the backend's tests, in a device image of their own: they wait before touching
// memory, so a test can drop or reuse buffers while a kernel is still pending, and one of them
// fails on purpose. Each launch goes through the same sequence as the product's launchers: the
// device's current stream, its queue, one submission, xpu::profiler_record.
#include <cstdint>
#include <string>

#include <c10/core/Device.h>
#include <sycl/event.hpp>

namespace xpu_test {

/// After `delay_us`, copies `count` floats from `src` to `dst`.
sycl::event launch_delayed_copy(c10::Device device, const float* src, float* dst, int64_t count,
                                int64_t delay_us);

/// After `delay_us`, writes `value` to `count` floats at `dst`.
sycl::event launch_delayed_fill(c10::Device device, float* dst, int64_t count, float value,
                                int64_t delay_us);

/// After `delay_us`, appends `value` to the log at `log`: log[0] counts the entries, which follow.
sycl::event launch_append(c10::Device device, int64_t* log, int64_t value, int64_t delay_us);

/// A kernel that raises a device fault with the message "test kernel fault".
sycl::event launch_failing(c10::Device device);

/// Waits until `*flag` is non-zero or `timeout_us` has passed, then stores 1 (flag seen) or 0 in
/// `*seen`.
sycl::event launch_wait_for_flag(c10::Device device, const int32_t* flag, int32_t* seen,
                                 int64_t timeout_us);

/// Sets `*flag` to 1.
sycl::event launch_set_flag(c10::Device device, int32_t* flag);

/// A kernel that does nothing, over the given launch range, recorded under `name`.
sycl::event launch_empty(c10::Device device, size_t global0, size_t global1, size_t local0,
                         size_t local1, const std::string& name);

/// The mangled name of the empty kernel, as the profiler reports it.
std::string empty_kernel_name();

}  // namespace xpu_test
