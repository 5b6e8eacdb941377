/*
 * Tests kernel recording. Only launches between start_recording and stop_recording produce
 * records, one per launch and in launch order. Each record carries the given name, both global and
 * local range dimensions, the kernel name, the source file and line, and start and end times.
 * Calling start_recording again drops what was recorded before.
 */
#include <string>

#include <gtest/gtest.h>

#include "profiler.hpp"
#include "test_kernels.hpp"

namespace {

const c10::Device kDevice0(c10::DeviceType::XPU, 0);

// "before" and "after" fall outside the window, so exactly two records must remain. The second
// launch uses different values in both dimensions, so swapped or dropped dimensions show up.
TEST(Profiler, OneRecordPerSubmissionWhileRecording) {
  xpu_test::launch_empty(kDevice0, 64, 1, 64, 1, "before");
  xpu::start_recording();
  xpu_test::launch_empty(kDevice0, 16384, 1, 64, 1, "first");
  xpu_test::launch_empty(kDevice0, 11264, 4, 11, 4, "second");
  xpu::stop_recording();
  xpu_test::launch_empty(kDevice0, 64, 1, 64, 1, "after");

  const std::vector<xpu::KernelRecord> records = xpu::recorded_kernels();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "first");
  EXPECT_EQ(records[1].name, "second");
  EXPECT_EQ(records[0].global_range[0], 16384u);
  EXPECT_EQ(records[0].global_range[1], 1u);
  EXPECT_EQ(records[0].local_range[0], 64u);
  EXPECT_EQ(records[1].global_range[0], 11264u);
  EXPECT_EQ(records[1].global_range[1], 4u);
  EXPECT_EQ(records[1].local_range[0], 11u);
  EXPECT_EQ(records[1].local_range[1], 4u);
  for (const xpu::KernelRecord& r : records) {
    EXPECT_EQ(r.kernel_name, xpu_test::empty_kernel_name());
    // Only requires the path to contain test_kernels.cpp, so any directory prefix passes.
    EXPECT_NE(r.file.find("test_kernels.cpp"), std::string::npos) << r.file;
    EXPECT_GT(r.line, 0u);
    EXPECT_LE(r.start_ns, r.end_ns);
  }
}

// "old" is recorded under the first start, and the second start must discard it, leaving only
// "new".
TEST(Profiler, StartingAgainDropsTheEarlierRecords) {
  xpu::start_recording();
  xpu_test::launch_empty(kDevice0, 1, 1, 1, 1, "old");
  xpu::start_recording();
  xpu_test::launch_empty(kDevice0, 1, 1, 1, 1, "new");
  xpu::stop_recording();
  const std::vector<xpu::KernelRecord> records = xpu::recorded_kernels();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "new");
}

}  // namespace
