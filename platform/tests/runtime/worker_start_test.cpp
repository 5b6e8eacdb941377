// A worker pool that cannot start all its threads (a limit on threads) or whose workers cannot
// set up (a limit on memory) runs with the workers it got, or raises when it got none; it never
// aborts or hangs. Each case runs in a fresh process (a death test re-executing this binary), as
// the pool is made once per process.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include "test_images.hpp"
#include "worker_pool_test_support.hpp"

namespace {

using runtime_test::launch;

// Notes which threads run the launch's work-groups; each group runs long enough for every worker
// to join in.
struct NoteThread {
  std::mutex* mutex;
  std::set<std::thread::id>* threads;
  void operator()(sycl::nd_item<2>) const {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      threads->insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

const sycl::ext::plexa::image_registration kImages({runtime_test::image_of<NoteThread>()});

size_t usable_cpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// Runs a launch of many groups and exits with the number of threads that ran them.
[[noreturn]] void exit_with_threads_used() {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  sycl::queue q;
  launch(q, sycl::nd_range<2>(sycl::range<2>(256, 1), sycl::range<2>(1, 1)),
         NoteThread{&mutex, &threads});
  q.wait();
  std::exit(static_cast<int>(threads.size()));
}

// Tries a queue and exits with 0 when it raised the pool's error; then, with the limits lifted,
// the next use must start the pool.
[[noreturn]] void exit_when_refused_then_started() {
  try {
    sycl::queue q;
    std::exit(10);
  } catch (const sycl::exception& e) {
    if (e.code() != sycl::errc::runtime) std::exit(11);
    std::fprintf(stderr, "raised: %s\n", e.what());
  }
  sycl::detail::test_support::limit_worker_starts(SIZE_MAX, SIZE_MAX);
  sycl::queue q;
  q.wait();
  std::exit(0);
}

struct StartCase {
  const char* name;
  size_t threads;  // thread starts allowed
  size_t ready;    // of those, workers that may set up
};

class WorkerStart : public testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (usable_cpus() < 4) GTEST_SKIP() << "needs a pool of at least four workers";
  }
};

TEST_P(WorkerStart, RunsWithTheWorkersThatStartedAndSaysSoOnce) {
  const StartCase c = GetParam();
  const std::string note = "plexa: the device runs on 1 of its " + std::to_string(usable_cpus()) +
                           " worker threads: ";
  EXPECT_EXIT(
      {
        sycl::detail::test_support::limit_worker_starts(c.threads, c.ready);
        exit_with_threads_used();
      },
      testing::ExitedWithCode(1), note);
}

INSTANTIATE_TEST_SUITE_P(OneWorkerLeft, WorkerStart,
                         testing::Values(StartCase{"second_thread_refused", 1, SIZE_MAX},
                                         StartCase{"two_of_three_without_memory", 3, 1}),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.name);
                         });

class NoWorkerStarts : public WorkerStart {};

TEST_P(NoWorkerStarts, RaisesAClearErrorAndTheNextUseTriesAgain) {
  const StartCase c = GetParam();
  EXPECT_EXIT(
      {
        sycl::detail::test_support::limit_worker_starts(c.threads, c.ready);
        exit_when_refused_then_started();
      },
      testing::ExitedWithCode(0), "raised: the device could not start any of its [0-9]+ worker "
                                  "threads: .*ulimit");
}

INSTANTIATE_TEST_SUITE_P(NoneLeft, NoWorkerStarts,
                         testing::Values(StartCase{"first_thread_refused", 0, SIZE_MAX},
                                         StartCase{"none_with_memory", SIZE_MAX, 0}),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WorkerStartNote, IsNotWrittenWhenEveryWorkerStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "begin\n");
        sycl::queue q;
        q.wait();
        std::fprintf(stderr, "end\n");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^begin\nend\n$");
}

}  // namespace
