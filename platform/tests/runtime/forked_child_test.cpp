// A child process forked after the device's workers started has none of them: every submission
// and every wait there raises at once, saying to spawn instead, rather than waiting forever. A
// child forked before the device was first used starts workers of its own.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sycl/ext/plexa/queue_extensions.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using runtime_test::launch;
using runtime_test::WaitForGate;

struct CountChildRuns {
  std::atomic<int>* runs;
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

const plexa::image_registration kImages({runtime_test::image_of<CountChildRuns>()});

const sycl::nd_range<2> kOneItem(sycl::range<2>(1, 1), sycl::range<2>(1, 1));

// The exit status of child `pid`. A child still running after a minute (a wait that hangs) is
// killed and reported as such, so the test fails instead of hanging.
int wait_for_child(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Whether `use` raised the refusal that names the spawn start method.
bool refused(const std::function<void()>& use) {
  try {
    use();
  } catch (const sycl::exception& e) {
    return e.code() == sycl::errc::runtime &&
           std::string(e.what()).find("'spawn' start method") != std::string::npos;
  }
  return false;
}

TEST(ForkedChild, RefusesEverySubmissionAndWaitOfADeviceStartedBeforeTheFork) {
  std::atomic<bool> gate{false};
  std::atomic<int> saw_open{0}, runs{0};
  sycl::queue q;
  // Pending across the fork: the parent's workers run it, the child's wait for it must not hang.
  const sycl::event pending = launch(q, kOneItem, WaitForGate{&gate, &saw_open});
  const plexa::queue_position position = plexa::current_position(q);

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int failures = 0;
    failures += !refused([&] { launch(q, kOneItem, CountChildRuns{&runs}); });
    failures += !refused([&] { q.wait(); });
    failures += !refused([&] { pending.wait(); });
    failures += !refused([&] { position.wait(); });
    failures += !refused([&] { plexa::submit_barrier(q, plexa::queue_position()); });
    failures += !refused([] { sycl::queue().wait(); });
    // Questions that do not wait still answer.
    failures += pending.is_complete() || position.reached();
    _exit(failures);
  }
  EXPECT_EQ(wait_for_child(pid), 0);
  gate = true;
  q.wait();
  EXPECT_EQ(saw_open.load(), 1);
  EXPECT_EQ(runs.load(), 0);
}

TEST(ForkedChild, OfAProcessThatNeverStartedTheDeviceStartsItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const pid_t pid = fork();
        if (pid == 0) {
          std::atomic<int> runs{0};
          sycl::queue q;
          launch(q, kOneItem, CountChildRuns{&runs});
          q.wait();
          _exit(runs.load() == 1 ? 0 : 1);
        }
        std::exit(pid == -1 ? 2 : wait_for_child(pid));
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
