// A work-item that outgrows its stack ends the process with a message naming the kernel, instead
// of writing past the stack into memory that is not its own; any other fault in a kernel reaches
// the SIGSEGV handler the process had before, or the default action.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include "test_images.hpp"
#include "unprobed_frame_kernel.hpp"

namespace {

using runtime_test::image_of;
using runtime_test::launch;
using runtime_test::UnprobedRecursionKernel;

// More than the work-item stack of any build, sanitizer builds included.
constexpr size_t kOversizedFrameBytes = 4 << 20;

// Built with stack-clash protection, as all kernel code is: its frame is probed page by page, so
// the first probe beneath the stack hits the guard region.
struct OversizedFrameKernel {
  void operator()(sycl::nd_item<2> item) const {
    volatile unsigned char frame[kOversizedFrameBytes];
    const size_t i = item.get_local_linear_id();
    frame[i] = 1;
    frame[i] = frame[i] + 1;
  }
};

// A store into the unmapped first page, as through a member of a null struct pointer. Not null
// itself, so that the undefined-behaviour sanitizer lets the store reach the memory.
struct WildStoreKernel {
  volatile int* target;
  void operator()(sycl::nd_item<2>) const { *target = 1; }
};

const sycl::ext::plexa::image_registration kImages(
    {image_of<OversizedFrameKernel>(), image_of<UnprobedRecursionKernel>(),
     image_of<WildStoreKernel>()});

const sycl::nd_range<2> kRange(sycl::range<2>(8, 1), sycl::range<2>(8, 1));

template <typename Kernel>
void run(const Kernel& kernel, const sycl::nd_range<2>& range = kRange) {
  sycl::queue q;
  launch(q, range, kernel);
  q.wait();
}

volatile int* unmapped_address() { return reinterpret_cast<volatile int*>(64); }

constexpr int kPreviousHandlerExitCode = 3;

void previous_handler(int) {
  constexpr char kMessage[] = "the previous SIGSEGV handler ran\n";
  (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(kPreviousHandlerExitCode);
}

void install_previous_handler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &previous_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

// Each death test runs in a freshly started process, so the engine (and its SIGSEGV handler) is
// set up inside the test, after anything the test installs first.
class StackOverflowDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StackOverflowDeathTest, OversizedFrameEndsTheProcessNamingTheKernel) {
  EXPECT_DEATH(run(OversizedFrameKernel{}),
               "fatal error: stack overflow in kernel _ZTS.*OversizedFrameKernel.*: a work-item "
               "needed more than its [0-9]+ KiB of stack");
}

// Code built without probes moves the stack pointer by a whole frame before touching it; the guard
// region is large enough to catch frames of tens of KiB wherever the first touch lands. One
// work-item, so that its worker has no other stack beneath whose guard could catch it instead.
class UnprobedFrameDeathTest : public StackOverflowDeathTest,
                               public testing::WithParamInterface<size_t> {};

TEST_P(UnprobedFrameDeathTest, IsCaughtByTheGuardRegion) {
  const sycl::nd_range<2> one_item(sycl::range<2>(1, 1), sycl::range<2>(1, 1));
  EXPECT_DEATH(run(UnprobedRecursionKernel{GetParam()}, one_item),
               "fatal error: stack overflow in kernel _ZTS.*UnprobedRecursionKernel");
}

INSTANTIATE_TEST_SUITE_P(LeadBytes, UnprobedFrameDeathTest,
                         testing::Values(0, 8 << 10, 16 << 10, 24 << 10, 32 << 10, 40 << 10),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "lead_" + std::to_string(info.param >> 10) + "KiB";
                         });

TEST_F(StackOverflowDeathTest, OtherKernelFaultsReachThePreviousHandler) {
  EXPECT_EXIT(
      {
        install_previous_handler();
        run(WildStoreKernel{unmapped_address()});
      },
      testing::ExitedWithCode(kPreviousHandlerExitCode), "the previous SIGSEGV handler ran");
}

// Without a handler of its own the process keeps the default action: killed by the signal.
// Sanitizer builds keep AddressSanitizer's report of the fault.
TEST_F(StackOverflowDeathTest, OtherKernelFaultsKeepTheProcessesOwnHandling) {
#if defined(PLEXA_SANITIZE_FIBERS)
  EXPECT_DEATH(run(WildStoreKernel{unmapped_address()}),
               "AddressSanitizer: SEGV on unknown address");
#else
  EXPECT_EXIT(run(WildStoreKernel{unmapped_address()}), testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
