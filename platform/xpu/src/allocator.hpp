#pragma once
// Device memory of the emulated XPU: host memory, 64-byte aligned, tagged with its device.
#include <c10/core/Allocator.h>

namespace xpu {

/// The alignment of every device allocation: a cache line, which block transfers and vector
/// loads need no less than.
constexpr size_t kDeviceAlignment = 64;

/// Allocations of at least this size start on a 2 MiB page boundary and ask for huge pages.
constexpr size_t kLargePageBytes = size_t(2) << 20;

/// The allocator registered for c10::DeviceType::XPU. It allocates on the calling thread's
/// current device; the memory is released only after every kernel submitted before its release
/// has run. While more than 1 GiB of released memory waits so, an allocation blocks until the
/// device has run that work. Zero bytes give a null pointer tagged with the device. Thread-safe.
c10::Allocator* device_allocator();

}  // namespace xpu
