/*
 * Reads the device count from the environment once per process and checks device indices against
 * it. count_setting parses XPU_PLATFORM_DEVICE_COUNT on first use and keeps the parsed count with
 * the raw text, so device_count and check_device_index agree and the check's message can quote a
 * malformed value.
 */
#include "device_count.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <c10/util/Exception.h>

namespace xpu {
namespace {

constexpr const char* kCountVariable = "XPU_PLATFORM_DEVICE_COUNT";

struct CountSetting {
  std::optional<int> count;
  std::string text;  // the variable's value, for the message when it is malformed
};

const CountSetting& count_setting() noexcept {
  // Initialised once, thread-safely, on the first call; later changes to the variable are not
  // seen.
  static const CountSetting setting = [] {
    const char* text = std::getenv(kCountVariable);
    return CountSetting{parse_device_count(text), text ? text : ""};
  }();
  return setting;
}

}  // namespace

std::optional<int> parse_device_count(const char* text) {
  if (text == nullptr) return 2;
  if (*text == '\0') return std::nullopt;
  // Only digits pass, so "-1", " 3" or "+2" are malformed, while "07" gives 7.
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (errno != 0 || value > kMaxDevices) return std::nullopt;
  return static_cast<int>(value);
}

int device_count() noexcept { return count_setting().count.value_or(0); }

void check_device_index(int64_t index, const char* argument) {
  const CountSetting& setting = count_setting();
  TORCH_CHECK(setting.count.has_value(), kCountVariable, " must be an integer from 0 to ",
              kMaxDevices, ", got '", setting.text, "', so there is no XPU device ", index);
  TORCH_CHECK(*setting.count > 0, argument, " names XPU device ", index,
              ", but the platform has no XPU devices (", kCountVariable, "=0)");
  TORCH_CHECK(index >= 0 && index < *setting.count, argument, " must be an XPU device index from 0 to ",
              *setting.count - 1, ", got ", index, " (", *setting.count, " devices)");
}

}  // namespace xpu
