// Waits for a position in a queue's order: they end once the work submitted before them has run,
// however busy other threads keep the queue. Barriers make one queue wait for a position of
// another without the host waiting.
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa/queue_extensions.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using runtime_test::launch;
using runtime_test::WaitForGate;

const sycl::nd_range<2> kOneItem(sycl::range<2>(1, 1), sycl::range<2>(1, 1));

// Notes whether the work it must come after had run when it ran.
struct NoteWhetherRan {
  const std::atomic<int>* ran;
  std::atomic<int>* saw_ran;
  void operator()(sycl::nd_item<2>) const { saw_ran->store(ran->load()); }
};

struct CountWaitedRuns {
  std::atomic<int>* runs;
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

const plexa::image_registration kImages(
    {runtime_test::image_of<NoteWhetherRan>(), runtime_test::image_of<CountWaitedRuns>()});

// A queue held by gated launches: each is submitted before the gate of the one before it opens,
// so from the first submission until stop() the queue is never empty, as under a thread that
// keeps submitting.
class NeverEmptyQueue {
 public:
  explicit NeverEmptyQueue(sycl::queue& q) : queue_(q) {
    submit_next();
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        submit_next();
        gates_[gates_.size() - 2].store(true);
      }
      gates_.back().store(true);
    });
  }
  ~NeverEmptyQueue() { stop(); }

  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void submit_next() {
    gates_.emplace_back(false);
    launch(queue_, kOneItem, WaitForGate{&gates_.back(), &saw_open_});
  }

  sycl::queue& queue_;
  std::deque<std::atomic<bool>> gates_;  // only the producer thread grows it; addresses stay
  std::atomic<int> saw_open_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(QueuePosition, IsReachedWhenTheWorkBeforeItHasRunWhateverCameAfter) {
  std::atomic<bool> first_gate{false}, second_gate{false};
  std::atomic<int> saw_open{0};
  sycl::queue q;
  EXPECT_TRUE(plexa::current_position(q).reached()) << "a queue with no work";
  EXPECT_TRUE(plexa::queue_position().reached());

  const sycl::event first = launch(q, kOneItem, WaitForGate{&first_gate, &saw_open});
  const plexa::queue_position after_first = plexa::current_position(q);
  const sycl::event second = launch(q, kOneItem, WaitForGate{&second_gate, &saw_open});
  EXPECT_FALSE(after_first.reached());

  first_gate = true;
  after_first.wait();
  EXPECT_TRUE(after_first.reached());
  EXPECT_TRUE(first.is_complete());
  EXPECT_FALSE(second.is_complete()) << "the wait waited for work submitted after its position";
  second_gate = true;
  q.wait();
  EXPECT_EQ(saw_open.load(), 2);
}

TEST(QueuePosition, QueueWaitEndsWhileAnotherThreadKeepsTheQueueBusy) {
  std::atomic<int> runs{0};
  sycl::queue q;
  NeverEmptyQueue busy(q);
  // Each wait must end with the queue still holding the other thread's work.
  for (int i = 0; i < 3; ++i) {
    launch(q, kOneItem, CountWaitedRuns{&runs});
    q.wait();
    EXPECT_EQ(runs.load(), i + 1);
    EXPECT_FALSE(plexa::current_position(q).reached());
  }
  busy.stop();
  q.wait();
}

TEST(QueuePosition, WaitsFromManyThreadsForOneBusyQueueAllEnd) {
  sycl::queue q;
  NeverEmptyQueue busy(q);
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 20; ++i) q.wait();
      ended.fetch_add(1);
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(ended.load(), 4);
  busy.stop();
  q.wait();
}

TEST(Barrier, LaterWorkOfTheQueueRunsOnlyOnceTheAwaitedPositionIsReached) {
  std::atomic<bool> gate{false};
  std::atomic<int> ran{0}, saw_ran{-1};
  sycl::queue held, follower;
  launch(held, kOneItem, WaitForGate{&gate, &ran});
  const sycl::event barrier = plexa::submit_barrier(follower, plexa::current_position(held));
  EXPECT_FALSE(barrier.is_complete()) << "the barrier did not wait for the held queue";
  launch(follower, kOneItem, NoteWhetherRan{&ran, &saw_ran});

  gate = true;
  follower.wait();
  EXPECT_EQ(saw_ran.load(), 1) << "work behind the barrier ran before the awaited work";
  EXPECT_TRUE(barrier.is_complete());
  held.wait();
}

TEST(Barrier, ChainsAcrossQueuesAndAReachedPositionHoldsNothingUp) {
  std::atomic<bool> gate{false};
  std::atomic<int> ran{0}, saw_ran{-1}, unheld_saw_ran{-1};
  sycl::queue first, second, third, unheld;
  launch(first, kOneItem, WaitForGate{&gate, &ran});
  plexa::submit_barrier(second, plexa::current_position(first));
  // The second queue's position after its barrier stands for the first queue's work too.
  plexa::submit_barrier(third, plexa::current_position(second));
  launch(third, kOneItem, NoteWhetherRan{&ran, &saw_ran});

  plexa::submit_barrier(unheld, plexa::queue_position());
  plexa::submit_barrier(unheld, plexa::current_position(unheld));
  launch(unheld, kOneItem, NoteWhetherRan{&ran, &unheld_saw_ran});
  unheld.wait();
  EXPECT_EQ(unheld_saw_ran.load(), 0);
  EXPECT_FALSE(plexa::current_position(first).reached()) << "a reached position held a queue up";

  gate = true;
  third.wait();
  EXPECT_EQ(saw_ran.load(), 1) << "work behind two barriers ran before the awaited work";
  first.wait();
  second.wait();
}

}  // namespace
