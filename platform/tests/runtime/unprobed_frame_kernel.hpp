#pragma once
// A kernel built without stack-clash protection, as code from a library built without it would be.
#include <cstddef>

#include <sycl/sycl.hpp>

namespace runtime_test {

/// Unprobed frames: one of `lead_bytes`, then 48 KiB ones, each allocated in one step and first
/// touched at its lowest byte, far past the end of any work-item stack. The lead shifts where the
/// first touch beneath the stack lands: anywhere up to one frame below it.
struct UnprobedRecursionKernel {
  size_t lead_bytes;
  void operator()(sycl::nd_item<2> item) const;
};

}  // namespace runtime_test
