#pragma once
// Copies between XPU tensors of one device as a kernel on the device's current stream: ordered
// with the other work of the stream, and the host does not wait for it.
#include <ATen/core/Tensor.h>

namespace xpu {

/// Whether copy_on_device can perform `self.copy_(src)`: both on the same XPU device; `src`
/// broadcasts to `self`'s sizes; both of real element types (Bool, integers, Half, Float,
/// Double) without a lazy conjugate bit, and a lazy negative bit differing between them
/// only when both are floating point; no element of `self` aliases another and the memory of
/// `self` and `src` is disjoint. Other copies take the host's way. Cheap; does not wait.
bool copies_on_device(const at::Tensor& self, const at::Tensor& src);

/// Submits `self.copy_(src)` to the queue of the current stream of their device and returns
/// without waiting. Each element converts as PyTorch's CPU copy converts it (so the results are
/// the bits a host copy gives); a differing negative bit negates it in `self`'s element type.
/// The submission is tracked, so memory released after this call outlives the copy. Requires
/// copies_on_device(self, src). Submits nothing for an empty `self`.
void copy_on_device(const at::Tensor& self, const at::Tensor& src);

}  // namespace xpu
