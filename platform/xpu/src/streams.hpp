#pragma once
// The streams of each device: one in-order sycl::queue per stream, the current device and the
// current stream of each device per thread.
#include <c10/core/Device.h>
#include <c10/core/Stream.h>
#include <sycl/queue.hpp>

namespace xpu {

/// The queue of stream `id` of device `device` (id 0 is the device's default stream, created on
/// first use). The reference stays valid for the life of the process: queues are never destroyed.
/// Raises c10::Error for a device or stream that does not exist. Thread-safe.
sycl::queue& queue_of(c10::DeviceIndex device, c10::StreamId id);

/// Creates a stream of `device` backed by a new in-order queue and returns its id (1, 2, ...).
/// Thread-safe.
c10::StreamId create_stream(c10::DeviceIndex device);

/// The calling thread's current device (0 until set).
c10::DeviceIndex current_device() noexcept;
/// Makes `device` the calling thread's current device; raises c10::Error for an unknown device.
void set_current_device(c10::DeviceIndex device);

/// The calling thread's current stream id for `device` (0 until set). Does not check `device`.
c10::StreamId current_stream_id(c10::DeviceIndex device) noexcept;
/// Sets the calling thread's current stream id for `device` and returns the previous one. An
/// index outside the device range is ignored here; queue_of reports it when the stream is used.
c10::StreamId exchange_current_stream_id(c10::DeviceIndex device, c10::StreamId id) noexcept;

/// Blocks until every command submitted to the stream before the call has run (what other
/// threads submit meanwhile is not waited for), then raises the first asynchronous error of its
/// commands as c10::Error. In a child process forked after the device started it raises
/// c10::Error at once, saying to use the 'spawn' start method.
void synchronize_stream(c10::DeviceIndex device, c10::StreamId id);

/// Blocks until every stream of `device` has run what was submitted to it before the call, then
/// raises the first asynchronous error among them as c10::Error. Unknown devices, and a forked
/// child, raise c10::Error as synchronize_stream does.
void synchronize_device(c10::DeviceIndex device);

/// An index of -1 (the "current device" of torch's device objects) as the thread's current device.
inline c10::DeviceIndex resolve_device_index(c10::DeviceIndex device) noexcept {
  return device < 0 ? current_device() : device;
}

}  // namespace xpu
