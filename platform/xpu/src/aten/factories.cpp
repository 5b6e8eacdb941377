// Allocation of XPU tensors: empty and empty_strided on the device allocator.
#include <ATen/EmptyTensor.h>
#include <c10/core/DeviceGuard.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

#include "../allocator.hpp"

namespace xpu {
namespace {

// The key set given to every tensor made here, so operators on those tensors dispatch to the XPU
// registrations.
constexpr c10::DispatchKeySet kXpuKeys{c10::DispatchKey::XPU};

void check_options(c10::optional<c10::Layout> layout, c10::optional<bool> pin_memory) {
  // An absent option counts as the default, strided and unpinned; the message dereferences layout
  // only on failure, which needs a layout to have been given.
  TORCH_CHECK(layout.value_or(c10::kStrided) == c10::kStrided,
              "layout must be strided for XPU tensors, got ", *layout);
  TORCH_CHECK(!pin_memory.value_or(false), "pin_memory is only for CPU tensors, not XPU tensors");
}

// The allocator allocates on the current device, so the requested device becomes current for
// the allocation (a device without an index means the current one).
c10::Device device_or_current(c10::optional<c10::Device> device) {
  return device.value_or(c10::Device(c10::DeviceType::XPU));
}

at::Tensor empty_memory_format(c10::SymIntArrayRef size, c10::optional<c10::ScalarType> dtype,
                               c10::optional<c10::Layout> layout,
                               c10::optional<c10::Device> device, c10::optional<bool> pin_memory,
                               c10::optional<c10::MemoryFormat> memory_format) {
  check_options(layout, pin_memory);
  // The guard puts the previous current device back when the function returns, after the
  // allocation.
  c10::DeviceGuard guard(device_or_current(device));
  // asIntArrayRefSlow expects concrete sizes; without a dtype the default dtype is used, Float
  // unless it was changed.
  return at::detail::empty_generic(c10::asIntArrayRefSlow(size), device_allocator(), kXpuKeys,
                                   dtype.value_or(c10::get_default_dtype_as_scalartype()),
                                   memory_format);
}

at::Tensor empty_strided(c10::SymIntArrayRef size, c10::SymIntArrayRef stride,
                         c10::optional<c10::ScalarType> dtype, c10::optional<c10::Layout> layout,
                         c10::optional<c10::Device> device, c10::optional<bool> pin_memory) {
  check_options(layout, pin_memory);
  c10::DeviceGuard guard(device_or_current(device));
  // No memory format here: the given strides fix the layout of the new tensor.
  return at::detail::empty_strided_generic(
      c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride), device_allocator(), kXpuKeys,
      dtype.value_or(c10::get_default_dtype_as_scalartype()));
}

// Registered under the XPU key of the aten library, so aten::empty.memory_format and
// aten::empty_strided on an XPU device run these.
TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("empty.memory_format", TORCH_FN(empty_memory_format));
  m.impl("empty_strided", TORCH_FN(empty_strided));
}

}  // namespace
}  // namespace xpu
