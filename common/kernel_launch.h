#pragma once
// The kernel launch sequence shared by every launcher of the module: the queue behind the
// current stream of a device, one submission, one profiler record, no waiting.
#include <string>

#include <c10/core/Device.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sycl/sycl.hpp>
#include <xpu/xpu.hpp>

/// The SYCL queue behind the current stream of `device`, read from the framework's device-guard
/// registry. Raises the framework's c10::Error when no implementation is registered for the
/// device's type. Sets no device guard and waits for nothing.
inline sycl::queue& current_queue(c10::Device device) {
  const c10::impl::DeviceGuardImplInterface* guard = c10::impl::getDeviceGuardImpl(device.type());
  return xpu::get_queue_from_stream(guard->getStream(device));
}

/// Submits `command_group` to `queue` with `location` and hands its event to the profiler as
/// "nexor_kernel". Returns without waiting; errors of the submission propagate unchanged and then
/// no record is made.
template <typename CommandGroup>
inline void submit_and_record(sycl::queue& queue, CommandGroup command_group,
                              const sycl::detail::code_location& location) {
  sycl::event event = queue.submit(command_group, location);
  xpu::profiler_record("nexor_kernel", event);
}
