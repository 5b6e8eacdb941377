// The extension module zerbin: its two entry functions and their bindings.
#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <c10/util/Exception.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <vector>

#include "attention/sdp_xpu_kernel_fp16_plexa.h"
#include "linear/linear_xpu_kernel_fp16_plexa.h"

namespace {

constexpr const char* kSourceFile = "linear_xpu_fp16";

// Error reports carry the line numbers under which these checks are known, not where they sit.
void require(bool ok, const char* function, uint32_t line, const char* message) {
  if (!ok) c10::detail::torchCheckFail(function, kSourceFile, line, message);
}

bool on_xpu(const at::Tensor& tensor) { return tensor.device().type() == c10::DeviceType::XPU; }

bool contiguous(const at::Tensor& tensor) {
  return tensor.is_contiguous(c10::MemoryFormat::Contiguous);
}

// Starts the profiling scope `guard` under `name`. The recorded tensors are wrapped only when
// the scope is active; the callbacks see them only while they start, so the list dies here.
void start_scope(at::RecordFunction& guard, const char* name,
                 std::initializer_list<const at::Tensor*> recorded) {
  if (!guard.isActive()) return;
  std::vector<c10::IValue> inputs;
  inputs.reserve(recorded.size());
  for (const at::Tensor* tensor : recorded) inputs.emplace_back(*tensor);
  if (guard.needsInputs()) {
    guard.before(name, c10::ArrayRef<const c10::IValue>(inputs.data(), inputs.size()), -1);
  } else {
    guard.before(name, -1);
  }
}

}  // namespace

/// Linear layer without bias on XPU tensors: checks that both are contiguous XPU tensors and
/// hands them to the linear operator inside the profiling scope "vorlix_linear_fp16_forward".
/// Returns the operator's output, which the device may still be filling.
at::Tensor linear_forward(at::Tensor input, at::Tensor weights) {
  require(on_xpu(input), "linear_forward", 45, "input must be a XPU tensor");
  require(contiguous(input), "linear_forward", 45, "input must be contiguous");
  require(on_xpu(weights), "linear_forward", 46, "weights must be a XPU tensor");
  require(contiguous(weights), "linear_forward", 46, "weights must be contiguous");
  at::RecordFunction guard(at::RecordScope::FUNCTION);
  start_scope(guard, "vorlix_linear_fp16_forward", {&input});
  return linear_xpu_forward(input, weights);
}

/// Single-query attention on XPU tensors: checks the devices of q, k and v and hands them to the
/// attention operator inside the profiling scope "vorlix_sdp_fp16_forward". Returns the
/// operator's output, which the device may still be filling.
at::Tensor sdp_forward(at::Tensor q, at::Tensor k, at::Tensor v) {
  require(on_xpu(q), "sdp_forward", 56, "q must be a XPU tensor");
  require(on_xpu(k), "sdp_forward", 57, "k must be a XPU tensor");
  require(on_xpu(v), "sdp_forward", 58, "v must be a XPU tensor");
  at::RecordFunction guard(at::RecordScope::FUNCTION);
  start_scope(guard, "vorlix_sdp_fp16_forward", {&q, &k, &v});
  return sdp_xpu_forward(q, k, v);
}

// The signature lines of the docstrings name the Python type torch.Tensor. PyTorch 1.13's tensor
// converter declares the C++ name at::Tensor instead, so pybind11's own lines are switched off and
// the lines are written here, as pybind11 would write them: "name(signature)", a blank line, the
// docstring.
PYBIND11_MODULE(zerbin, m) {
  pybind11::options options;
  options.disable_function_signatures();
  m.def("forward", &linear_forward,
        "forward(arg0: torch.Tensor, arg1: torch.Tensor) -> torch.Tensor\n\n"
        "Linear forward (XPU)\n");
  m.def(
      "sdp_forward", &sdp_forward,
      "sdp_forward(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor) -> torch.Tensor\n\n"
      "SDP forward (XPU)\n");
}
