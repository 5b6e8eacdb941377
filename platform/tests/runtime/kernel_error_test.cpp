// Errors inside kernels: a divergent barrier and exceptions are errors of the launch, raised at
// wait() with their message, never a hang; the failed group is unwound and the queue stays usable.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sycl/ext/plexa.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using runtime_test::image_of;
using runtime_test::launch;

constexpr uint32_t kSlmBytes = 256;
constexpr size_t kFailingGroup = 3;

enum class Fault {
  none,
  end_before_barrier,      // one work-item returns while the rest wait at the barrier
  extra_barrier,           // odd work-items pass one barrier more than even ones
  throw_before_barrier,    // a std::exception before anyone reached a barrier
  throw_after_barrier,     // a std::exception while the others wait at the next barrier
  slm_past_declared_size,  // device_fault from an SLM store one word past the declared size
  throw_non_standard,      // an int
  throw_sycl_exception,    // keeps its own code
};

// Counts live instances, so a test can see that abandoned work-items were unwound.
struct LiveCounter {
  explicit LiveCounter(std::atomic<int>* live) : live_(live) { live_->fetch_add(1); }
  ~LiveCounter() { live_->fetch_sub(1); }
  LiveCounter(const LiveCounter&) = delete;
  LiveCounter& operator=(const LiveCounter&) = delete;
  std::atomic<int>* live_;
};

void barrier() {
  plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
  plexa::barrier();
}

struct FaultyKernel {
  Fault fault;
  std::atomic<int>* live;
  std::atomic<int>* completed;  // work-items that ran to their end

  void operator()(sycl::nd_item<2> item) const {
    LiveCounter counter(live);
    const size_t lid = item.get_local_linear_id();
    const bool failing_group = item.get_group(0) == kFailingGroup;
    if (failing_group) {
      switch (fault) {
        case Fault::end_before_barrier:
          if (lid == 5) return;
          break;
        case Fault::extra_barrier:
          if (lid % 2 == 1) barrier();
          break;
        case Fault::throw_before_barrier:
          if (lid == 7) throw std::runtime_error("bad value in work-item 7");
          break;
        case Fault::slm_past_declared_size:
          if (lid == 2) {
            plexa::slm_block_store<uint32_t, 1, 4>(kSlmBytes, plexa::simd<uint32_t, 1>(1u));
          }
          break;
        case Fault::throw_non_standard:
          if (lid == 1) throw 42;
          break;
        case Fault::throw_sycl_exception:
          if (lid == 0) throw sycl::exception(sycl::errc::invalid, "kernel gave up");
          break;
        default: break;
      }
    }
    plexa::slm_block_store<uint32_t, 1, 4>(kSlmBytes - 4, plexa::simd<uint32_t, 1>(1u));
    barrier();
    if (failing_group && fault == Fault::throw_after_barrier && lid == 0) {
      throw std::logic_error("gave up after the first barrier");
    }
    barrier();
    completed->fetch_add(1);
  }
};

const plexa::image_registration kImages({image_of<FaultyKernel>(kSlmBytes)});

const sycl::nd_range<2> kRange(sycl::range<2>(16 * 64, 1), sycl::range<2>(64, 1));

struct FaultCase {
  const char* id;
  Fault fault;
  sycl::errc code;
  const char* message_part;
};

class KernelFault : public testing::TestWithParam<FaultCase> {};

TEST_P(KernelFault, IsRaisedAtQueueWaitAndTheQueueStaysUsable) {
  const FaultCase c = GetParam();
  std::atomic<int> live{0}, completed{0};
  sycl::queue q;
  launch(q, kRange, FaultyKernel{c.fault, &live, &completed});
  try {
    q.wait();
    FAIL() << "the fault was not reported";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), c.code) << e.what();
    EXPECT_EQ(e.category(), sycl::sycl_category());
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("work-group {3, 0}"), std::string::npos) << e.what();
  }
  EXPECT_EQ(live.load(), 0) << "work-items of the failed group were not unwound";
  EXPECT_LT(completed.load(), 16 * 64) << "the failed group ran to its end";

  // The error was raised once; the next launch on the same queue runs normally.
  completed = 0;
  launch(q, kRange, FaultyKernel{Fault::none, &live, &completed});
  EXPECT_NO_THROW(q.wait());
  EXPECT_EQ(completed.load(), 16 * 64);
  EXPECT_EQ(live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KernelFault,
    testing::Values(FaultCase{"end_before_barrier", Fault::end_before_barrier, sycl::errc::kernel,
                              "divergent barrier"},
                    FaultCase{"extra_barrier", Fault::extra_barrier, sycl::errc::kernel,
                              "divergent barrier"},
                    FaultCase{"throw_before_barrier", Fault::throw_before_barrier,
                              sycl::errc::kernel, "bad value in work-item 7"},
                    FaultCase{"throw_after_barrier", Fault::throw_after_barrier, sycl::errc::kernel,
                              "gave up after the first barrier"},
                    FaultCase{"slm_past_declared_size", Fault::slm_past_declared_size,
                              sycl::errc::kernel, "outside the declared 256 bytes"},
                    FaultCase{"throw_non_standard", Fault::throw_non_standard, sycl::errc::kernel,
                              "not a std::exception"},
                    FaultCase{"throw_sycl_exception", Fault::throw_sycl_exception,
                              sycl::errc::invalid, "kernel gave up"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.id); });

TEST(LaunchError, EventWaitAndThrowRaisesItsOwnLaunchError) {
  std::atomic<int> live{0}, completed{0};
  sycl::queue q;
  sycl::event good = launch(q, kRange, FaultyKernel{Fault::none, &live, &completed});
  sycl::event bad = launch(q, kRange, FaultyKernel{Fault::throw_before_barrier, &live, &completed});
  EXPECT_NO_THROW(bad.wait());
  EXPECT_TRUE(bad.is_complete());
  EXPECT_NO_THROW(good.wait_and_throw());
  EXPECT_THROW(bad.wait_and_throw(), sycl::exception);
  // The queue keeps the error too, and raises it once.
  EXPECT_THROW(q.wait(), sycl::exception);
  EXPECT_NO_THROW(q.wait());
}

TEST(LaunchError, QueueRaisesTheFirstErrorAndLaterLaunchesStillRun) {
  std::atomic<int> live{0}, completed{0};
  sycl::queue q;
  launch(q, kRange, FaultyKernel{Fault::throw_before_barrier, &live, &completed});
  launch(q, kRange, FaultyKernel{Fault::end_before_barrier, &live, &completed});
  launch(q, kRange, FaultyKernel{Fault::none, &live, &completed});
  try {
    q.wait();
    FAIL() << "no error raised";
  } catch (const sycl::exception& e) {
    EXPECT_NE(std::string(e.what()).find("bad value in work-item 7"), std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(q.wait()) << "the second error should have been dropped";
  EXPECT_GE(completed.load(), 16 * 64) << "the launch after the failures did not run";
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
