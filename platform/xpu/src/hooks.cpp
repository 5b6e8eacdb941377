// The extension interface that operator libraries use (xpu/xpu.hpp).
#include <xpu/xpu.hpp>

#include <utility>

#include <c10/util/Exception.h>

#include "profiler.hpp"
#include "streams.hpp"

namespace xpu {

sycl::queue& get_queue_from_stream(c10::Stream stream) {
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU,
              "get_queue_from_stream: stream must be an XPU stream, got a stream of device ",
              stream.device());
  return queue_of(resolve_device_index(stream.device_index()), stream.id());
}

// The stream's queue has already noted the submission for deferred releases (streams.cpp).
void profiler_record(std::string name, sycl::event& event) {
  record_submission(std::move(name), event);
}

}  // namespace xpu
