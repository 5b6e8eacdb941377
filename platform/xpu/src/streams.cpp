#include "streams.hpp"

#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <c10/util/Exception.h>
#include <sycl/exception.hpp>
#include <sycl/ext/plexa/queue_extensions.hpp>

#include "device_count.hpp"
#include "inflight.hpp"

namespace xpu {
namespace {

struct DeviceStreams {
  std::mutex mutex;
  std::deque<sycl::queue> queues;  // index = stream id; a deque keeps references stable
};

// Never destroyed: the queues' references are handed out for the life of the process, and work
// may still run on them while static destructors run.
std::array<DeviceStreams, kMaxDevices>& all_streams() {
  static auto* streams = new std::array<DeviceStreams, kMaxDevices>();
  return *streams;
}

// A stream's queue notes each submission for deferred releases before the kernel can run, so no
// submission runs untracked, whatever the submitter does after submit().
sycl::queue tracked_queue() {
  return sycl::ext::plexa::make_observed_queue(sycl::device(), &track_submission);
}

DeviceStreams& streams_of(c10::DeviceIndex device) {
  check_device_index(device, "device");
  DeviceStreams& streams = all_streams()[device];
  std::lock_guard<std::mutex> lock(streams.mutex);
  if (streams.queues.empty()) streams.queues.push_back(tracked_queue());
  return streams;
}

thread_local c10::DeviceIndex t_current_device = 0;
thread_local std::array<c10::StreamId, kMaxDevices> t_current_streams{};

// Waits for what each queue held when the call began: work submitted meanwhile (by other threads)
// does not hold the wait up. Then raises the first error: the queues have all run that far by
// then, so nothing of what they held still runs when the caller goes on.
void wait_all(const std::vector<sycl::queue>& queues, const std::string& what) {
  std::vector<sycl::ext::plexa::queue_position> positions;
  positions.reserve(queues.size());
  for (const sycl::queue& queue : queues) {
    positions.push_back(sycl::ext::plexa::current_position(queue));
  }
  try {
    for (const sycl::ext::plexa::queue_position& position : positions) position.wait();
  } catch (const sycl::exception& refused) {
    // Not an error of the queues' work: the device cannot be waited for in this process.
    TORCH_CHECK(false, refused.what());
  }
  std::string first_error;
  for (sycl::queue queue : queues) {
    try {
      queue.throw_asynchronous();
    } catch (const sycl::exception& error) {
      if (first_error.empty()) first_error = error.what();
    }
  }
  reclaim_released_memory();
  TORCH_CHECK(first_error.empty(), "asynchronous error on ", what, ": ", first_error);
}

}  // namespace

sycl::queue& queue_of(c10::DeviceIndex device, c10::StreamId id) {
  DeviceStreams& streams = streams_of(device);
  std::lock_guard<std::mutex> lock(streams.mutex);
  TORCH_CHECK(id >= 0 && static_cast<size_t>(id) < streams.queues.size(), "stream ", id,
              " does not exist on XPU device ", static_cast<int>(device), " (it has ",
              streams.queues.size(), " streams)");
  return streams.queues[id];
}

c10::StreamId create_stream(c10::DeviceIndex device) {
  DeviceStreams& streams = streams_of(device);
  std::lock_guard<std::mutex> lock(streams.mutex);
  streams.queues.push_back(tracked_queue());
  return static_cast<c10::StreamId>(streams.queues.size() - 1);
}

c10::DeviceIndex current_device() noexcept { return t_current_device; }

void set_current_device(c10::DeviceIndex device) {
  check_device_index(device, "device");
  t_current_device = device;
}

c10::StreamId current_stream_id(c10::DeviceIndex device) noexcept {
  if (device < 0 || device >= kMaxDevices) return 0;
  return t_current_streams[device];
}

c10::StreamId exchange_current_stream_id(c10::DeviceIndex device, c10::StreamId id) noexcept {
  if (device < 0 || device >= kMaxDevices) return 0;
  const c10::StreamId previous = t_current_streams[device];
  t_current_streams[device] = id;
  return previous;
}

void synchronize_stream(c10::DeviceIndex device, c10::StreamId id) {
  wait_all({queue_of(device, id)},
           "XPU device " + std::to_string(device) + " stream " + std::to_string(id));
}

void synchronize_device(c10::DeviceIndex device) {
  DeviceStreams& streams = streams_of(device);
  std::vector<sycl::queue> queues;
  {
    std::lock_guard<std::mutex> lock(streams.mutex);
    queues.assign(streams.queues.begin(), streams.queues.end());
  }
  wait_all(queues, "XPU device " + std::to_string(device));
}

}  // namespace xpu
