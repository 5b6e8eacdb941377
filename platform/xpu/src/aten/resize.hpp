#pragma once
// resize_ of XPU tensors.
#include <ATen/core/Tensor.h>
#include <c10/core/MemoryFormat.h>

namespace xpu {

/// Resizes `self` as Tensor::resize_ does. Growing the storage moves it to new memory of the
/// tensor's device with the old contents, after the device has run the work submitted to it.
const at::Tensor& resize_xpu_(const at::Tensor& self, at::IntArrayRef size,
                              c10::optional<c10::MemoryFormat> memory_format);

}  // namespace xpu
