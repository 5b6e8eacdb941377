// Kernels run in the floating-point environment they are written for (round to nearest, subnormals
// kept, exceptions masked), whatever control state the thread that started the workers had.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include "test_images.hpp"

#if defined(__x86_64__)

namespace {

using runtime_test::image_of;
using runtime_test::launch;

constexpr uint32_t kMxcsrControlMask = 0xFFC0;  // everything but the sticky exception flags
constexpr uint32_t kKernelMxcsr = 0x1F80;       // exceptions masked, round to nearest, no FTZ/DAZ
constexpr uint16_t kKernelX87Control = 0x037F;  // exceptions masked, 64-bit significand, nearest

uint32_t read_mxcsr() {
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}
void write_mxcsr(uint32_t csr) { __asm__ volatile("ldmxcsr %0" : : "m"(csr)); }
uint16_t read_x87_control() {
  uint16_t control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control;
}
void write_x87_control(uint16_t control) { __asm__ volatile("fldcw %0" : : "m"(control)); }

// What a work-item sees: the control registers and the bits of a product whose exact result is
// subnormal (as bits: the host thread that reads them treats subnormals as zero).
struct ReportFloatEnvironment {
  uint32_t* mxcsr;
  uint16_t* x87_control;
  uint32_t* subnormal_product_bits;
  const float* factors;  // read through memory, so the product is computed at run time
  void operator()(sycl::nd_item<2>) const {
    *mxcsr = read_mxcsr();
    *x87_control = read_x87_control();
    *subnormal_product_bits = __builtin_bit_cast(uint32_t, factors[0] * factors[1]);
  }
};

const sycl::ext::plexa::image_registration kImages({image_of<ReportFloatEnvironment>()});

// Runs in a fresh process (a death test), so that this thread is the one the workers are started
// from: it flushes subnormals, treats subnormal inputs as zero and rounds toward zero before the
// first queue exists. Exits 0 when the kernel saw its own environment, 1 otherwise.
[[noreturn]] void launch_from_a_flushing_thread() {
  write_mxcsr(kKernelMxcsr | 0x8000 /* FTZ */ | 0x0040 /* DAZ */ | 0x6000 /* toward zero */);
  write_x87_control(0x0C7F);  // toward zero, 24-bit significand
  uint32_t mxcsr = 0;
  uint16_t x87_control = 0;
  uint32_t product_bits = 0;
  const float factors[2] = {0x1p-70f, 0x1p-70f};  // 2^-140: subnormal in binary32
  sycl::queue q;
  launch(q, sycl::nd_range<2>(sycl::range<2>(1, 1), sycl::range<2>(1, 1)),
         ReportFloatEnvironment{&mxcsr, &x87_control, &product_bits, factors});
  q.wait();
  const bool ok = (mxcsr & kMxcsrControlMask) == kKernelMxcsr &&
                  x87_control == kKernelX87Control &&
                  product_bits == 0x200;  // 2^-140 = 2^9 * 2^-149
  std::fprintf(stderr, "kernel saw mxcsr %#x, x87 control %#x, 2^-70 * 2^-70 with bits %#x\n",
               static_cast<unsigned>(mxcsr & kMxcsrControlMask), static_cast<unsigned>(x87_control),
               static_cast<unsigned>(product_bits));
  std::_Exit(ok ? 0 : 1);
}

TEST(FloatEnvironment, KernelsIgnoreTheControlStateOfTheThreadThatStartedTheWorkers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no workers yet
  EXPECT_EXIT(launch_from_a_flushing_thread(), testing::ExitedWithCode(0),
              "kernel saw mxcsr 0x1f80, x87 control 0x37f, 2\\^-70 \\* 2\\^-70 with bits 0x200");
}

}  // namespace

#endif  // __x86_64__
