// A queue holds a bounded number of launches: a submission beyond the bound blocks until the device
// has run the queue down, and nothing is dropped or reordered. Observed queues announce each
// submission before it can run; a submission the observer refuses is withdrawn.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa/queue_extensions.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using runtime_test::image_of;
using runtime_test::launch;
using runtime_test::WaitForGate;

// Writes its index at the next position of the run order.
struct RecordOrder {
  size_t* order;
  std::atomic<size_t>* finished;
  size_t index;
  void operator()(sycl::nd_item<2>) const { order[finished->fetch_add(1)] = index; }
};

struct CountRuns {
  std::atomic<int>* runs;
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

const plexa::image_registration kImages({image_of<RecordOrder>(), image_of<CountRuns>()});

const sycl::nd_range<2> kOneItem(sycl::range<2>(1, 1), sycl::range<2>(1, 1));

TEST(QueueBound, ASubmissionBeyondTheBoundWaitsUntilTheQueueHasRunDown) {
  constexpr size_t kBound = plexa::max_launches_in_flight;
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0};
  std::vector<size_t> order(kBound + 1, 0);
  std::atomic<size_t> finished{0};
  sycl::queue q;
  // The held launch and kBound - 1 more fill the queue; none of these submissions waits.
  launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  for (size_t i = 1; i < kBound; ++i) launch(q, kOneItem, RecordOrder{order.data(), &finished, i});

  std::atomic<bool> returned{false};
  size_t finished_when_returned = 0;
  std::thread late([&] {
    launch(q, kOneItem, RecordOrder{order.data(), &finished, kBound});
    finished_when_returned = finished.load();
    returned = true;
  });
  // Can only pass wrongly, never fail wrongly: a submission that waits is still waiting then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "a submission beyond the bound did not wait";
  gate = true;
  late.join();
  q.wait();

  EXPECT_EQ(saw_open.load(), 1);
  // It resumed once the queue had run down to the resume mark: the held launch and the records
  // before the mark had run.
  EXPECT_GE(finished_when_returned, kBound - plexa::resume_launches_in_flight - 1);
  ASSERT_EQ(finished.load(), kBound);
  for (size_t i = 0; i < kBound; ++i) ASSERT_EQ(order[i], i + 1) << "at run position " << i;
}

TEST(QueueBound, ThreadsSharingAFullQueueNeverPassTheBoundAndAllGetThrough) {
  constexpr int kThreads = 4;
  const int bound = static_cast<int>(plexa::max_launches_in_flight);
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0}, submitted{0}, runs{0};
  sycl::queue q;
  launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < bound; ++i) {
        launch(q, kOneItem, CountRuns{&runs});
        submitted.fetch_add(1);
      }
    });
  }
  // The held launch takes one place; the threads fill the others, then all wait.
  while (submitted.load() < bound - 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(submitted.load(), bound - 1);
  gate = true;
  for (std::thread& t : threads) t.join();
  q.wait();
  EXPECT_EQ(saw_open.load(), 1);
  EXPECT_EQ(runs.load(), kThreads * bound);
}

TEST(ObservedQueue, AnnouncesEachSubmissionBeforeItCanRunAndWithdrawsARefusedOne) {
  std::atomic<int> runs{0};
  std::vector<int> runs_seen;  // by the observer, after a pause long enough for a launch to run
  std::vector<bool> complete_seen;
  sycl::queue q = plexa::make_observed_queue(sycl::device(), [&](const sycl::event& e) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runs_seen.push_back(runs.load());
    complete_seen.push_back(e.is_complete());
    if (runs_seen.size() == 2) throw std::runtime_error("observer refuses");
  });
  launch(q, kOneItem, CountRuns{&runs});
  try {
    launch(q, kOneItem, CountRuns{&runs});
    ADD_FAILURE() << "the observer's exception was not raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "observer refuses");
  }
  launch(q, kOneItem, CountRuns{&runs});
  q.wait();

  EXPECT_EQ(runs.load(), 2) << "the refused launch ran";
  ASSERT_EQ(runs_seen.size(), 3u);
  // Each announcement came before its own launch ran: the launches before it at most had run.
  EXPECT_EQ(runs_seen[0], 0);
  EXPECT_LE(runs_seen[1], 1);
  EXPECT_LE(runs_seen[2], 1);
  EXPECT_EQ(complete_seen, std::vector<bool>(3, false));
}

}  // namespace
