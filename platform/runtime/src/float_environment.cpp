#include "float_environment.hpp"

#include <cfenv>

namespace sycl {
inline namespace _V1 {
namespace detail {

void set_kernel_float_environment() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // MXCSR: all six exceptions masked (bits 7-12), round to nearest (bits 13-14 clear), FTZ (bit
  // 15) and DAZ (bit 6) clear, no flag set. x87: all exceptions masked, 64-bit significand, round
  // to nearest. fesetenv(FE_DFL_ENV) would do as much on current C libraries, but whether it
  // clears FTZ and DAZ, which are not C's, is not promised.
  const unsigned int mxcsr = 0x1F80;
  const unsigned short x87_control = 0x037F;
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(x87_control));
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
#else
  std::fesetenv(FE_DFL_ENV);
#endif
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
