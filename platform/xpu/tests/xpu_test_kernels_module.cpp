// Python bindings of the test kernels (module xpu_test_kernels), for the backend's pytest suite.
// Every function launches on the current stream of its tensors' device and returns at once.
#include <string>
#include <vector>

#include <ATen/record_function.h>
#include <torch/extension.h>

#include "test_kernels.hpp"

namespace {

void check_buffer(const at::Tensor& t, const char* argument, at::ScalarType dtype) {
  TORCH_CHECK(t.is_xpu(), argument, " must be a XPU tensor");
  TORCH_CHECK(t.is_contiguous(), argument, " must be contiguous");
  TORCH_CHECK(t.scalar_type() == dtype, argument, " must have dtype ", dtype, ", got ",
              t.scalar_type());
}

void delayed_copy(const at::Tensor& src, const at::Tensor& dst, double delay_ms) {
  check_buffer(src, "src", at::kFloat);
  check_buffer(dst, "dst", at::kFloat);
  TORCH_CHECK(src.numel() == dst.numel(), "src and dst must have the same number of elements");
  TORCH_CHECK(src.device() == dst.device(), "src and dst must be on the same device");
  xpu_test::launch_delayed_copy(dst.device(), src.data_ptr<float>(), dst.data_ptr<float>(),
                                dst.numel(), static_cast<int64_t>(delay_ms * 1000));
}

void delayed_fill(const at::Tensor& dst, double value, double delay_ms) {
  check_buffer(dst, "dst", at::kFloat);
  xpu_test::launch_delayed_fill(dst.device(), dst.data_ptr<float>(), dst.numel(),
                                static_cast<float>(value), static_cast<int64_t>(delay_ms * 1000));
}

void append(const at::Tensor& log, int64_t value, double delay_ms) {
  check_buffer(log, "log", at::kLong);
  TORCH_CHECK(log.numel() >= 1, "log must hold its entry count");
  xpu_test::launch_append(log.device(), log.data_ptr<int64_t>(), value,
                          static_cast<int64_t>(delay_ms * 1000));
}

void wait_for_flag(const at::Tensor& flag, const at::Tensor& seen, double timeout_ms) {
  check_buffer(flag, "flag", at::kInt);
  check_buffer(seen, "seen", at::kInt);
  xpu_test::launch_wait_for_flag(seen.device(), flag.data_ptr<int32_t>(),
                                 seen.data_ptr<int32_t>(),
                                 static_cast<int64_t>(timeout_ms * 1000));
}

void set_flag(const at::Tensor& flag) {
  check_buffer(flag, "flag", at::kInt);
  xpu_test::launch_set_flag(flag.device(), flag.data_ptr<int32_t>());
}

// Reads one element straight from device memory, without synchronising.
double peek(const at::Tensor& t, int64_t index) {
  check_buffer(t, "t", at::kFloat);
  TORCH_CHECK(index >= 0 && index < t.numel(), "index must be from 0 to ", t.numel() - 1,
              ", got ", index);
  return static_cast<const volatile float*>(t.data_ptr<float>())[index];
}

// Writes `value` to every element straight into device memory, without a kernel and without
// synchronising.
void host_fill(const at::Tensor& t, double value) {
  check_buffer(t, "t", at::kFloat);
  float* data = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) data[i] = static_cast<float>(value);
}

// Sets the flag straight in device memory, without a kernel and without synchronising: opens a
// wait_for_flag kernel from the host.
void open_gate(const at::Tensor& flag) {
  check_buffer(flag, "flag", at::kInt);
  __atomic_store_n(flag.data_ptr<int32_t>(), 1, __ATOMIC_RELEASE);
}

c10::Device xpu_device(int64_t index) {
  return c10::Device(c10::DeviceType::XPU, static_cast<c10::DeviceIndex>(index));
}

// A record-function scope opened from C++ with `inputs` recorded, as the product's entry
// functions open theirs.
void record_scope(const std::string& name, const std::vector<at::Tensor>& inputs) {
  RECORD_FUNCTION(name, std::vector<c10::IValue>(inputs.begin(), inputs.end()));
}

}  // namespace

PYBIND11_MODULE(xpu_test_kernels, m) {
  m.def("delayed_copy", &delayed_copy, py::arg("src"), py::arg("dst"), py::arg("delay_ms"));
  m.def("delayed_fill", &delayed_fill, py::arg("dst"), py::arg("value"), py::arg("delay_ms"));
  m.def("append", &append, py::arg("log"), py::arg("value"), py::arg("delay_ms"));
  m.def("failing", [](int64_t device) { xpu_test::launch_failing(xpu_device(device)); },
        py::arg("device"));
  m.def("wait_for_flag", &wait_for_flag, py::arg("flag"), py::arg("seen"), py::arg("timeout_ms"));
  m.def("set_flag", &set_flag, py::arg("flag"));
  m.def("peek", &peek, py::arg("t"), py::arg("index"));
  m.def("open_gate", &open_gate, py::arg("flag"));
  m.def("host_fill", &host_fill, py::arg("t"), py::arg("value"));
  m.def(
      "empty_kernel",
      [](int64_t device, std::vector<size_t> global, std::vector<size_t> local,
         const std::string& name) {
        TORCH_CHECK(global.size() == 2 && local.size() == 2, "ranges must have two dimensions");
        xpu_test::launch_empty(xpu_device(device), global[0], global[1], local[0], local[1], name);
      },
      py::arg("device"), py::arg("global_range"), py::arg("local_range"), py::arg("name"));
  m.def("empty_kernel_name", &xpu_test::empty_kernel_name);
  m.def("record_scope", &record_scope, py::arg("name"), py::arg("inputs"));
}
