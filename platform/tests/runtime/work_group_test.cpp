// Work-groups on the engine: every work-item runs once with its own coordinates, and the barrier
// and shared local memory let the work-items of a group exchange data exactly, across many groups
// running at once on different workers.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;
using runtime_test::image_of;
using runtime_test::launch;

// The largest group among the shapes below (8×16 and 128×1); the SLM images request 128 words × 4
// = 512 bytes.
constexpr uint32_t kMaxGroupSize = 128;

// Row-major over the group grid: with groups {3, 5}, group (2, 1) is 2 × 5 + 1 = 11; it picks each
// group's slice of input and output.
size_t group_linear_id(const sycl::nd_item<2>& item) {
  return item.get_group(0) * item.get_group_range(1) + item.get_group(1);
}

size_t group_size(const sycl::nd_item<2>& item) {
  return item.get_local_range(0) * item.get_local_range(1);
}

// The fence comes first, so writes made before the call are ordered ahead of the group's reads
// after plexa::barrier().
void barrier() {
  plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
  plexa::barrier();
}

// SLM offsets are in bytes, so word 3 is read from bytes 12 to 15.
uint32_t slm_read(uint32_t word) { return plexa::slm_block_load<uint32_t, 1, 4>(word * 4)[0]; }

void slm_write(uint32_t word, uint32_t value) {
  plexa::slm_block_store<uint32_t, 1, 4>(word * 4, simd<uint32_t, 1>(value));
}

// Each work-item records what it was told about itself in the slot its coordinates name.
struct RecordCoordinates {
  uint32_t* records;  // 6 words per work-item

  void operator()(sycl::nd_item<2> item) const {
    const size_t global0 = item.get_group(0) * item.get_local_range(0) + item.get_local_id(0);
    const size_t global1 = item.get_group(1) * item.get_local_range(1) + item.get_local_id(1);
    const size_t global_width = item.get_group_range(1) * item.get_local_range(1);
    // Row-major over global ids: for odd_sizes the width is 3 × 3 = 9, so global id {4, 2} owns
    // words 6 × 38 to 6 × 38 + 5.
    uint32_t* record = records + 6 * (global0 * global_width + global1);
    // An increment, not a store, so a work-item run twice leaves 2 where the test expects 1 in
    // zeroed records.
    record[0] += 1;  // counts runs of this work-item
    record[1] = uint32_t(item.get_group(0));
    record[2] = uint32_t(item.get_group(1));
    record[3] = uint32_t(item.get_local_id(0));
    record[4] = uint32_t(item.get_local_id(1));
    record[5] = uint32_t(item.get_local_linear_id());
  }
};

// Sums each group's inputs by halving in SLM, with a barrier before every step.
struct TreeReduction {
  const uint32_t* input;
  uint32_t* sums;

  void operator()(sycl::nd_item<2> item) const {
    const uint32_t size = uint32_t(group_size(item));
    const uint32_t lid = uint32_t(item.get_local_linear_id());
    // One word per work-item, within the 512 bytes the image requests.
    plexa::slm_init(size * 4);
    slm_write(lid, input[group_linear_id(item) * size + lid]);
    // n halves rounding up. For size 5: lids 0 and 1 add slots 3 and 4, then lid 0 adds slot 2,
    // then slot 1, leaving the sum in slot 0. The untouched middle slot of an odd n carries over.
    for (uint32_t n = size; n > 1; n = (n + 1) / 2) {
      barrier();
      if (lid < n / 2) slm_write(lid, slm_read(lid) + slm_read(lid + (n + 1) / 2));
    }
    if (lid == 0) sums[group_linear_id(item)] = slm_read(0);
  }
};

constexpr int kExchangeSteps = 9;

// Unsigned arithmetic wraps deterministically, so the host simulation reproduces it exactly.
uint32_t exchange_step(uint32_t received, uint32_t lid, int step) {
  return received * 2654435761u + lid * 40503u + uint32_t(step);
}

