#pragma once
// The floating-point environment kernels run in, whatever the host thread that started the
// workers had set.

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Sets the calling thread's floating-point control state to what kernels are written for: round
/// to nearest even, subnormal inputs and results kept (no flush-to-zero, no denormals-are-zero),
/// every exception masked, and on x86 the x87 unit at its default (64-bit significand). The
/// sticky exception flags are cleared. Each worker calls it once when it starts: threads inherit
/// the control state of the thread that creates them, and a caller that flushes subnormals
/// (torch.set_flush_denormal, -ffast-math start-up code) must not change a kernel's results.
void set_kernel_float_environment() noexcept;

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
