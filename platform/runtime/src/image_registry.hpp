#pragma once
// The runtime's view of the registered device images: verifying a launch's kernel.
#include <cstdint>
#include <string>

#include <sycl/device.hpp>

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Looks `kernel_name` up in the registered images and returns the shared local memory its entry
/// declares. Raises sycl::exception: errc::runtime if no registered image carries the kernel,
/// errc::kernel_not_supported if every image that carries it requires an aspect `dev` lacks.
/// Thread-safe.
uint32_t verified_kernel_slm_bytes(const std::string& kernel_name, const device& dev);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
