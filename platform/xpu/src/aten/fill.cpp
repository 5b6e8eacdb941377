// fill_ and zero_ of XPU tensors, written by the host once the device has run its earlier work.
#include <ATen/ATen.h>
#include <torch/library.h>

#include "../streams.hpp"
#include "cpu_alias.hpp"

namespace xpu {
namespace {

at::Tensor& fill_scalar_(at::Tensor& self, const at::Scalar& value) {
  synchronize_device(self.device().index());
  cpu_alias(self).fill_(value);
  return self;
}

at::Tensor& zero_(at::Tensor& self) { return fill_scalar_(self, 0); }

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("fill_.Scalar", TORCH_FN(fill_scalar_));
  m.impl("zero_", TORCH_FN(zero_));
}

}  // namespace
}  // namespace xpu
