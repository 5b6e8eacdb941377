// Streams and queues behind the device guard, in-order execution, synchronisation, events and
// the way kernel errors reach the host.
#include <functional>
#include <string>
#include <thread>

#include <c10/core/Event.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <xpu/xpu.hpp>

#include "allocator.hpp"
#include "streams.hpp"
#include "test_kernels.hpp"

namespace {

const c10::Device kDevice0(c10::DeviceType::XPU, 0);
const c10::Device kDevice1(c10::DeviceType::XPU, 1);

// The tests go through the XPU guard implementation that c10 looks up for this device type, so
// they check the backend as the rest of c10 reaches it.
const c10::impl::DeviceGuardImplInterface& guard() {
  return *c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
}

// Restores the calling thread's current stream of a device at the end of a test.
class CurrentStreamScope {
 public:
  // The destructor puts back whatever exchangeStream returned, so the stream that was current
  // before the test for that stream's device is restored even if an assertion fails.
  explicit CurrentStreamScope(c10::Stream stream) : previous_(guard().exchangeStream(stream)) {}
  ~CurrentStreamScope() { guard().exchangeStream(previous_); }

 private:
  c10::Stream previous_;
};

// Returns the message of a c10::Error without its backtrace, or an empty string when the call
// returns normally. Other exception types propagate. Callers search the text with `find`, so a
// call that does not throw fails the check.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  }
  return "";
}

TEST(Streams, DefaultStreamIsCurrentUntilAnotherIsSet) {
  EXPECT_EQ(guard().getStream(kDevice0).id(), 0);
  EXPECT_EQ(guard().getStream(kDevice0), guard().getDefaultStream(kDevice0));
  // A device with no index is expected to resolve to the calling thread's current device, which is
  // 0 here.
  EXPECT_EQ(guard().getStream(c10::Device(c10::DeviceType::XPU)).device(), kDevice0);
}

// The addresses are compared: asking twice for the same stream must give the same queue object,
// while a pool stream and another device's default stream get their own.
TEST(Streams, EachStreamHasItsOwnQueueAndKeepsIt) {
  const c10::Stream default0 = guard().getDefaultStream(kDevice0);
  const c10::Stream second0 = guard().getStreamFromGlobalPool(kDevice0);
  const c10::Stream default1 = guard().getDefaultStream(kDevice1);
  sycl::queue* q_default0 = &xpu::get_queue_from_stream(default0);
  EXPECT_EQ(q_default0, &xpu::get_queue_from_stream(default0));
  EXPECT_NE(q_default0, &xpu::get_queue_from_stream(second0));
  EXPECT_NE(q_default0, &xpu::get_queue_from_stream(default1));
  EXPECT_NE(second0.id(), 0);
}

// The scope makes second0 current for device 0 on this thread only. Device 1, and a fresh thread,
// must still see stream 0, because the current stream is kept per thread and per device.
TEST(Streams, CurrentStreamIsPerThreadAndPerDevice) {
  const c10::Stream second0 = guard().getStreamFromGlobalPool(kDevice0);
  CurrentStreamScope scope(second0);
  EXPECT_EQ(guard().getStream(kDevice0), second0);
  EXPECT_EQ(guard().getStream(kDevice1).id(), 0);
  c10::Stream seen_by_other_thread = second0;
  std::thread([&] { seen_by_other_thread = guard().getStream(kDevice0); }).join();
  EXPECT_EQ(seen_by_other_thread.id(), 0);
}

// Three failures with distinct messages: a CPU stream, an id of 1 << 20 that no stream of device 0
// has, and device index 100, which is beyond the devices.
TEST(Streams, QueueLookupRefusesStreamsThatDoNotExist) {
  using c10::Stream;
  const auto cpu_stream = Stream(Stream::DEFAULT, c10::Device(c10::DeviceType::CPU));
  EXPECT_NE(error_text([&] { xpu::get_queue_from_stream(cpu_stream); }).find("must be an XPU stream"),
            std::string::npos);
  const auto unknown_id = Stream(Stream::UNSAFE, kDevice0, 1 << 20);
  EXPECT_NE(error_text([&] { xpu::get_queue_from_stream(unknown_id); }).find("does not exist"),
            std::string::npos);
  const auto unknown_device = Stream(Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, 100), 0);
  EXPECT_NE(error_text([&] { xpu::get_queue_from_stream(unknown_device); })
                .find("must be an XPU device index"),
            std::string::npos);
}

