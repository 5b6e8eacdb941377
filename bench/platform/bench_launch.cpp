// Launch overhead and barrier cost of the execution engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <sycl/ext/plexa.hpp>
#include <sycl/ext/plexa/queue_extensions.hpp>
#include <sycl/sycl.hpp>

namespace {

namespace plexa = sycl::ext::plexa;

struct EmptyKernel {
  void operator()(sycl::nd_item<2>) const {}
};

struct HoldUntilOpen {
  const std::atomic<bool>* gate;
  void operator()(sycl::nd_item<2>) const {
    while (!gate->load(std::memory_order_acquire)) std::this_thread::yield();
  }
};

struct Barriers {
  int count;
  void operator()(sycl::nd_item<2>) const {
    for (int i = 0; i < count; ++i) {
      plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
      plexa::barrier();
    }
  }
};

// The shape of the product's weight-stationary linear kernel without its arithmetic: each of 64
// work-items of a group reads its 2 KB slice of a 32 MB weight matrix in 256-byte block loads,
// then the group runs two steps of two barriers.
struct WeightStream {
  const unsigned char* weights;
  uint32_t* sink;
  void operator()(sycl::nd_item<2> item) const {
    const size_t slice = (item.get_group(0) * 64 + item.get_local_linear_id()) * 2048;
    constexpr plexa::cache_hints hints{plexa::cache_hint::cached, plexa::cache_hint::cached};
    plexa::simd<uint32_t, 64> acc(0u);
    for (size_t offset = 0; offset < 2048; offset += 256) {
      acc += plexa::block_load<uint32_t, 64>(weights + slice + offset, hints);
    }
    for (int step = 0; step < 2; ++step) {
      plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
      plexa::barrier();
      plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
      plexa::barrier();
    }
    if (acc[0] == 0x12345678u) sink[0] = acc[1];
  }
};

plexa::device_image image_of(std::string name, uint32_t slm_bytes) {
  plexa::device_image image;
  image.required_aspects = {sycl::aspect::fp16};
  image.kernels.push_back({std::move(name), slm_bytes});
  return image;
}

const plexa::image_registration kImages({
    image_of(plexa::kernel_name<EmptyKernel>(), 0),
    image_of(plexa::kernel_name<HoldUntilOpen>(), 0),
    image_of(plexa::kernel_name<Barriers>(), 16384),
    image_of(plexa::kernel_name<WeightStream>(), 16384),
});

sycl::nd_range<2> groups_of(int groups, int group_size) {
  return sycl::nd_range<2>(sycl::range<2>(size_t(groups) * group_size, 1),
                           sycl::range<2>(size_t(group_size), 1));
}

// One submission and a wait for it: the round trip a synchronising host loop pays.
void BM_SubmitAndWait(benchmark::State& state) {
  const sycl::nd_range<2> range = groups_of(int(state.range(0)), int(state.range(1)));
  sycl::queue q;
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) { h.parallel_for(range, EmptyKernel{}); });
    q.wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitAndWait)
    ->ArgNames({"groups", "group_size"})
    ->Args({1, 1})
    ->Args({256, 64})
    ->Args({1024, 44})
    ->UseRealTime();

// Submission alone: the launches queue up behind a held launch, so none of them runs while the
// clock runs. A batch fills the queue beside the held launch, and no more: one further
// submission would wait for the held launch.
void BM_SubmitOnly(benchmark::State& state) {
  constexpr int kBatch = static_cast<int>(plexa::max_launches_in_flight) - 1;
  const sycl::nd_range<2> range = groups_of(256, 64);
  const sycl::nd_range<2> one_item = groups_of(1, 1);
  sycl::queue q;
  std::atomic<bool> gate{false};
  q.submit([&](sycl::handler& h) { h.parallel_for(one_item, HoldUntilOpen{&gate}); });
  int queued = 0;
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) { h.parallel_for(range, EmptyKernel{}); });
    if (++queued == kBatch) {
      state.PauseTiming();
      gate = true;
      q.wait();
      gate = false;
      q.submit([&](sycl::handler& h) { h.parallel_for(one_item, HoldUntilOpen{&gate}); });
      queued = 0;
      state.ResumeTiming();
    }
  }
  gate = true;
  q.wait();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitOnly)->UseRealTime();

// Barriers per work-item across all workers; "time_per_barrier" is the wall time of a launch
// divided by the work-item barriers it executed (all workers together).
void BM_Barrier(benchmark::State& state) {
  const int groups = int(state.range(0));
  const int group_size = int(state.range(1));
  const int barriers = int(state.range(2));
  const sycl::nd_range<2> range = groups_of(groups, group_size);
  sycl::queue q;
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) { h.parallel_for(range, Barriers{barriers}); });
    q.wait();
  }
  const double item_barriers = double(groups) * group_size * barriers;
  state.SetItemsProcessed(int64_t(state.iterations() * item_barriers));
  if (barriers > 0) {
    state.counters["time_per_barrier"] = benchmark::Counter(
        item_barriers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
}
BENCHMARK(BM_Barrier)
    ->ArgNames({"groups", "group_size", "barriers"})
    ->Args({1, 64, 1000})
    ->Args({256, 64, 0})
    ->Args({256, 64, 100})
    ->Args({256, 128, 100})
    ->UseRealTime();

// A 32 MB read in the linear kernel's geometry: the engine's ceiling for that kernel.
void BM_WeightStream(benchmark::State& state) {
  constexpr size_t kGroups = 256, kBytes = kGroups * 64 * 2048;
  std::vector<uint32_t> weights(kBytes / 4, 1u);
  uint32_t sink = 0;
  const sycl::nd_range<2> range = groups_of(int(kGroups), 64);
  sycl::queue q;
  const auto* bytes = reinterpret_cast<const unsigned char*>(weights.data());
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) { h.parallel_for(range, WeightStream{bytes, &sink}); });
    q.wait();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}
BENCHMARK(BM_WeightStream)->UseRealTime();

}  // namespace
