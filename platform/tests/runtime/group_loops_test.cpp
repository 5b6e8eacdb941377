// Work-groups run as loops: which work-item the engine hands its group to, that no other
// work-item then runs, that the results equal those of fibers, and the misuses it reports.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa.hpp>
#include <sycl/ext/plexa/work_group_loops.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;
using runtime_test::image_of;
using runtime_test::launch;

// Each work-group has 64 work-items. The loops path walks l over all 64, and SLM words 0..63 need
// 64 * 4 = 256 bytes, which matches what slm_init asks for and what the image registers.
constexpr uint32_t kGroupSize = 64;
constexpr uint32_t kGroups = 40;
constexpr int kSteps = 5;
// 40 groups of 64 along dimension 0 with dimension 1 of size 1. get_group(0) runs from 0 to 39,
// and group * 64 + local id indexes the flat vectors of 2560 words.
const sycl::nd_range<2> kRange(sycl::range<2>(kGroups * kGroupSize, 1),
                               sycl::range<2>(kGroupSize, 1));

// Unsigned arithmetic wraps modulo 2^32, so the loops path and the fiber path get identical words
// whenever they feed the same received value, local id and step.
uint32_t mix(uint32_t received, uint32_t lid, int step) {
  return received * 2654435761u + lid * 40503u + uint32_t(step);
}

// The word index is scaled by 4 into a byte offset, so word 63 occupies bytes 252..255, the last
// four of the 256 declared.
uint32_t slm_read(uint32_t word) { return plexa::slm_block_load<uint32_t, 1, 4>(word * 4)[0]; }
void slm_write(uint32_t word, uint32_t value) {
  plexa::slm_block_store<uint32_t, 1, 4>(word * 4, simd<uint32_t, 1>(value));
}

// Passes values around the group through SLM, kSteps times. As fibers: write, barrier, read a
// neighbour's slot, barrier. As loops: the same phases as loops over the work-items, each
// work-item's value kept in work-item storage.
struct LoopedExchange {
  const uint32_t* input;
  uint32_t* output;
  uint32_t* runs;  // per work-item: how often its body was entered

  void operator()(sycl::nd_item<2> item) const {
    const uint32_t lid = uint32_t(item.get_local_linear_id());
    const uint32_t base = uint32_t(item.get_group(0)) * kGroupSize;
    // This is counted before the branch. With loops granted, only the invocation that takes the
    // group over is counted, and the test expects exactly local id 0 of each group.
    ++runs[base + lid];
    plexa::slm_init(kGroupSize * 4);
    // When granted, this single invocation does the work of all 64 work-items and returns early.
    // The other work-items of the group never enter the body, so nothing below this point runs for
    // them.
    if (plexa::run_work_group_as_loops()) {
      // There is one slot per work-item, standing in for each work-item's private value.
      // MisusingKernel shows that calling this without a granted request is a launch error.
      uint32_t* value = plexa::work_item_storage<uint32_t>(kGroupSize);
      for (uint32_t l = 0; l < kGroupSize; ++l) value[l] = input[base + l];
      for (int step = 0; step < kSteps; ++step) {
        // Every slot is written before any slot is read, which plays the part of the fibers' first
        // barrier.
        for (uint32_t l = 0; l < kGroupSize; ++l) slm_write(l, value[l]);
        // Reads only fill value[], never SLM, so each read in a step sees this step's writes. In
        // step 0, l = 63 reads slot (63 + 0 + 1) % 64 = 0.
        for (uint32_t l = 0; l < kGroupSize; ++l) {
          value[l] = mix(slm_read((l + uint32_t(step) + 1) % kGroupSize), l, step);
        }
      }
      for (uint32_t l = 0; l < kGroupSize; ++l) output[base + l] = value[l];
      return;
    }
    uint32_t value = input[base + lid];
    for (int step = 0; step < kSteps; ++step) {
      slm_write(lid, value);
      // The write must be visible to the neighbour before it reads the slot.
      plexa::barrier();
      const uint32_t received = slm_read((lid + uint32_t(step) + 1) % kGroupSize);
      // Without this barrier, a fast work-item could store its next step's value into a slot a
      // neighbour has not read yet.
      plexa::barrier();
      value = mix(received, lid, step);
    }
    output[base + lid] = value;
  }
};

// Records, per work-item, whether its request to run the group as loops was granted: work-item 0
// asks only after a barrier, the others at once.
struct AskLate {
  // Holds one word per work-item; the bool result is stored as 0 or 1.
  uint32_t* granted;

