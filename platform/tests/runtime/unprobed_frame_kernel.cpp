// Compiled with -fno-stack-clash-protection (see CMakeLists.txt).
#include "unprobed_frame_kernel.hpp"

namespace runtime_test {

namespace {

constexpr size_t kFrameBytes = 48 * 1024;
constexpr unsigned kDepth = 128;  // 6 MiB of frames

// noinline, and frame[0] written before recursing: each call keeps its own unprobed 48 KiB frame,
// first touched at its lowest byte.
__attribute__((noinline)) unsigned descend(unsigned depth) {
  volatile unsigned char frame[kFrameBytes];
  frame[0] = static_cast<unsigned char>(depth);
  if (depth == 0) return frame[0];
  const unsigned below = descend(depth - 1);
  frame[kFrameBytes - 1] = static_cast<unsigned char>(below);
  return frame[0] + below;
}

}  // namespace

void UnprobedRecursionKernel::operator()(sycl::nd_item<2>) const {
  // The extra byte keeps lead[lead_bytes] in bounds when lead_bytes is 0, and the store after
  // descend keeps the lead allocated beneath every frame.
  volatile unsigned char* lead = static_cast<unsigned char*>(__builtin_alloca(lead_bytes + 1));
  lead[0] = 1;
  descend(kDepth);
  lead[lead_bytes] = 2;
}

}  // namespace runtime_test
