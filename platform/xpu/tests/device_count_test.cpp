/*
 * Tests two things: turning a device-count text into a count, and refusing out-of-range device
 * indices. Each text case goes through parse_device_count and must give the listed count, or
 * nullopt when the text is refused. A nullptr text stands for an unset variable.
 * check_device_index must accept the first and last index and throw c10::Error with a fixed phrase
 * for others.
 */
#include <optional>
#include <string>

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include "device_count.hpp"

namespace {

struct CountCase {
  const char* text;  // nullptr: the variable is unset
  std::optional<int> expected;
};

class ParseDeviceCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(ParseDeviceCount, AcceptsOnlyDecimalCountsUpToTheLimit) {
  EXPECT_EQ(xpu::parse_device_count(GetParam().text), GetParam().expected);
}

// An unset variable gives 2. "064" is read as 64, while 65 is refused, so 64 is the largest
// accepted count. Signs, spaces, trailing letters, the empty text and a number too long for any
// integer are all refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDeviceCount,
    ::testing::Values(CountCase{nullptr, 2}, CountCase{"0", 0}, CountCase{"1", 1},
                      CountCase{"3", 3}, CountCase{"064", 64}, CountCase{"64", 64},
                      CountCase{"65", std::nullopt}, CountCase{"", std::nullopt},
                      CountCase{"-1", std::nullopt}, CountCase{"+2", std::nullopt},
                      CountCase{" 2", std::nullopt}, CountCase{"2x", std::nullopt},
                      CountCase{"two", std::nullopt},
                      CountCase{"99999999999999999999999", std::nullopt}),
    // The text itself, its signs and spaces spelled out, since a case name has only letters,
    // digits and underscores.
    [](const ::testing::TestParamInfo<CountCase>& info) -> std::string {
      // For example, "-1" becomes "text_minus1" and " 2" becomes "text_space2". The null check
      // must come before the empty check, which dereferences the text.
      const char* text = info.param.text;
      if (text == nullptr) return "unset";
      if (*text == '\0') return "empty";
      std::string name = "text_";
      for (; *text != '\0'; ++text) {
        switch (*text) {
          case '-': name += "minus"; break;
          case '+': name += "plus"; break;
          case ' ': name += "space"; break;
          default: name += *text;
        }
      }
      return name;
    });

TEST(CheckDeviceIndex, RefusesIndicesOutsideTheDevices) {
  const int count = xpu::device_count();
  ASSERT_GE(count, 1);
  EXPECT_NO_THROW(xpu::check_device_index(0, "device"));
  EXPECT_NO_THROW(xpu::check_device_index(count - 1, "device"));
  // Each index must throw c10::Error. An accepted one is recorded with ADD_FAILURE so the rest are
  // still checked, and any other exception type escapes the catch and fails the test.
  for (int64_t bad : {int64_t{-1}, int64_t{count}, int64_t{127}}) {
    try {
      xpu::check_device_index(bad, "device");
      ADD_FAILURE() << "index " << bad << " was accepted";
    } catch (const c10::Error& e) {
      EXPECT_NE(std::string(e.what_without_backtrace()).find("device must be an XPU device index"),
                std::string::npos)
          << e.what_without_backtrace();
    }
  }
}

}  // namespace
