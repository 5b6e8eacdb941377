#pragma once
// How many emulated XPU devices there are, and the check every device index goes through.
#include <cstdint>
#include <optional>

namespace xpu {

/// The most devices the platform emulates (c10::DeviceIndex is 8 bits wide).
constexpr int kMaxDevices = 64;

/// The device count that the text of XPU_PLATFORM_DEVICE_COUNT asks for: 2 when unset (nullptr),
/// the value of a decimal integer from 0 to kMaxDevices, nothing for any other text.
std::optional<int> parse_device_count(const char* text);

/// The number of devices, read from XPU_PLATFORM_DEVICE_COUNT once per process. Never throws:
/// a malformed variable gives 0 devices (and check_device_index says why).
int device_count() noexcept;

/// Raises c10::Error unless `index` names an existing device; the message names the argument,
/// the rule and, when the count variable is malformed, that variable.
void check_device_index(int64_t index, const char* argument);

}  // namespace xpu