// Passes values around the group: write, barrier, read a neighbour's slot, barrier (so no slot is
// overwritten before everyone has read it), mix, repeat.
struct NeighbourExchange {
  const uint32_t* input;
  uint32_t* output;

  void operator()(sycl::nd_item<2> item) const {
    const uint32_t size = uint32_t(group_size(item));
    const uint32_t lid = uint32_t(item.get_local_linear_id());
    const size_t index = group_linear_id(item) * size + lid;
    uint32_t value = input[index];
    for (int step = 0; step < kExchangeSteps; ++step) {
      slm_write(lid, value);
      barrier();
      // With size 5 at step 4, lid 2 reads slot (2 + 5) % 5 = 2, its own slot; groups of one
      // work-item always read their own slot.
      const uint32_t received = slm_read((lid + uint32_t(step) + 1) % size);
      // Without it a fast work-item could write its next value before a slower one read this
      // step's.
      barrier();
      value = exchange_step(received, lid, step);
    }
    output[index] = value;
  }
};

// Keeps a large frame of its own on its stack across barriers: every work-item needs a private
// stack big enough for a kernel's register vectors and temporaries.
struct LargeStackFrame {
  // Times 128 work-items per group, which the test runs.
  static constexpr uint32_t kWords = 12 * 1024;  // 48 KB
  uint32_t* mismatches;

  void operator()(sycl::nd_item<2> item) const {
    volatile uint32_t frame[kWords];
    const uint32_t lid = uint32_t(item.get_local_linear_id());
    // The pattern differs per work-item, so a frame shared with or overwritten by another
    // work-item, or lost while suspended at a barrier, shows up as a mismatch.
    for (uint32_t i = 0; i < kWords; ++i) frame[i] = lid * 7919u + i;
    uint32_t wrong = 0;
    for (int round = 0; round < 2; ++round) {
      barrier();
      for (uint32_t i = 0; i < kWords; ++i) wrong += frame[i] != lid * 7919u + i;
    }
    // The test fills mismatches with 1, so a work-item that never ran fails too.
    mismatches[group_linear_id(item) * group_size(item) + lid] = wrong;
  }
};

const plexa::image_registration kImages({
    image_of<LargeStackFrame>(),
    image_of<RecordCoordinates>(),
    image_of<TreeReduction>(kMaxGroupSize * 4),
    image_of<NeighbourExchange>(kMaxGroupSize * 4),
});

struct Shape {
  const char* id;
  size_t groups[2];
  size_t local[2];
};

std::string shape_id(const testing::TestParamInfo<Shape>& info) { return info.param.id; }

// Global size is groups × local per dimension: full_group_2d gives {24, 80} with local {8, 16}.
sycl::nd_range<2> range_of(const Shape& s) {
  return sycl::nd_range<2>(sycl::range<2>(s.groups[0] * s.local[0], s.groups[1] * s.local[1]),
                           sycl::range<2>(s.local[0], s.local[1]));
}

size_t group_count(const Shape& s) { return s.groups[0] * s.groups[1]; }
size_t group_size(const Shape& s) { return s.local[0] * s.local[1]; }

// A fixed seed makes every run see the same inputs.
std::vector<uint32_t> random_words(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> words(count);
  for (uint32_t& w : words) w = generator();
  return words;
}

class WorkGroups : public testing::TestWithParam<Shape> {};

