#pragma once
// The XPU extension interface that operator libraries use: the SYCL queue behind a PyTorch stream
// and the profiler hook for submitted kernels.
#include <string>

#include <c10/core/Stream.h>
#include <sycl/event.hpp>
#include <sycl/queue.hpp>

namespace xpu {

/// The in-order queue behind `stream` (an XPU stream). The reference stays valid for the life of
/// the process. Raises c10::Error for a stream that is not an XPU stream of an existing device.
/// The queue notes each submission before its kernel can run: device memory released after
/// submit() has returned is kept until the kernel has run, so callers may drop their tensors
/// right after a launch. submit() blocks while the queue holds sycl::ext::plexa::
/// max_launches_in_flight unfinished launches.
sycl::queue& get_queue_from_stream(c10::Stream stream);

/// Registers a submitted kernel's event under `name` with the profiler. Does not wait; cheap.
/// While no recording is on, nothing happens.
void profiler_record(std::string name, sycl::event& event);

}  // namespace xpu
