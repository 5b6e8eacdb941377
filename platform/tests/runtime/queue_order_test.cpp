// Queues run their launches asynchronously and in submission order; events report completion and
// times, and may be waited on from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using runtime_test::image_of;
using runtime_test::launch;
using runtime_test::WaitForGate;

// Each work-item takes a ticket; a launch's tickets must all lie in its own slice of the sequence.
struct TakeTicket {
  // Shared by all launches on one queue; tickets are handed out in the order work-items run.
  std::atomic<uint64_t>* next_ticket;
  // Launch i of a queue owns tickets [first, first + count), i.e. [i * items, (i + 1) * items).
  uint64_t first;
  uint64_t count;
  std::atomic<int>* out_of_order;
  void operator()(sycl::nd_item<2>) const {
    const uint64_t ticket = next_ticket->fetch_add(1);
    // A ticket outside its own slice means a work-item of another launch on the same queue ran in
    // between.
    if (ticket < first || ticket >= first + count) out_of_order->fetch_add(1);
  }
};

struct CountItems {
  std::atomic<int>* runs;
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

const plexa::image_registration kImages({image_of<TakeTicket>(16), image_of<CountItems>()});

const sycl::nd_range<2> kOneItem(sycl::range<2>(1, 1), sycl::range<2>(1, 1));

TEST(QueueOrder, SubmitReturnsBeforeTheKernelRunsAndWaitWaitsForIt) {
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0};
  sycl::queue q;
  const sycl::event e = launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  // Submission has returned while the held launch cannot yet have finished.
  EXPECT_FALSE(e.is_complete());
  gate = true;
  q.wait();
  EXPECT_TRUE(e.is_complete());
  EXPECT_EQ(saw_open.load(), 1);
}

TEST(QueueOrder, LaunchesCompleteInSubmissionOrderWhileQueuesInterleave) {
  constexpr int kLaunches = 40;
  // 32 groups of 16 by 3 rows, so items = 512 * 3 = 1536 per launch.
  const sycl::nd_range<2> range(sycl::range<2>(32 * 16, 3), sycl::range<2>(16, 1));
  const uint64_t items = range.get_global_range().size();
  sycl::queue queues[2];
  // One counter per queue, since order is promised only within a queue; the two queues may
  // interleave freely.
  std::atomic<uint64_t> next_ticket[2] = {{0}, {0}};
  std::atomic<int> out_of_order{0};
  std::vector<sycl::event> events;
  for (int i = 0; i < kLaunches; ++i) {
    for (int k = 0; k < 2; ++k) {
      events.push_back(
          launch(queues[k], range, TakeTicket{&next_ticket[k], i * items, items, &out_of_order}));
    }
  }
  queues[0].wait();
  queues[1].wait();
  EXPECT_EQ(out_of_order.load(), 0);
  // Each queue handed out 40 * 1536 = 61440 tickets, none lost or repeated.
  EXPECT_EQ(next_ticket[0].load(), kLaunches * items);
  EXPECT_EQ(next_ticket[1].load(), kLaunches * items);
  for (const sycl::event& e : events) EXPECT_TRUE(e.is_complete());
}

TEST(QueueOrder, ZeroGlobalSizeRunsNothingAndCompletesInItsTurn) {
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0}, runs{0};
  sycl::queue q;
  launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  const sycl::event empty =
      launch(q, sycl::nd_range<2>(sycl::range<2>(0, 4), sycl::range<2>(64, 1)), CountItems{&runs});
  EXPECT_FALSE(empty.is_complete()) << "completed before the launch ahead of it";
  gate = true;
  // Waiting on the event alone must return once the held launch ahead of it is released.
  empty.wait();
  EXPECT_EQ(saw_open.load(), 1);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_NO_THROW(q.wait());
}

TEST(QueueOrder, CommandGroupWithoutActionGivesACompletingEvent) {
  sycl::queue q;
  // A command group with no action still yields an event that completes.
  const sycl::event e = q.submit([](sycl::handler&) {});
  e.wait();
  EXPECT_TRUE(e.is_complete());
  EXPECT_NO_THROW(q.wait());
}

TEST(Events, CanBeWaitedOnFromOtherThreads) {
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0}, woke_complete{0};
  sycl::queue q;
  const sycl::event e = launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // All four threads block on the same event. Each must wake only once the launch is complete
      // and has seen the gate open.
      e.wait();
      if (e.is_complete() && saw_open.load() == 1) woke_complete.fetch_add(1);
    });
  }
  gate = true;
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woke_complete.load(), 4);
}

TEST(Events, DefaultEventIsCompleteAndDescribesNoLaunch) {
  const sycl::event e;
  EXPECT_TRUE(e.is_complete());
  EXPECT_NO_THROW(e.wait_and_throw());
  // A default event belongs to no launch, so its launch info carries an empty kernel name.
  EXPECT_TRUE(plexa::get_launch_info(e).kernel_name.empty());
}

TEST(Events, OutliveTheirQueueWhoseWorkStillRuns) {
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0};
  sycl::event e;
  {
    sycl::queue q;
    // The queue is destroyed while its launch is still held, yet the event remains waitable.
    e = launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  }
  gate = true;
  e.wait();
  EXPECT_EQ(saw_open.load(), 1);
}

TEST(Events, ReportTimesAndTheLaunch) {
  std::atomic<int> runs{0};
  sycl::queue q;
  const sycl::nd_range<2> range(sycl::range<2>(64 * 4, 2), sycl::range<2>(64, 1));
  const sycl::event e =
      q.submit([&](sycl::handler& h) { h.parallel_for(range, CountItems{&runs}); },
               sycl::detail::code_location("launcher_file", "launcher", 423, 25));
  const uint64_t submitted = e.get_profiling_info<sycl::info::event_profiling::command_submit>();
  const uint64_t started = e.get_profiling_info<sycl::info::event_profiling::command_start>();
  // Nothing waited before this query, so the test requires that asking for the end time returns
  // only after the launch has ended.
  const uint64_t ended = e.get_profiling_info<sycl::info::event_profiling::command_end>();
  EXPECT_TRUE(e.is_complete()) << "end time was given before the launch ended";
  EXPECT_GT(submitted, 0u);
  EXPECT_LE(submitted, started);
  EXPECT_LE(started, ended);
  // 256 * 2 = 512 work-items ran.
  EXPECT_EQ(runs.load(), 64 * 4 * 2);

  const plexa::launch_info info = plexa::get_launch_info(e);
  EXPECT_EQ(info.kernel_name, plexa::kernel_name<CountItems>());
  EXPECT_EQ(info.range.get_global_range()[0], 256u);
  EXPECT_EQ(info.range.get_global_range()[1], 2u);
  EXPECT_EQ(info.range.get_local_range()[0], 64u);
  EXPECT_EQ(std::string(info.location.fileName()), "launcher_file");
  EXPECT_EQ(std::string(info.location.functionName()), "launcher");
  EXPECT_EQ(info.location.lineNumber(), 423u);
  EXPECT_EQ(info.location.columnNumber(), 25u);
}

TEST(QueueOrder, ThreadsSubmittingToTheirOwnQueuesAllComplete) {
  constexpr int kThreads = 6, kLaunches = 200;
  // 8 groups of 4 give 32 work-items per launch, so the total is 6 * 200 * 32 = 38400.
  const sycl::nd_range<2> range(sycl::range<2>(8 * 4, 1), sycl::range<2>(4, 1));
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      sycl::queue q;
      for (int i = 0; i < kLaunches; ++i) launch(q, range, CountItems{&runs});
      q.wait();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), kThreads * kLaunches * 32);
}

}  // namespace
