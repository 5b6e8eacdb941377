// The platform's Python module: device count, synchronisation, streams, the kernel profiler and
// the registered device images, for tests and benchmarks.
//
// Streams are small immutable `Stream` objects (device index, stream id); id 0 is the device's
// default stream. Devices are given as None (the current device), an index, "xpu:N" or a
// torch.device. Errors are RuntimeError.
#include <cstdint>
#include <sstream>
#include <string>

#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sycl/ext/plexa/device_image.hpp>
#include <sycl/ext/plexa/work_group_loops.hpp>
#include <xpu/xpu.hpp>

#include "../device_count.hpp"
#include "../inflight.hpp"
#include "../profiler.hpp"
#include "../streams.hpp"

namespace py = pybind11;

namespace xpu {
namespace {

// Turns a Python device argument into a checked index. Python's bool is a subclass of int, so True
// and False are kept off the integer path and go through str(), where c10::Device cannot parse
// them and raises. Any other object is formatted with str(), so a torch.device and the text
// "xpu:1" parse alike; "xpu" without an index keeps the current device.
c10::DeviceIndex device_argument(const py::object& device) {
  int64_t index = current_device();
  if (py::isinstance<py::int_>(device) && !py::isinstance<py::bool_>(device)) {
    index = device.cast<int64_t>();
  } else if (!device.is_none()) {
    const std::string text = py::str(device);
    const c10::Device parsed(text);
    TORCH_CHECK(parsed.is_xpu(), "device must be an XPU device, got '", text, "'");
    if (parsed.has_index()) index = parsed.index();
  }
  // Every path ends here, so a negative index or one past the count raises RuntimeError through
  // the module's translator.
  check_device_index(index, "device");
  // The cast keeps the value: the check bounds it below kMaxDevices, within the 8-bit index type.
  return static_cast<c10::DeviceIndex>(index);
}

// Holds no queue, only the pair; each use resolves the pair again, so creating one checks nothing.
struct PyStream {
  c10::DeviceIndex device;
  c10::StreamId id;

  // UNSAFE builds the c10::Stream from the pair without validating it.
  c10::Stream stream() const {
    return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, device), id);
  }
};

std::string repr(const PyStream& s) {
  std::ostringstream text;
  text << "xpu_platform.Stream(device=" << static_cast<int>(s.device) << ", id=" << s.id << ")";
  return text.str();
}

// Only these aspects have names here; any other value reads as "unknown".
const char* aspect_name(sycl::aspect aspect) {
  switch (aspect) {
    case sycl::aspect::cpu: return "cpu";
    case sycl::aspect::gpu: return "gpu";
    case sycl::aspect::accelerator: return "accelerator";
    case sycl::aspect::custom: return "custom";
    case sycl::aspect::fp16: return "fp16";
    case sycl::aspect::fp64: return "fp64";
  }
  return "unknown";
}

// Copies each registered image into plain Python lists and dicts, so Python holds no reference
// into the image registry.
py::list device_images() {
  py::list images;
  for (const sycl::ext::plexa::device_image& image : sycl::ext::plexa::registered_images()) {
    py::list aspects;
    for (sycl::aspect a : image.required_aspects) aspects.append(aspect_name(a));
    py::list kernels;
    for (const sycl::ext::plexa::kernel_entry& k : image.kernels) {
      py::dict kernel;
      kernel["name"] = k.name;
      kernel["slm_bytes"] = k.slm_bytes;
      kernels.append(kernel);
    }
    py::dict entry;
    entry["explicit_simd"] = image.explicit_simd;
    entry["required_sub_group_size"] = image.required_sub_group_size;
    entry["optimisation_level"] = image.optimisation_level;
    entry["required_aspects"] = aspects;
    entry["kernels"] = kernels;
    images.append(entry);
  }
  return images;
}

py::list profiler_records() {
  std::vector<KernelRecord> records;
  {
    // The GIL is released during the wait so other Python threads keep running; the records are
    // turned into dicts only after it is taken back.
    py::gil_scoped_release unlocked;  // waits for the recorded kernels
    records = recorded_kernels();
  }
  py::list list;
  for (const KernelRecord& r : records) {
    py::dict entry;
    entry["name"] = r.name;
    entry["kernel_name"] = r.kernel_name;
    entry["global_range"] = py::make_tuple(r.global_range[0], r.global_range[1]);
    entry["local_range"] = py::make_tuple(r.local_range[0], r.local_range[1]);
    entry["file"] = r.file;
    entry["function"] = r.function;
    entry["line"] = r.line;
    entry["column"] = r.column;
    entry["start_ns"] = r.start_ns;
    entry["end_ns"] = r.end_ns;
    list.append(entry);
  }
  return list;
}

}  // namespace
}  // namespace xpu