// The delays run 80000, 60000, 40000 and 20000, so if the stream did not keep order the later
// appends would finish first. log[0] must count 4 appends and log[1..4] must read 0, 1, 2, 3.
TEST(Streams, KernelsOfOneStreamRunInSubmissionOrder) {
  c10::DataPtr memory = xpu::device_allocator()->allocate(8 * sizeof(int64_t));
  auto* log = static_cast<int64_t*>(memory.get());
  log[0] = 0;
  // Later kernels wait less: only the queue's order keeps them behind the earlier ones.
  for (int64_t i = 0; i < 4; ++i) xpu_test::launch_append(kDevice0, log, i, 20000 * (4 - i));
  xpu::synchronize_device(0);
  ASSERT_EQ(log[0], 4);
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(log[1 + i], i);
}

TEST(Streams, SynchronizeWaitsForThePendingKernel) {
  c10::DataPtr memory = xpu::device_allocator()->allocate(64 * sizeof(float));
  auto* values = static_cast<float*>(memory.get());
  for (int i = 0; i < 64; ++i) values[i] = 0.0f;
  // The fill is delayed, so the event is still pending when synchronizeStream is called, and it
  // must be complete once the call returns.
  sycl::event event = xpu_test::launch_delayed_fill(kDevice0, values, 64, 5.0f, 50000);
  guard().synchronizeStream(guard().getStream(kDevice0));
  EXPECT_TRUE(event.is_complete());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(values[i], 5.0f);
}

TEST(Streams, SynchronisingOneStreamDoesNotWaitForAnother) {
  c10::DataPtr memory = xpu::device_allocator()->allocate(2 * sizeof(int32_t));
  auto* flag = static_cast<int32_t*>(memory.get());
  flag[0] = 0;
  flag[1] = 0;
  // The default stream waits for the host, which synchronises the second stream first.
  xpu_test::launch_wait_for_flag(kDevice0, &flag[0], &flag[1], 30'000'000);
  // The default stream is stuck at the gate until the host stores the flag on the next line. If
  // synchronising the pool stream waited for the default stream, it would return only after the
  // gate timed out, and flag[1] would stay 0.
  guard().synchronizeStream(guard().getStreamFromGlobalPool(kDevice0));
  __atomic_store_n(&flag[0], 1, __ATOMIC_RELEASE);
  xpu::synchronize_device(0);
  EXPECT_EQ(flag[1], 1) << "synchronising the second stream waited for the default stream";
}

// The fault must not escape at launch, only from the synchronisation, whose message names "XPU
// device 1". The second call must not throw, so the error is reported once.
TEST(Streams, KernelErrorSurfacesAtTheNextSynchronisationOnly) {
  xpu_test::launch_failing(kDevice1);
  const std::string message = error_text([] { xpu::synchronize_device(1); });
  EXPECT_NE(message.find("test kernel fault"), std::string::npos) << message;
  EXPECT_NE(message.find("XPU device 1"), std::string::npos) << message;
  EXPECT_NO_THROW(xpu::synchronize_device(1));
}

// The failing kernel goes to second1 while it is current. Device 1's default stream must
// synchronise cleanly, and only second1 must report the error, so errors stay with the stream that
// ran them.
TEST(Streams, StreamSynchronisationReportsTheErrorOfThatStream) {
  const c10::Stream second1 = guard().getStreamFromGlobalPool(kDevice1);
  {
    CurrentStreamScope scope(second1);
    xpu_test::launch_failing(kDevice1);
  }
  EXPECT_NO_THROW(guard().synchronizeStream(guard().getDefaultStream(kDevice1)));
  EXPECT_THROW(guard().synchronizeStream(second1), c10::Error);
}

