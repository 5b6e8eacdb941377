#include "resize.hpp"

#include <ATen/ATen.h>
#include <ATen/NativeFunctions.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

#include "../streams.hpp"

namespace xpu {

const at::Tensor& resize_xpu_(const at::Tensor& self, at::IntArrayRef size,
                              c10::optional<c10::MemoryFormat> memory_format) {
  // The storage is reallocated through its own allocator, which allocates on the current device,
  // and the old contents are copied by the host, so kernels must be done with them.
  c10::DeviceGuard guard(self.device());
  synchronize_device(self.device().index());
  return at::native::resize_(self, size, memory_format);
}

namespace {

const at::Tensor& resize_(const at::Tensor& self, c10::SymIntArrayRef size,
                          c10::optional<c10::MemoryFormat> memory_format) {
  return resize_xpu_(self, c10::asIntArrayRefSlow(size), memory_format);
}

TORCH_LIBRARY_IMPL(aten, XPU, m) { m.impl("resize_", TORCH_FN(resize_)); }

}  // namespace
}  // namespace xpu
