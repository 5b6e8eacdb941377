// PyTorch's device and stream guard for the XPU device type, and its events.
#include <utility>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <sycl/ext/plexa/queue_extensions.hpp>

#include "device_count.hpp"
#include "streams.hpp"

namespace xpu {
namespace {

c10::Stream make_stream(c10::DeviceIndex device, c10::StreamId id) {
  return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, device), id);
}

void check_xpu(c10::Device device) {
  TORCH_CHECK(device.type() == c10::DeviceType::XPU, "expected an XPU device, got ", device);
}

// An event is a position in the queue of the stream it was last recorded on: it is reached once
// that stream has run what was submitted to it before the record. Nothing waits on the host:
// recording takes the position, blocking another stream puts a barrier on its queue, queries
// look at how far the queue has run. A null event was never recorded and counts as reached.
using EventPosition = sycl::ext::plexa::queue_position;

sycl::queue& queue_of_stream(const c10::Stream& stream) {
  check_xpu(stream.device());
  return queue_of(resolve_device_index(stream.device_index()), stream.id());
}

struct XpuGuardImpl final : public c10::impl::DeviceGuardImplInterface {
  c10::DeviceType type() const override { return c10::DeviceType::XPU; }

  c10::Device exchangeDevice(c10::Device device) const override {
    const c10::Device previous = getDevice();
    setDevice(device);
    return previous;
  }

  c10::Device getDevice() const override {
    return c10::Device(c10::DeviceType::XPU, current_device());
  }

  void setDevice(c10::Device device) const override {
    check_xpu(device);
    if (device.index() >= 0) set_current_device(device.index());
  }

  void uncheckedSetDevice(c10::Device device) const noexcept override {
    if (device.index() >= 0 && device.index() < device_count()) {
      set_current_device(device.index());
    }
  }

  c10::Stream getStream(c10::Device device) const noexcept override {
    const c10::DeviceIndex index = resolve_device_index(device.index());
    return make_stream(index, current_stream_id(index));
  }

  c10::Stream getDefaultStream(c10::Device device) const override {
    return make_stream(resolve_device_index(device.index()), 0);
  }

  c10::Stream getStreamFromGlobalPool(c10::Device device, bool) const override {
    const c10::DeviceIndex index = resolve_device_index(device.index());
    return make_stream(index, create_stream(index));
  }

  c10::Stream exchangeStream(c10::Stream stream) const noexcept override {
    const c10::DeviceIndex index = resolve_device_index(stream.device_index());
    return make_stream(index, exchange_current_stream_id(index, stream.id()));
  }

  c10::DeviceIndex deviceCount() const noexcept override {
    return static_cast<c10::DeviceIndex>(device_count());
  }

  void record(void** event, const c10::Stream& stream, const c10::DeviceIndex,
              const c10::EventFlag) const override {
    EventPosition position = sycl::ext::plexa::current_position(queue_of_stream(stream));
    if (*event == nullptr) {
      *event = new EventPosition(std::move(position));
    } else {
      *static_cast<EventPosition*>(*event) = std::move(position);
    }
  }

  void block(void* event, const c10::Stream& stream) const override {
    if (event == nullptr) return;
    sycl::ext::plexa::submit_barrier(queue_of_stream(stream),
                                     *static_cast<const EventPosition*>(event));
  }

  bool queryEvent(void* event) const override {
    return event == nullptr || static_cast<const EventPosition*>(event)->reached();
  }

  void destroyEvent(void* event, const c10::DeviceIndex) const noexcept override {
    delete static_cast<EventPosition*>(event);
  }

  bool queryStream(const c10::Stream& stream) const override {
    return sycl::ext::plexa::current_position(queue_of_stream(stream)).reached();
  }

  void synchronizeStream(const c10::Stream& stream) const override {
    check_xpu(stream.device());
    synchronize_stream(resolve_device_index(stream.device_index()), stream.id());
  }
};

C10_REGISTER_GUARD_IMPL(XPU, XpuGuardImpl);

}  // namespace
}  // namespace xpu
