// The device allocator, including the release of memory that a pending kernel still uses: under
// AddressSanitizer an early free shows up as a use-after-free in the kernel.
#include <cstdint>
#include <new>
#include <string>

#include <c10/core/DeviceGuard.h>
#include <gtest/gtest.h>

#include "allocator.hpp"
#include "inflight.hpp"
#include "inflight_test_support.hpp"
#include "streams.hpp"
#include "test_kernels.hpp"

namespace {

const c10::Device kDevice0(c10::DeviceType::XPU, 0);

class AllocationSize : public ::testing::TestWithParam<size_t> {};

TEST_P(AllocationSize, IsAlignedWritableAndTaggedWithTheCurrentDevice) {
  c10::DataPtr memory = xpu::device_allocator()->allocate(GetParam());
  ASSERT_NE(memory.get(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.get()) % 64, 0u);
  EXPECT_EQ(memory.device(), kDevice0);
  auto* bytes = static_cast<unsigned char*>(memory.get());
  bytes[0] = 1;
  bytes[GetParam() - 1] = 2;
}

INSTANTIATE_TEST_SUITE_P(Bytes, AllocationSize,
                         ::testing::Values(size_t{1}, size_t{63}, size_t{64}, size_t{65},
                                           size_t{4096}, size_t{1} << 20),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "bytes_" + std::to_string(info.param);
                         });

TEST(DeviceAllocator, ZeroBytesGiveANullPointerOfTheDevice) {
  c10::DataPtr memory = xpu::device_allocator()->allocate(0);
  EXPECT_EQ(memory.get(), nullptr);
  EXPECT_EQ(memory.device(), kDevice0);
}

TEST(DeviceAllocator, AllocatesOnTheCurrentDevice) {
  c10::DeviceGuard guard(c10::Device(c10::DeviceType::XPU, 1));
  EXPECT_EQ(xpu::device_allocator()->allocate(16).device(),
            c10::Device(c10::DeviceType::XPU, 1));
}

// Holds device 0's current stream behind a kernel that waits for the host, so that kernels
// submitted meanwhile are certainly pending.
class HeldBackStream {
 public:
  HeldBackStream() : gate_(xpu::device_allocator()->allocate(2 * sizeof(int32_t))) {
    xpu::synchronize_device(0);
    flag()[0] = 0;
    flag()[1] = 0;
    xpu_test::launch_wait_for_flag(kDevice0, &flag()[0], &flag()[1], 60'000'000);
  }
  /// Lets the stream go on and waits until it has run everything; true unless the gate timed out.
  bool release() {
    __atomic_store_n(&flag()[0], 1, __ATOMIC_RELEASE);
    xpu::synchronize_device(0);
    return flag()[1] == 1;
  }

 private:
  int32_t* flag() { return static_cast<int32_t*>(gate_.get()); }
  c10::DataPtr gate_;
};

TEST(DeviceAllocator, ReleaseWaitsForAKernelStillWritingTheMemory) {
  const int64_t count = 1024;
  c10::DataPtr target = xpu::device_allocator()->allocate(count * sizeof(float));
  HeldBackStream held;
  xpu_test::launch_delayed_fill(kDevice0, static_cast<float*>(target.get()), count, 3.0f, 0);
  target.clear();
  EXPECT_EQ(xpu::deferred_release_count(), 1u);
  ASSERT_TRUE(held.release());
  EXPECT_EQ(xpu::deferred_release_count(), 0u);
}

TEST(DeviceAllocator, ReleaseKeepsTheSourceOfAPendingCopyReadable) {
  const int64_t count = 256;
  c10::DataPtr source = xpu::device_allocator()->allocate(count * sizeof(float));
  c10::DataPtr target = xpu::device_allocator()->allocate(count * sizeof(float));
  auto* values = static_cast<float*>(source.get());
  for (int64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i);
  HeldBackStream held;
  xpu_test::launch_delayed_copy(kDevice0, values, static_cast<float*>(target.get()), count, 0);
  source.clear();
  // Memory freed too early would likely be handed out again here and overwritten.
  c10::DataPtr reuse = xpu::device_allocator()->allocate(count * sizeof(float));
  auto* garbage = static_cast<float*>(reuse.get());
  for (int64_t i = 0; i < count; ++i) garbage[i] = -1.0f;
  ASSERT_TRUE(held.release());
  const auto* copied = static_cast<const float*>(target.get());
  for (int64_t i = 0; i < count; ++i) ASSERT_EQ(copied[i], static_cast<float>(i)) << "at " << i;
}

// Were it run, the kernel would write into memory that may already be freed: its output dropped
// while the failure unwinds.
TEST(SubmissionTracking, ASubmissionThatCannotBeNotedNeverRuns) {
  const int64_t count = 1024;
  c10::DataPtr target = xpu::device_allocator()->allocate(count * sizeof(float));
  auto* values = static_cast<float*>(target.get());
  for (int64_t i = 0; i < count; ++i) values[i] = -1.0f;
  xpu::test_support::fail_next_submission_notes(1);
  EXPECT_THROW(xpu_test::launch_delayed_fill(kDevice0, values, count, 3.0f, 1000), std::bad_alloc);
  xpu::synchronize_device(0);
  for (int64_t i = 0; i < count; ++i) ASSERT_EQ(values[i], -1.0f) << "at " << i;
}

TEST(SubmissionTracking, AStreamGoesOnInOrderPastASubmissionThatCouldNotBeNoted) {
  c10::DataPtr memory = xpu::device_allocator()->allocate(8 * sizeof(int64_t));
  auto* log = static_cast<int64_t*>(memory.get());
  log[0] = 0;
  HeldBackStream held;
  xpu_test::launch_append(kDevice0, log, 1, 0);
  xpu::test_support::fail_next_submission_notes(1);
  EXPECT_THROW(xpu_test::launch_append(kDevice0, log, 2, 0), std::bad_alloc);
  xpu_test::launch_append(kDevice0, log, 3, 0);
  ASSERT_TRUE(held.release());
  ASSERT_EQ(log[0], 2);
  EXPECT_EQ(log[1], 1);
  EXPECT_EQ(log[2], 3);
}

TEST(SubmissionTracking, CompletedSubmissionsBehindAHeldStreamDoNotAccumulate) {
  constexpr int kLaunches = 20000;
  const c10::Device device1(c10::DeviceType::XPU, 1);
  HeldBackStream held;  // device 0's first pending submission stays at the front of the registry
  for (int i = 0; i < kLaunches; ++i) xpu_test::launch_empty(device1, 1, 1, 1, 1, "short");
  EXPECT_LT(xpu::noted_submission_count(), static_cast<size_t>(kLaunches / 2));
  ASSERT_TRUE(held.release());
  xpu::synchronize_device(1);
}

TEST(DeviceAllocator, ReleaseIsImmediateWhenNothingIsPending) {
  xpu::synchronize_device(0);
  xpu::synchronize_device(1);
  c10::DataPtr memory = xpu::device_allocator()->allocate(128);
  memory.clear();
  EXPECT_EQ(xpu::deferred_release_count(), 0u);
}

}  // namespace
