// Every ATen operator without an XPU kernel of its own runs on the CPU over the same memory, once
// the devices involved have run the work submitted to them.
//
// XPU tensor arguments become CPU aliases of their memory (arguments of one XPU storage aliases of
// one CPU storage, so that the CPU kernel's overlap checks see what they share), and an XPU device
// argument becomes the CPU; in-place and out= results are the original XPU tensors again, views
// of an argument are XPU views of its storage, and new results become XPU tensors on the device
// of the first XPU tensor argument (or of the device argument).
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>
#include <c10/core/DeviceGuard.h>
#include <torch/library.h>

#include "../streams.hpp"
#include "cpu_alias.hpp"
#include "resize.hpp"

namespace xpu {
namespace {

// torch's CPU kernels for matrix products have no Half variant. A GPU accumulates Half products
// in float and rounds each result once, so these run on float copies and round once at the end.
bool computes_half_in_float(const c10::OperatorName& name) {
  static const std::unordered_set<std::string> ops = {
      "aten::mm",   "aten::addmm", "aten::bmm", "aten::baddbmm", "aten::addbmm",
      "aten::mv",   "aten::addmv", "aten::dot", "aten::vdot",    "aten::_addmm_activation"};
  return ops.count(name.name) > 0;
}

struct ConvertedTensor {
  at::Tensor original;  // the XPU tensor the caller passed
  at::Tensor alias;     // a CPU tensor over its memory
  at::Tensor stand_in;  // what the CPU kernel sees: the alias, or a float copy of a Half alias
  bool written;         // an in-place or out= argument
};

class HostCall {
 public:
  explicit HostCall(bool half_in_float) : half_in_float_(half_in_float) {}

  // The kernels of the device must have run before the host touches the memory, even to take
  // float copies of it. Tensors of two XPU devices in one operator are refused, as a GPU backend
  // refuses them.
  void synchronize_devices_of(const c10::IValue& value, const c10::OperatorName& op) {
    if (value.isTensor()) {
      const at::Tensor& tensor = value.toTensor();
      if (!tensor.defined() || !tensor.is_xpu()) return;
      if (!result_device_) {
        result_device_ = tensor.device();
        synchronize_device(tensor.device().index());
      }
      TORCH_CHECK(tensor.device() == *result_device_, op.name,
                  ": expected all XPU tensors on one device, but found at least two devices, ",
                  *result_device_, " and ", tensor.device());
    } else if (value.isList()) {
      for (const c10::IValue& element : value.toList()) synchronize_devices_of(element, op);
    }
  }

  c10::IValue to_host(const c10::IValue& value, bool written) {
    if (value.isTensor()) return to_host(value.toTensor(), written);
    if (value.isDevice() && value.toDevice().is_xpu()) {
      if (!result_device_) {  // a factory: no XPU tensor argument names the device
        result_device_ = c10::Device(c10::DeviceType::XPU,
                                     resolve_device_index(value.toDevice().index()));
      }
      return c10::IValue(c10::Device(c10::DeviceType::CPU));
    }
    if (value.isList()) {
      c10::impl::GenericList list = value.toList();
      c10::impl::GenericList converted(list.elementType());
      converted.reserve(list.size());
      for (const c10::IValue& element : list) converted.push_back(to_host(element, written));
      return c10::IValue(converted);
    }
    return value;
  }

  // Results that changed the shape or the memory of an in-place or out= argument are carried
  // over to the XPU tensor.
  void write_back() {
    for (ConvertedTensor& c : tensors_) {
      if (!c.written) continue;
      if (!c.stand_in.is_same(c.alias)) {
        if (c.alias.sizes() != c.stand_in.sizes()) c.alias.resize_(c.stand_in.sizes());
        c.alias.copy_(c.stand_in);
      }
      if (is_same_memory(c.alias, c.original.storage())) {
        if (c.original.sizes() != c.alias.sizes() || c.original.strides() != c.alias.strides() ||
            c.original.storage_offset() != c.alias.storage_offset()) {
          c.original.unsafeGetTensorImpl()->set_sizes_and_strides(
              c.alias.sizes(), c.alias.strides(), c.alias.storage_offset());
        }
      } else {
        // The CPU kernel grew the argument into new memory: grow the XPU tensor the same way.
        resize_xpu_(c.original, c.alias.sizes(), c10::nullopt);
        cpu_alias(c.original).copy_(c.alias);
      }
    }
  }

