// set_: an XPU tensor becomes a view of another XPU storage, or of a new empty one. The host
// kernels would point a CPU alias at the storage, which cannot carry over to the XPU tensor.
#include <ATen/ATen.h>
#include <ATen/NativeFunctions.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

#include "../allocator.hpp"
#include "../streams.hpp"

namespace xpu {
namespace {

at::Tensor& set_storage_with_offset(at::Tensor& self, at::Storage source,
                                    c10::SymInt storage_offset, c10::SymIntArrayRef size,
                                    c10::SymIntArrayRef stride) {
  TORCH_CHECK(source.device() == self.device(), "set_: source must be a storage of ",
              self.device(), ", got one of ", source.device());
  // A size beyond the storage grows it on the device, with the host copying the old contents.
  c10::DeviceGuard guard(self.device());
  synchronize_device(self.device().index());
  return at::native::set_storage_cpu_(self, std::move(source), storage_offset.expect_int(),
                                      c10::asIntArrayRefSlow(size),
                                      c10::asIntArrayRefSlow(stride));
}

at::Tensor& set_storage(at::Tensor& self, at::Storage source) {
  return at::native::set_(self, std::move(source));
}

at::Tensor& set_tensor(at::Tensor& self, const at::Tensor& source) {
  return at::native::set_tensor_(self, source);
}

at::Tensor& set_empty(at::Tensor& self) {
  c10::DeviceGuard guard(self.device());  // the allocator tags memory with the current device
  at::Storage empty(at::Storage::use_byte_size_t(), 0, device_allocator(), /*resizable=*/true);
  return self.set_(std::move(empty), 0, {0}, {});
}

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("set_.source_Storage", TORCH_FN(set_storage));
  m.impl("set_.source_Storage_storage_offset", TORCH_FN(set_storage_with_offset));
  m.impl("set_.source_Tensor", TORCH_FN(set_tensor));
  m.impl("set_", TORCH_FN(set_empty));
}

}  // namespace
}  // namespace xpu