PYBIND11_MODULE(xpu_platform, m) {
  using namespace xpu;
  m.doc() = "The emulated XPU platform: devices, streams, kernel profiler and device images.";

  // Local to this module: importing it must not change how other modules' errors read.
  py::register_local_exception_translator([](std::exception_ptr error) {
    // Only c10::Error is caught; any other exception leaves this translator and goes on to
    // pybind11's other translators.
    try {
      if (error) std::rethrow_exception(error);
    } catch (const c10::Error& e) {
      // The text without the C++ backtrace, so Python shows only the message.
      PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
    }
  });

  // device_count never throws: a malformed count variable reads as 0 here, and the reason appears
  // only when an index is checked.
  m.def("device_count", &device_count, "Number of XPU devices (XPU_PLATFORM_DEVICE_COUNT, default 2).");
  m.def("current_device", &current_device, "The calling thread's current XPU device.");
  m.def(
      "set_device", [](const py::object& device) { set_current_device(device_argument(device)); },
      py::arg("device"), "Makes `device` the calling thread's current XPU device.");
  m.def(
      "synchronize",
      [](const py::object& device) {
        const c10::DeviceIndex index = device_argument(device);
        // The device is checked while the GIL is held; only the wait runs without it.
        py::gil_scoped_release unlocked;
        synchronize_device(index);
      },
      py::arg("device") = py::none(),
      "Waits until every stream of the device has run its work; raises the first kernel error.");

  py::class_<PyStream>(m, "Stream", "A stream of an XPU device: an in-order queue of the device.")
      .def_readonly("device", &PyStream::device)
      .def_readonly("id", &PyStream::id)
      .def_property_readonly(
          "queue_handle",
          [](const PyStream& s) {
            return reinterpret_cast<uintptr_t>(&get_queue_from_stream(s.stream()));
          },
          "Identifies the queue behind the stream: equal for the same queue only.")
      .def(
          "synchronize",
          [](const PyStream& s) {
            // If the wait raises, the guard takes the GIL back as it unwinds, before the error is
            // translated.
            py::gil_scoped_release unlocked;
            synchronize_stream(s.device, s.id);
          },
          "Waits until the stream has run its work; raises the first kernel error.")
      .def("__eq__", [](const PyStream& a, const PyStream& b) {
        // Equality and hash use the same pair, so two Stream objects for one stream compare equal
        // and can serve as the same dict key.
        return a.device == b.device && a.id == b.id;
      })
      .def("__hash__", [](const PyStream& s) { return py::hash(py::make_tuple(s.device, s.id)); })
      .def("__repr__", &repr);

  m.def(
      "current_stream",
      [](const py::object& device) {
        const c10::DeviceIndex index = device_argument(device);
        // The current stream id is kept per calling thread, so other threads may get another
        // stream of the same device.
        return PyStream{index, current_stream_id(index)};
      },
      py::arg("device") = py::none(), "The calling thread's current stream of the device.");
  m.def(
      "default_stream",
      [](const py::object& device) { return PyStream{device_argument(device), 0}; },
      py::arg("device") = py::none(), "The default stream (id 0) of the device.");
  m.def(
      "new_stream",
      [](const py::object& device) {
        const c10::DeviceIndex index = device_argument(device);
        // Each call asks for a new stream; the returned Stream is how Python names it afterwards.
        return PyStream{index, create_stream(index)};
      },
      py::arg("device") = py::none(), "A new stream of the device, backed by a new queue.");
  m.def(
      "set_stream",
      [](const PyStream& s) {
        get_queue_from_stream(s.stream());  // refuses streams that do not exist
        // Returns the stream that was current, as a Stream of the same device, so passing it back
        // to set_stream restores it.
        return PyStream{s.device, exchange_current_stream_id(s.device, s.id)};
      },
      py::arg("stream"),
      "Makes `stream` the calling thread's current stream of its device; returns the previous one.");

  m.def("profiler_start", &start_recording,
        "Starts recording one record per kernel submission, dropping earlier records.");
  m.def("profiler_stop", &stop_recording, "Stops recording; the records stay.");
  m.def("profiler_records", &profiler_records,
        "The records as dicts: name, kernel_name, global_range, local_range, file, function, "
        "line, column, start_ns, end_ns. Waits for the recorded kernels.");
  m.def("device_images", &device_images,
        "The registered device images as dicts: explicit_simd, required_sub_group_size, "
        "optimisation_level, required_aspects and kernels (name, slm_bytes).");
  // Bound straight to the SYCL extension's functions; py::arg lets Python pass allowed= by
  // keyword.
  m.def("set_work_group_loops", &sycl::ext::plexa::set_work_group_loops, py::arg("allowed"),
        "Lets kernels run their work-groups as loops over the work-items (True, the default), or "
        "makes every work-group run as fibers (False). Results are the same bits either way.");
  m.def("work_group_loops", &sycl::ext::plexa::work_group_loops,
        "Whether kernels may run their work-groups as loops.");
  m.def("deferred_release_count", &deferred_release_count,
        "How many released device buffers still wait for kernels submitted before their release.");
}