  c10::IValue to_device(const c10::IValue& value) const {
    if (value.isTensor()) return c10::IValue(to_device(value.toTensor()));
    if (value.isList()) {
      c10::impl::GenericList list = value.toList();
      c10::impl::GenericList converted(list.elementType());
      converted.reserve(list.size());
      for (const c10::IValue& element : list) converted.push_back(to_device(element));
      return c10::IValue(converted);
    }
    return value;
  }

 private:
  c10::IValue to_host(const at::Tensor& tensor, bool written) {
    if (!tensor.defined()) return c10::IValue(tensor);
    if (!tensor.is_xpu()) {
      host_inputs_.push_back(tensor.unsafeGetTensorImpl());
      return c10::IValue(tensor);
    }
    at::Tensor alias = aliases_.alias(tensor);
    at::Tensor stand_in = alias;
    if (half_in_float_ && alias.scalar_type() == at::kHalf) stand_in = alias.to(at::kFloat);
    tensors_.push_back({tensor, alias, stand_in, written});
    return c10::IValue(stand_in);
  }

  at::Tensor to_device(const at::Tensor& result) const {
    if (!result.defined() || !result.is_cpu()) return result;
    const c10::TensorImpl* impl = result.unsafeGetTensorImpl();
    for (const ConvertedTensor& c : tensors_) {
      if (impl == c.stand_in.unsafeGetTensorImpl() || impl == c.alias.unsafeGetTensorImpl()) {
        return c.original;
      }
    }
    for (const ConvertedTensor& c : tensors_) {
      if (result.storage().unsafeGetStorageImpl() == c.alias.storage().unsafeGetStorageImpl() &&
          is_same_memory(c.alias, c.original.storage())) {
        return xpu_view(c.original.storage(), result);
      }
    }
    if (std::find(host_inputs_.begin(), host_inputs_.end(), impl) != host_inputs_.end()) {
      return result;
    }
    const c10::Device device =
        result_device_.value_or(c10::Device(c10::DeviceType::XPU, current_device()));
    if (half_in_float_ && result.scalar_type() == at::kFloat) {
      return to_xpu(result.to(at::kHalf), device);
    }
    return to_xpu(result, device);
  }

  const bool half_in_float_;
  HostAliases aliases_;
  std::vector<ConvertedTensor> tensors_;
  std::vector<const c10::TensorImpl*> host_inputs_;
  c10::optional<c10::Device> result_device_;
};

bool has_half_xpu_tensor(const c10::IValue& value) {
  if (value.isTensor()) {
    const at::Tensor& t = value.toTensor();
    return t.defined() && t.is_xpu() && t.scalar_type() == at::kHalf;
  }
  if (value.isList()) {
    for (const c10::IValue& element : value.toList()) {
      if (has_half_xpu_tensor(element)) return true;
    }
  }
  return false;
}

void run_on_host(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const c10::FunctionSchema& schema = op.schema();
  const size_t argument_count = schema.arguments().size();
  const auto arguments = stack->end() - static_cast<std::ptrdiff_t>(argument_count);

  bool half_in_float = false;
  if (computes_half_in_float(schema.operator_name())) {
    half_in_float = std::any_of(arguments, stack->end(), has_half_xpu_tensor);
  }
  HostCall call(half_in_float);
  for (auto it = arguments; it != stack->end(); ++it) {
    call.synchronize_devices_of(*it, schema.operator_name());
  }
  for (size_t i = 0; i < argument_count; ++i) {
    const c10::AliasInfo* alias_info = schema.arguments()[i].alias_info();
    const bool written = alias_info != nullptr && alias_info->isWrite();
    arguments[i] = call.to_host(arguments[i], written);
  }

  op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);

  call.write_back();
  const size_t return_count = schema.returns().size();
  for (auto it = stack->end() - static_cast<std::ptrdiff_t>(return_count); it != stack->end();
       ++it) {
    *it = call.to_device(*it);
  }
}

TORCH_LIBRARY_IMPL(_, XPU, m) {
  m.fallback(torch::CppFunction::makeFromBoxedFunction<&run_on_host>());
}

}  // namespace
}  // namespace xpu