// A stream held by a kernel that waits for the host to open its gate (or for 20 s).
class HeldStream {
 public:
  // memory_ is declared before flag_, so it is initialised first and flag_ can point into it. The
  // scope makes the stream current only while the gate kernel is submitted.
  explicit HeldStream(c10::Stream stream)
      : memory_(xpu::device_allocator()->allocate(2 * sizeof(int32_t))),
        flag_(static_cast<int32_t*>(memory_.get())) {
    flag_[0] = 0;
    flag_[1] = 0;
    CurrentStreamScope scope(stream);
    xpu_test::launch_wait_for_flag(stream.device(), &flag_[0], &flag_[1], 20'000'000);
  }
  // A release store, so the host's earlier writes are visible to the kernel that sees the gate
  // open. saw_open's acquire load reads flag_[1], which is expected to be 1 only if the kernel saw
  // the gate before its timeout.
  void open() { __atomic_store_n(&flag_[0], 1, __ATOMIC_RELEASE); }
  bool saw_open() const { return __atomic_load_n(&flag_[1], __ATOMIC_ACQUIRE) == 1; }

 private:
  c10::DataPtr memory_;
  int32_t* flag_;
};

// An event that was never recorded reports complete. The stream is then held, and record must
// return at once: if it waited, the gate would have to time out first, and saw_open would then be
// false.
TEST(Events, RecordAndQueriesReturnAtOnceAndFollowTheStream) {
  const c10::Stream stream = guard().getStreamFromGlobalPool(kDevice0);
  c10::Event event(c10::DeviceType::XPU);
  EXPECT_TRUE(event.query()) << "an event never recorded";
  HeldStream held(stream);
  event.record(stream);  // a record that waited for the stream would meet the gate's timeout
  EXPECT_FALSE(event.query());
  EXPECT_FALSE(guard().queryStream(stream));
  held.open();
  guard().synchronizeStream(stream);
  EXPECT_TRUE(held.saw_open()) << "the record waited for the held stream";
  EXPECT_TRUE(event.query());
  EXPECT_TRUE(guard().queryStream(stream));
}

// Append 1 sits behind the gate on device 0, and the event is recorded after it. block makes
// device 1's stream wait for the event, so append 2 must run second. Synchronising only the
// blocked stream is enough to finish both appends, which gives log = [2, 1, 2].
TEST(Events, BlockMakesAnotherStreamWaitWithoutTheHostWaiting) {
  const c10::Stream held_stream = guard().getStreamFromGlobalPool(kDevice0);
  const c10::Stream blocked_stream = guard().getStreamFromGlobalPool(kDevice1);
  c10::DataPtr memory = xpu::device_allocator()->allocate(4 * sizeof(int64_t));
  auto* log = static_cast<int64_t*>(memory.get());
  log[0] = 0;
  HeldStream held(held_stream);
  {
    CurrentStreamScope scope(held_stream);
    xpu_test::launch_append(kDevice0, log, 1, 0);
  }
  c10::Event event(c10::DeviceType::XPU);
  event.record(held_stream);
  event.block(blocked_stream);
  {
    CurrentStreamScope scope(blocked_stream);
    xpu_test::launch_append(kDevice1, log, 2, 0);
  }
  EXPECT_FALSE(guard().queryStream(blocked_stream)) << "the blocked stream ran past the event";
  held.open();
  guard().synchronizeStream(blocked_stream);
  EXPECT_TRUE(held.saw_open()) << "blocking waited on the host";
  ASSERT_EQ(log[0], 2);
  EXPECT_EQ(log[1], 1);
  EXPECT_EQ(log[2], 2);

  // Recorded again, the event is the stream's new position; once reached it holds nothing up.
  event.record(held_stream);
  guard().synchronizeStream(held_stream);
  event.block(blocked_stream);
  guard().synchronizeStream(blocked_stream);
  EXPECT_TRUE(event.query());
}

TEST(Devices, CurrentDeviceIsPerThreadAndChecked) {
  EXPECT_EQ(guard().getDevice(), kDevice0);
  // exchangeDevice must return the old device 0 and make device 1 current on this thread only; a
  // new thread still starts at device 0.
  const c10::Device previous = guard().exchangeDevice(kDevice1);
  EXPECT_EQ(previous, kDevice0);
  EXPECT_EQ(guard().getDevice(), kDevice1);
  c10::Device seen_by_other_thread = kDevice1;
  std::thread([&] { seen_by_other_thread = guard().getDevice(); }).join();
  EXPECT_EQ(seen_by_other_thread, kDevice0);
  EXPECT_THROW(guard().setDevice(c10::Device(c10::DeviceType::XPU, 99)), c10::Error);
  // Restores device 0 so later tests on this thread start from the default.
  guard().setDevice(kDevice0);
  EXPECT_EQ(guard().deviceCount(), 2);
}

}  // namespace
