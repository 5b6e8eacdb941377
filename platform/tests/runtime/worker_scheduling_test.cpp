// Workers run under the batch scheduling policy, so a worker that wakes never takes the CPU from
// the thread that submitted (which would then return only when the kernel is done); the threads
// that submit keep their own policy.
#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

using runtime_test::image_of;
using runtime_test::launch;

// Each work-group records the policy of the worker running it; it stays a moment, so that the
// launch outlasts one worker's claim and others join it.
struct ReportSchedulingPolicy {
  int* policy_of_group;
  void operator()(sycl::nd_item<2> item) const {
    policy_of_group[item.get_group(0)] = sched_getscheduler(0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

const sycl::ext::plexa::image_registration kImages({image_of<ReportSchedulingPolicy>()});

TEST(WorkerScheduling, WorkersAreBatchThreadsAndTheSubmitterKeepsItsPolicy) {
  constexpr size_t kGroups = 64;
  std::vector<int> policy_of_group(kGroups, -1);
  sycl::queue q;
  launch(q, sycl::nd_range<2>(sycl::range<2>(kGroups, 1), sycl::range<2>(1, 1)),
         ReportSchedulingPolicy{policy_of_group.data()});
  q.wait();
  for (size_t g = 0; g < kGroups; ++g) EXPECT_EQ(policy_of_group[g], SCHED_BATCH) << "group " << g;
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
