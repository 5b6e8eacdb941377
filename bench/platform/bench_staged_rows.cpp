// Barriers as a streaming kernel meets them: every work-item keeps register vectors live across
// its barriers and stages a row through shared local memory per step, the pattern of the blocked
// attention kernels. Unlike the empty-kernel barrier benchmark, this one sees what a switch costs
// when each work-item's stack no longer fits beside the others in L1.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <sycl/ext/plexa.hpp>
#include <sycl/sycl.hpp>

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;

constexpr int kGroups = 32;
constexpr int kGroupSize = 64;
constexpr int kSteps = 64;
constexpr uint32_t kRowBytes = 256;
constexpr uint32_t kSlmBytes = kGroupSize * kRowBytes;

// Per step each work-item loads its 256-byte row, folds it against a row it keeps for the whole
// kernel and stores it to SLM; after a barrier, work-items 0..7 each add up one 32-byte column of
// the 64 staged rows; a second barrier protects SLM from the next step's stores.
struct StagedRows {
  const unsigned char* rows;
  float* sink;

  void operator()(sycl::nd_item<2> item) const {
    constexpr plexa::cache_hints hints{plexa::cache_hint::cached, plexa::cache_hint::cached};
    const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
    const unsigned char* row = rows + (item.get_group(0) * kSteps * kGroupSize + l) * kRowBytes;
    const simd<float, 64> kept(0.5f);
    simd<float, 16> folded(0.0f);
    simd<float, 8> column(0.0f);
    for (int step = 0; step < kSteps; ++step, row += kGroupSize * kRowBytes) {
      const simd<float, 64> loaded = plexa::block_load<float, 64>(row, hints);
      const simd<float, 64> product = loaded * kept;
      for (int i = 0; i < 4; ++i) folded = folded + product.select<16>(16 * i);
      plexa::slm_block_store<float, 64, 64>(l * kRowBytes, loaded);
      plexa::barrier();
      if (l < 8) {
        for (uint32_t r = 0; r < kGroupSize; ++r) {
          column = column + plexa::slm_block_load<float, 8, 32>(r * kRowBytes + 32 * l);
        }
      }
      plexa::barrier();
    }
    if (folded[0] + column[0] == -1.0f) sink[0] = folded[1];
  }
};

plexa::device_image staged_rows_image() {
  plexa::device_image image;
  image.kernels.push_back({plexa::kernel_name<StagedRows>(), kSlmBytes});
  return image;
}

const plexa::image_registration kImages({staged_rows_image()});

// "time_per_barrier" is the wall time of a launch divided by the work-item barriers it executed
// (all workers together); the bytes are the rows read.
void BM_StagedRows(benchmark::State& state) {
  constexpr size_t kBytes = size_t(kGroups) * kSteps * kGroupSize * kRowBytes;
  std::vector<float> rows(kBytes / sizeof(float), 1.0f);
  float sink = 0.0f;
  const sycl::nd_range<2> range(sycl::range<2>(size_t(kGroups) * kGroupSize, 1),
                                sycl::range<2>(kGroupSize, 1));
  sycl::queue q;
  const auto* bytes = reinterpret_cast<const unsigned char*>(rows.data());
  for (auto _ : state) {
    q.submit([&](sycl::handler& h) { h.parallel_for(range, StagedRows{bytes, &sink}); });
    q.wait();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
  const double item_barriers = double(kGroups) * kGroupSize * kSteps * 2;
  state.counters["time_per_barrier"] = benchmark::Counter(
      item_barriers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StagedRows)->UseRealTime();

}  // namespace
