// PyTorch's device and stream guard for the XPU device type.
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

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

// Events are as simple as torch needs them: recording waits for the stream, so a recorded event
// is always complete and blocking on it has nothing left to wait for.
void* const kRecordedEvent = reinterpret_cast<void*>(1);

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
    synchronizeStream(stream);
    *event = kRecordedEvent;
  }

  void block(void*, const c10::Stream&) const override {}

  bool queryEvent(void*) const override { return true; }

  void destroyEvent(void*, const c10::DeviceIndex) const noexcept override {}

  // Queues report no progress short of waiting, so a query waits: the answer is then exact.
  bool queryStream(const c10::Stream& stream) const override {
    synchronizeStream(stream);
    return true;
  }

  void synchronizeStream(const c10::Stream& stream) const override {
    check_xpu(stream.device());
    synchronize_stream(resolve_device_index(stream.device_index()), stream.id());
  }
};

C10_REGISTER_GUARD_IMPL(XPU, XpuGuardImpl);

}  // namespace
}  // namespace xpu