TEST_P(WorkGroups, EveryWorkItemRunsOnceWithItsCoordinates) {
  const Shape s = GetParam();
  const size_t width = s.groups[1] * s.local[1];
  const size_t height = s.groups[0] * s.local[0];
  std::vector<uint32_t> records(6 * width * height, 0);
  sycl::queue q;
  launch(q, range_of(s), RecordCoordinates{records.data()});
  q.wait();
  for (size_t g0 = 0; g0 < height; ++g0) {
    for (size_t g1 = 0; g1 < width; ++g1) {
      const uint32_t* r = &records[6 * (g0 * width + g1)];
      // Group id is global / local and local id is global % local. For odd_sizes, global id {4, 2}
      // gives group (0, 0), local (4, 2), linear 4 × 3 + 2 = 14.
      const uint32_t l0 = uint32_t(g0 % s.local[0]), l1 = uint32_t(g1 % s.local[1]);
      const std::vector<uint32_t> expected = {
          1,  uint32_t(g0 / s.local[0]),     uint32_t(g1 / s.local[1]), l0,
          l1, uint32_t(l0 * s.local[1] + l1)};
      ASSERT_EQ(std::vector<uint32_t>(r, r + 6), expected)
          << "global id {" << g0 << ", " << g1 << "}";
    }
  }
}

TEST_P(WorkGroups, TreeReductionInSharedLocalMemorySumsEachGroup) {
  const Shape s = GetParam();
  const std::vector<uint32_t> input = random_words(group_count(s) * group_size(s), 7);
  // The fill marks sums never written, since random inputs could not be relied on to differ from
  // zero.
  std::vector<uint32_t> sums(group_count(s), 0xDEADBEEFu);
  sycl::queue q;
  launch(q, range_of(s), TreeReduction{input.data(), sums.data()});
  q.wait();
  for (size_t g = 0; g < group_count(s); ++g) {
    uint32_t expected = 0;
    for (size_t i = 0; i < group_size(s); ++i) expected += input[g * group_size(s) + i];
    ASSERT_EQ(sums[g], expected) << "work-group " << g;
  }
}

TEST_P(WorkGroups, ExchangeWithTwoBarriersPerStepMatchesSequentialSimulation) {
  const Shape s = GetParam();
  const size_t size = group_size(s);
  const std::vector<uint32_t> input = random_words(group_count(s) * size, 11);
  std::vector<uint32_t> output(input.size(), 0);
  sycl::queue q;
  launch(q, range_of(s), NeighbourExchange{input.data(), output.data()});
  q.wait();

  std::vector<uint32_t> expected = input;
  for (size_t g = 0; g < group_count(s); ++g) {
    uint32_t* values = &expected[g * size];
    for (int step = 0; step < kExchangeSteps; ++step) {
      // Copying the slots before the step stands for the two barriers: every read in a step sees
      // only values written at the start of that step.
      const std::vector<uint32_t> slots(values, values + size);
      for (size_t lid = 0; lid < size; ++lid) {
        values[lid] = exchange_step(slots[(lid + step + 1) % size], uint32_t(lid), step);
      }
    }
  }
  EXPECT_EQ(output, expected);
}

TEST(WorkItemStacks, HoldALargeFramePerWorkItemAcrossBarriers) {
  constexpr size_t kGroups = 16, kGroupSize = 128;
  // Starts at 1 so that only work-items that ran and matched can leave 0.
  std::vector<uint32_t> mismatches(kGroups * kGroupSize, 1);
  sycl::queue q;
  launch(q,
         sycl::nd_range<2>(sycl::range<2>(kGroups * kGroupSize, 1), sycl::range<2>(kGroupSize, 1)),
         LargeStackFrame{mismatches.data()});
  q.wait();
  EXPECT_EQ(mismatches, std::vector<uint32_t>(kGroups * kGroupSize, 0));
}

// Group sizes 64, 44, 128, 15, 1 and one 128-item group; the odd and non-power-of-two sizes
// exercise the rounding-up halving and the wrapped neighbour index.
INSTANTIATE_TEST_SUITE_P(Shapes, WorkGroups,
                         testing::Values(Shape{"linear4096", {256, 1}, {64, 1}},
                                         Shape{"linear11008", {1024, 1}, {11, 4}},
                                         Shape{"full_group_2d", {3, 5}, {8, 16}},
                                         Shape{"odd_sizes", {7, 3}, {5, 3}},
                                         Shape{"single_item_groups", {40, 2}, {1, 1}},
                                         Shape{"one_group", {1, 1}, {128, 1}}),
                         shape_id);

}  // namespace