  void operator()(sycl::nd_item<2> item) const {
    const uint32_t lid = uint32_t(item.get_local_linear_id());
    const uint32_t index = uint32_t(item.get_group(0)) * kGroupSize + lid;
    // Work-items other than 0 ask before the barrier. The test expects each of these requests to
    // be refused.
    if (lid != 0) granted[index] = plexa::run_work_group_as_loops();
    plexa::barrier();
    // Work-item 0 asks only after a barrier has been passed, and the test expects that request to
    // be refused too.
    if (lid == 0) granted[index] = plexa::run_work_group_as_loops();
  }
};

enum class Misuse { barrier_in_loops, storage_without_loops };

struct MisusingKernel {
  Misuse misuse;

  void operator()(sycl::nd_item<2>) const {
    if (misuse == Misuse::barrier_in_loops) {
      // A barrier reached inside a granted group is reported as a kernel error at wait().
      if (plexa::run_work_group_as_loops()) plexa::barrier();
    } else {
      // The call is made without ever asking to run as loops.
      plexa::work_item_storage<uint32_t>(kGroupSize);
    }
  }
};

// LoopedExchange registers the 256 bytes of SLM that its slm_init call requests.
const plexa::image_registration kImages({
    image_of<LoopedExchange>(kGroupSize * 4),
    image_of<AskLate>(),
    image_of<MisusingKernel>(),
});

// Restores the default when a test ends.
class GroupLoops : public testing::Test {
 protected:
  // The first test switches loops off. Without this reset, later tests in the same process would
  // keep running with fibers.
  void TearDown() override { plexa::set_work_group_loops(true); }
};

struct ExchangeRun {
  std::vector<uint32_t> output;
  std::vector<uint32_t> runs;
};

ExchangeRun run_exchange(const std::vector<uint32_t>& input) {
  ExchangeRun run{std::vector<uint32_t>(input.size(), 0), std::vector<uint32_t>(input.size(), 0)};
  sycl::queue q;
  // The kernel writes through raw pointers into run's vectors. Waiting before returning ensures
  // those writes are finished before the vectors are moved out.
  launch(q, kRange, LoopedExchange{input.data(), run.output.data(), run.runs.data()});
  q.wait();
  return run;
}

TEST_F(GroupLoops, FirstWorkItemRunsTheGroupWithTheResultsOfFibers) {
  // A fixed seed makes the input, and with it any failure, reproducible.
  std::mt19937 generator(5);
  std::vector<uint32_t> input(kGroups * kGroupSize);
  for (uint32_t& word : input) word = generator();

  // Loops are on by default, so this first run takes the loops path.
  ASSERT_TRUE(plexa::work_group_loops());
  const ExchangeRun loops = run_exchange(input);
  plexa::set_work_group_loops(false);
  const ExchangeRun fibers = run_exchange(input);

  EXPECT_EQ(loops.output, fibers.output);
  for (uint32_t i = 0; i < input.size(); ++i) {
    // With loops, index i ran once if it is local id 0 of its group (i % 64 == 0, e.g. 64 is group
    // 1) and never otherwise. With fibers, every index ran exactly once.
    ASSERT_EQ(loops.runs[i], i % kGroupSize == 0 ? 1u : 0u) << "work-item " << i;
    ASSERT_EQ(fibers.runs[i], 1u) << "work-item " << i;
  }
}

TEST_F(GroupLoops, OnlyTheFirstWorkItemBeforeAnyBarrierIsGranted) {
  // Filled with 7 so that any entry the kernel failed to write shows up as non-zero.
  std::vector<uint32_t> granted(kGroups * kGroupSize, 7);
  sycl::queue q;
  launch(q, kRange, AskLate{granted.data()});
  q.wait();
  // All zeros means every request, whether early or after the barrier, was written and refused.
  EXPECT_EQ(granted, std::vector<uint32_t>(granted.size(), 0));
}

class GroupLoopMisuse : public testing::TestWithParam<std::pair<Misuse, const char*>> {};

TEST_P(GroupLoopMisuse, IsAnErrorOfTheLaunch) {
  sycl::queue q;
  launch(q, kRange, MisusingKernel{GetParam().first});
  try {
    q.wait();
    FAIL() << "the misuse was not reported";
  } catch (const sycl::exception& e) {
    // Each misuse surfaces only at wait(), as errc::kernel, with its own message.
    EXPECT_EQ(e.code(), sycl::errc::kernel) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().second), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, GroupLoopMisuse,
    testing::Values(std::make_pair(Misuse::barrier_in_loops, "barrier in a work-group run as loops"),
                    std::make_pair(Misuse::storage_without_loops,
                                   "work_item_storage outside a work-group run as loops")),
    [](const auto& info) {
      // Gives each instantiation a readable name in place of a numeric index.
      return std::string(info.param.first == Misuse::barrier_in_loops ? "barrier_in_loops"
                                                                      : "storage_without_loops");
    });

}  // namespace
