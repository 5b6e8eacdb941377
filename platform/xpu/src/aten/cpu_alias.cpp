/*
 * Moves tensors between the CPU and XPU views of the same host memory without copying where it
 * can. Each wrapper is a new Storage whose DataPtr points at the other side's memory and whose
 * context is a heap copy of the other Storage, so the wrapped memory lives as long as the wrapper.
 * cpu_alias and HostAliases lead to the host and xpu_view and to_xpu lead back, with set_layout
 * giving each new tensor the view's metadata.
 */
#include "cpu_alias.hpp"

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/DeviceGuard.h>

#include "../allocator.hpp"
#include "../inflight.hpp"

namespace xpu {
namespace {

void drop_storage(void* storage) { delete static_cast<c10::Storage*>(storage); }

// An XPU tensor's storage must be freed through the in-flight registry like any device memory.
void release_storage(void* storage) {
  // The context is the Storage copy made in to_xpu. Deleting it through the in-flight registry
  // keeps the CPU memory until kernels submitted before the release have run.
  if (storage != nullptr) release_after_submissions(storage, &drop_storage);
}

// Sizes, strides, offset and the lazy conjugate and negative bits: a view that reads its memory
// conjugated or negated must stay one on the other side, or its values change.
void set_layout(at::Tensor& tensor, const at::Tensor& like) {
  tensor.unsafeGetTensorImpl()->set_sizes_and_strides(like.sizes(), like.strides(),
                                                      like.storage_offset());
  tensor._set_conj(like.is_conj());
  tensor._set_neg(like.is_neg());
}

// A CPU storage over the memory of `storage`, which it keeps alive.
c10::Storage cpu_storage_over(const c10::Storage& storage) {
  // The data pointer is the XPU memory. The heap Storage holds a reference to the XPU storage
  // until this CPU DataPtr is destroyed.
  c10::DataPtr memory(storage.data_ptr().get(), new c10::Storage(storage), &drop_storage,
                      c10::Device(c10::DeviceType::CPU));
  // Resizable with the CPU allocator: growing the alias moves it into fresh CPU memory and leaves
  // the XPU memory unchanged, which is_same_memory detects.
  return c10::Storage(c10::Storage::use_byte_size_t(), storage.nbytes(), std::move(memory),
                      c10::GetCPUAllocator(), /*resizable=*/true);
}

at::Tensor cpu_tensor_over(c10::Storage cpu_storage, const at::Tensor& xpu_tensor) {
  at::Tensor alias = at::detail::make_tensor<c10::TensorImpl>(
      std::move(cpu_storage), c10::DispatchKeySet(c10::DispatchKey::CPU), xpu_tensor.dtype());
  set_layout(alias, xpu_tensor);
  return alias;
}

}  // namespace

at::Tensor cpu_alias(const at::Tensor& xpu_tensor) {
  return cpu_tensor_over(cpu_storage_over(xpu_tensor.storage()), xpu_tensor);
}

at::Tensor HostAliases::alias(const at::Tensor& xpu_tensor) {
  const c10::Storage& storage = xpu_tensor.storage();
  const c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
  // Comparing StorageImpl pointers is sound because each stored alias storage keeps its XPU
  // storage, and so the address, alive.
  for (const auto& [xpu_impl, cpu_storage] : storages_) {
    if (xpu_impl == impl) return cpu_tensor_over(cpu_storage, xpu_tensor);
  }
  storages_.emplace_back(impl, cpu_storage_over(storage));
  return cpu_tensor_over(storages_.back().second, xpu_tensor);
}

at::Tensor xpu_view(const c10::Storage& xpu_storage, const at::Tensor& cpu_view) {
  at::Tensor view = at::detail::make_tensor<c10::TensorImpl>(
      c10::Storage(xpu_storage), c10::DispatchKeySet(c10::DispatchKey::XPU), cpu_view.dtype());
  set_layout(view, cpu_view);
  return view;
}

at::Tensor to_xpu(const at::Tensor& cpu, c10::Device device) {
  const c10::Storage& storage = cpu.storage();
  // The memory is taken over only when no other tensor holds it and it meets the device alignment.
  // A fresh result of a CPU kernel is the usual case.
  const bool sole_owner = storage.use_count() == 1 && storage.data_ptr().device().is_cpu() &&
                          storage.data() != nullptr &&
                          reinterpret_cast<uintptr_t>(storage.data()) % kDeviceAlignment == 0;
  if (sole_owner) {
    c10::DataPtr memory(storage.data_ptr().get(), new c10::Storage(storage), &release_storage,
                        device);
    c10::Storage xpu_storage(c10::Storage::use_byte_size_t(), storage.nbytes(), std::move(memory),
                             device_allocator(), /*resizable=*/true);
    at::Tensor result = at::detail::make_tensor<c10::TensorImpl>(
        std::move(xpu_storage), c10::DispatchKeySet(c10::DispatchKey::XPU), cpu.dtype());
    set_layout(result, cpu);
    return result;
  }
  // device_allocator allocates on the current device, so the guard makes that `device`.
  c10::DeviceGuard guard(device);
  // Overlapping layouts (expanded dimensions) cannot be written element by element.
  const at::Tensor layout = cpu.is_non_overlapping_and_dense() ? cpu : cpu.contiguous();
  at::Tensor result = at::detail::empty_strided_generic(
      layout.sizes(), layout.strides(), device_allocator(),
      c10::DispatchKeySet(c10::DispatchKey::XPU), cpu.scalar_type());
  cpu_alias(result).copy_(cpu);
  return result;
}

bool is_same_memory(const at::Tensor& alias, const c10::Storage& xpu_storage) {
  // Data pointers differ once the alias has been grown into new CPU memory.
  return alias.storage().data() == xpu_storage.data();
}

}  // namespace xpu
