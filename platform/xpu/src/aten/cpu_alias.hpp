#pragma once
// CPU tensors over XPU memory and back: the emulated device's memory is host memory, so CPU
// kernels can work on it in place once the device has finished with it.
#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/Storage.h>

#include <utility>
#include <vector>

namespace xpu {

/// A CPU tensor over the memory of `xpu_tensor`, with its dtype, sizes, strides, offset and lazy
/// conjugate and negative bits. It keeps the XPU storage alive. Its storage is resizable: growing
/// it moves it to new CPU memory (see is_same_memory). The caller synchronises the device before
/// touching the memory.
at::Tensor cpu_alias(const at::Tensor& xpu_tensor);

/// The CPU aliases of the XPU tensors of one host operation. Aliases of tensors that share an XPU
/// storage share one CPU storage, so that PyTorch's CPU kernels see the sharing as they would
/// among CPU tensors: they refuse a partial overlap of what they read and write, and treat a
/// full overlap as one tensor. Holds its storages (and so the XPU ones) until it is destroyed.
/// Not thread-safe; one per operation.
class HostAliases {
 public:
  /// cpu_alias(xpu_tensor), over the CPU storage of an earlier alias of the same XPU storage
  /// if there is one.
  at::Tensor alias(const at::Tensor& xpu_tensor);

 private:
  std::vector<std::pair<const c10::StorageImpl*, c10::Storage>> storages_;
};

/// An XPU tensor over `xpu_storage` with the dtype, sizes, strides, offset and lazy conjugate and
/// negative bits of `cpu_view`, a view of a cpu_alias of that storage.
at::Tensor xpu_view(const c10::Storage& xpu_storage, const at::Tensor& cpu_view);

/// An XPU tensor on `device` with the values of the CPU tensor `cpu`. Takes over the CPU memory
/// (with its lazy conjugate and negative bits) when nobody else holds it, otherwise copies it
/// (resolving them).
at::Tensor to_xpu(const at::Tensor& cpu, c10::Device device);

/// Whether the CPU alias still points at the memory of the XPU storage it was made for.
bool is_same_memory(const at::Tensor& alias, const c10::Storage& xpu_storage);

}  // namespace xpu
