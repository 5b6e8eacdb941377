// Copies between CPU and XPU tensors and between XPU tensors. Copies within one XPU device are
// kernels on its current stream where they can be (device_copy); the others run on the host once
// the devices involved have run the work already submitted to them.
#include <ATen/ATen.h>
#include <torch/library.h>

#include "../streams.hpp"
#include "cpu_alias.hpp"
#include "device_copy.hpp"

namespace xpu {
namespace {

at::Tensor host_view(const at::Tensor& tensor, HostAliases& aliases) {
  if (!tensor.is_xpu()) return tensor;
  synchronize_device(tensor.device().index());
  return aliases.alias(tensor);
}

// Both directions and XPU to XPU: the dispatcher comes here whenever either tensor is on an XPU
// device. Copies within one device are ordered on its current stream and return at once; the
// others are synchronous. non_blocking changes neither. The host's copy sees the lazy conjugate
// and negative bits of both sides on their aliases and resolves them as PyTorch's CPU copy does;
// views of one storage are views of one alias storage, so it also refuses overlaps as it does.
at::Tensor& copy_(at::Tensor& self, const at::Tensor& src, bool /*non_blocking*/) {
  TORCH_CHECK(self.is_xpu() || self.is_cpu(), "copy_: self must be a CPU or XPU tensor, got ",
              self.device());
  TORCH_CHECK(src.is_xpu() || src.is_cpu(), "copy_: src must be a CPU or XPU tensor, got ",
              src.device());
  if (copies_on_device(self, src)) {
    copy_on_device(self, src);
    return self;
  }
  HostAliases aliases;
  host_view(self, aliases).copy_(host_view(src, aliases));
  return self;
}

TORCH_LIBRARY_IMPL(aten, XPU, m) { m.impl("copy_", TORCH_FN(copy_)); }

}  // namespace
}  // namespace xpu
