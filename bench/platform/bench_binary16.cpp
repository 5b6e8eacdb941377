// Throughput of the kernels' hot register statements on one core. Items are multiply-adds (one
// product and one sum per lane, each rounded on its own), so items/s compares across the forms.
#include <cstdint>

#include <benchmark/benchmark.h>

#include <sycl/ext/plexa.hpp>

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;
using sycl::half;

// Small values whose sums stay finite over many repetitions, varied per element.
template <int N>
simd<half, N> sample(float scale) {
  simd<half, N> v;
  for (int i = 0; i < N; ++i) v[i] = half(scale * float(1 + i % 7));
  return v;
}

// One row step of the in_features 4096 linear kernel as simd<half> statements, one row after the
// other: 4 rows × 64 positions of a 16-lane binary16 multiply by a broadcast input value, then a
// 16-lane add.
void BM_Linear4096RowStep(benchmark::State& state) {
  const simd<half, 1024> weightTile = sample<1024>(1.0f / 1024);
  const simd<half, 512> inputSlice = sample<512>(1.0f / 8);
  simd<half, 1024> weights = weightTile;
  simd<half, 512> inputs = inputSlice;
  simd<half, 64> partialSums;
  for (auto _ : state) {
    benchmark::DoNotOptimize(weights.data());
    benchmark::DoNotOptimize(inputs.data());
    partialSums = simd<half, 64>(half(0.0f));
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 64
      for (int kk = 0; kk < 64; ++kk) {
        partialSums.select<16>(16 * r) =
            partialSums.select<16>(16 * r) + weights.select<16>(16 * kk) * inputs[64 * r + kk];
      }
    }
    benchmark::DoNotOptimize(partialSums.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 4 * 64 * 16);
}
BENCHMARK(BM_Linear4096RowStep);

// The same row step as the kernel computes it: multiply-add chains of `Rows` rows advancing
// together, the input values widened once and each position's 16 weights once for all rows.
template <int Rows>
void BM_Linear4096RowStepChains(benchmark::State& state) {
  simd<half, 1024> weights = sample<1024>(1.0f / 1024);
  simd<half, 512> inputs = sample<512>(1.0f / 8);
  const simd<half, 64> zeros(half(0.0f));
  simd<half, 64> partialSums;
  for (auto _ : state) {
    benchmark::DoNotOptimize(weights.data());
    benchmark::DoNotOptimize(inputs.data());
    plexa::half_sums16 rowSums[Rows];
    plexa::half_scalars<64 * Rows> values;
    plexa::load_scalars(inputs, 0, values);
    for (int r = 0; r < Rows; ++r) rowSums[r] = plexa::load_sums(zeros, 16 * r);
#pragma GCC unroll 64
    for (int kk = 0; kk < 64; ++kk) {
      const plexa::half_lanes16 w = plexa::load_lanes(weights, 16 * kk);
#pragma GCC unroll 4
      for (int r = 0; r < Rows; ++r) rowSums[r] = plexa::multiply_add(rowSums[r], w, values[64 * r + kk]);
      plexa::keep_in_step(rowSums);
    }
    for (int r = 0; r < Rows; ++r) plexa::store_sums(partialSums, 16 * r, rowSums[r]);
    benchmark::DoNotOptimize(partialSums.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * Rows * 64 * 16);
}
BENCHMARK_TEMPLATE(BM_Linear4096RowStepChains, 1);
BENCHMARK_TEMPLATE(BM_Linear4096RowStepChains, 4);
BENCHMARK_TEMPLATE(BM_Linear4096RowStepChains, 2);

// The same loop without binary16 rounding: binary32 multiply-adds on widened factors, as a peer
// library that accumulates in binary32 computes. Not exact; the distance to the loop above is
// what rounding every product and sum to binary16 costs.
template <int Rows>
void BM_Linear4096RowStepBinary32(benchmark::State& state) {
  simd<float, 1024> weights(sample<1024>(1.0f / 1024));
  simd<float, 64 * Rows> inputs(sample<64 * Rows>(1.0f / 8));
  simd<float, 64> partialSums;
  for (auto _ : state) {
    benchmark::DoNotOptimize(weights.data());
    benchmark::DoNotOptimize(inputs.data());
    simd<float, 16> rowSums[Rows];
    for (int r = 0; r < Rows; ++r) rowSums[r] = simd<float, 16>(0.0f);
#pragma GCC unroll 64
    for (int kk = 0; kk < 64; ++kk) {
      const simd<float, 16> w = weights.select<16>(16 * kk);
#pragma GCC unroll 4
      for (int r = 0; r < Rows; ++r) rowSums[r] = rowSums[r] + w * inputs[64 * r + kk];
      plexa::keep_in_step(rowSums);
    }
    for (int r = 0; r < Rows; ++r) partialSums.select<16>(16 * r) = rowSums[r];
    benchmark::DoNotOptimize(partialSums.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * Rows * 64 * 16);
}
BENCHMARK_TEMPLATE(BM_Linear4096RowStepBinary32, 1);
BENCHMARK_TEMPLATE(BM_Linear4096RowStepBinary32, 4);

// One row step of the in_features 11008 linear kernel: 4 rows × 8 reduction blocks × 8 steps of
// a 16-lane binary16 multiply of two regions, then a 16-lane add.
void BM_Linear11008RowStep(benchmark::State& state) {
  simd<half, 1024> weightTile = sample<1024>(1.0f / 1024);
  simd<half, 512> inputSlice = sample<512>(1.0f / 8);
  simd<half, 64> partialSums;
  for (auto _ : state) {
    benchmark::DoNotOptimize(weightTile.data());
    benchmark::DoNotOptimize(inputSlice.data());
    partialSums = simd<half, 64>(half(0.0f));
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 4
      for (int t = 0; t < 4; ++t) {
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
          partialSums.select<16>(16 * t) =
              partialSums.select<16>(16 * t) +
              weightTile.select<16>(128 * i + 16 * s) * inputSlice.select<16>(128 * t + 16 * s);
        }
      }
    }
    benchmark::DoNotOptimize(partialSums.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 8 * 4 * 8 * 16);
}
BENCHMARK(BM_Linear11008RowStep);

// The binary16 attention kernels' score: 8 steps of a 16-lane binary16 multiply-add over a
// 128-element query and key row.
void BM_AttentionScoreBinary16(benchmark::State& state) {
  simd<half, 128> query = sample<128>(1.0f / 16);
  simd<half, 128> key = sample<128>(1.0f / 32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(query.data());
    benchmark::DoNotOptimize(key.data());
    simd<half, 16> a(half(0.0f));
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) a = a + query.select<16>(16 * i) * key.select<16>(16 * i);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * 8 * 16);
}
BENCHMARK(BM_AttentionScoreBinary16);

// The attention kernels' weighted sum: 64 rows of a binary16 value tile, each widened exactly to
// binary32, multiplied by its broadcast binary32 weight and added, on 16 lanes.
void BM_AttentionWeightedSum(benchmark::State& state) {
  simd<half, 1024> tile = sample<1024>(1.0f / 4);
  simd<float, 64> weights(0.5f, 0.001f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tile.data());
    benchmark::DoNotOptimize(weights.data());
    simd<float, 16> o(0.0f);
#pragma GCC unroll 64
    for (int r = 0; r < 64; ++r) o = o + weights[r] * simd<float, 16>(tile.select<16>(16 * r));
    benchmark::DoNotOptimize(o.data());
  }
  state.SetItemsProcessed(state.iterations() * 64 * 16);
}
BENCHMARK(BM_AttentionWeightedSum);

}  // namespace
