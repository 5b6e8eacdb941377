#pragma once
// The error a kernel raises for an access the device cannot make. Kernel-visible.
#include <stdexcept>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// Raised inside a kernel for a transfer or register access the device cannot make (a misaligned
/// address, bytes outside the shared local memory, a region outside its vector). The runtime
/// reports it as an error of the launch at wait().
class device_fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
