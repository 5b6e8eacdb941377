// The arithmetic floor of the attention kernels on this CPU: a standalone loop of the steps every
// key costs a kernel run as loops, on keys and values that stay in the first-level cache, so no
// memory traffic, no SLM, no engine. Per key: the binary16 (or binary32) score, 16 lanes over 8
// slices of the head dimension then folded by halves; its weight 2^(scale·score); and the weighted
// value row added to 8 chunks of binary32 sums. Eight keys advance together, as in the binary16
// kernels run as loops.
//
// Forms, each computing what the kernels compute (the binary16 forms round every product and sum
// to binary16 exactly):
//   binary16, conversions: binary32 arithmetic, each result rounded through the binary16
//                          conversion pair (the path of CPUs without binary16 arithmetic);
//   binary16, integer-rounded sums: the same with each score's sums kept widened and rounded
//                          with integer operations, as the binary16 layer's multiply-add chains
//                          (and so the kernels' scores) run on those CPUs;
//   binary16, native:      AVX512-FP16 arithmetic (only where the build has it);
//   binary16 rows, no rounding: the same loop with the rounding left out, the floor without the
//                          conversions (not exact: for comparison only);
//   binary32:              the binary32 kernel's steps.
// Prints ns per key on one thread and on every CPU at once, and the k + v bandwidth that rate
// would stream (512 bytes per binary16 key, 1024 per binary32 key), to set beside the bandwidth
// probe of bench_attention.py.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sycl/ext/plexa/math.hpp>

namespace {

constexpr int kKeys = 64;        // one key block, cache-resident
constexpr long kPasses = 40000;  // passes over the block per measurement
constexpr float kScale = 0.12750419974327087f;

struct block_data {
  alignas(64) uint16_t keys[kKeys][128];
  alignas(64) uint16_t values[kKeys][128];
  alignas(64) float keys32[kKeys][128];
  alignas(64) float values32[kKeys][128];
  alignas(64) uint16_t query[128];
  alignas(64) float query32[128];
};

block_data make_block() {
  block_data d;
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 2.0f;
  };
  for (int j = 0; j < kKeys; ++j) {
    for (int i = 0; i < 128; ++i) {
      d.keys32[j][i] = next();
      d.values32[j][i] = next();
      d.keys[j][i] = _cvtss_sh(d.keys32[j][i], _MM_FROUND_TO_NEAREST_INT);
      d.values[j][i] = _cvtss_sh(d.values32[j][i], _MM_FROUND_TO_NEAREST_INT);
    }
  }
  for (int i = 0; i < 128; ++i) {
    d.query32[i] = next() * 0.25f;
    d.query[i] = _cvtss_sh(d.query32[i], _MM_FROUND_TO_NEAREST_INT);
  }
  return d;
}

// The zero-masked forms with a full mask are the plain instructions; GCC 12's plain intrinsics trip
// -Wmaybe-uninitialized.
inline __m512 widen(const uint16_t* p) {
  return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512 widen(__m256i x) { return _mm512_maskz_cvtph_ps(0xFFFF, x); }
template <int Imm>
inline __m512 shuffle_halves(__m512 a, __m512 b) {
  return _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, Imm);
}

// Rounding of binary32 lanes to binary16 values, or none.
struct round_by_conversion {
  static __m512 apply(__m512 x) {
    return widen(_mm512_maskz_cvtps_ph(0xFFFF, x, _MM_FROUND_TO_NEAREST_INT));
  }
  static __m256 apply(__m256 x) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
  }
};
struct no_rounding {
  static __m512 apply(__m512 x) { return x; }
  static __m256 apply(__m256 x) { return x; }
};

// The running sums of a score's chain and how each step adds a product: every product and sum
// rounded by Round, or (as the binary16 layer's multiply-add chains do without binary16
// arithmetic) the product rounded by the conversion pair and the sum kept widened and scaled by
// 2^112, rounded to 11 significant bits with integer operations.
template <typename Round>
struct chain_of {
  static __m512 add(__m512 sum, __m512 product) {
    return Round::apply(_mm512_add_ps(sum, Round::apply(product)));
  }
  static __m512 finish(__m512 sum) { return sum; }
};
struct chain_with_integer_sums {
  static __m512 add(__m512 sum, __m512 product) {
    const __m512 scaled =
        _mm512_fmadd_ps(round_by_conversion::apply(product), _mm512_set1_ps(0x1p112f), sum);
    const __m512i bits = _mm512_castps_si512(scaled);
    const __mmask16 odd = _mm512_test_epi32_mask(bits, _mm512_set1_epi32(0x2000));
    const __m512i belowHalf = _mm512_add_epi32(bits, _mm512_set1_epi32(0xFFF));
    const __m512i up = _mm512_mask_add_epi32(belowHalf, odd, belowHalf, _mm512_set1_epi32(1));
    return _mm512_castsi512_ps(_mm512_and_si512(up, _mm512_set1_epi32(-0x2000)));
  }
  static __m512 finish(__m512 sum) { return _mm512_mul_ps(sum, _mm512_set1_ps(0x1p-112f)); }
};

// The weights of eight scores, and the weighted value rows of eight keys added to the sums.
template <typename ValueRow>
inline void weigh_and_fold(__m256 scores, const ValueRow& valueRow, __m512* sums) {
  typedef float floats8 __attribute__((vector_size(32)));
  floats8 x;
  std::memcpy(&x, &scores, sizeof x);
  x = sycl::ext::plexa::detail::exp2_lanes(x * kScale);
  alignas(32) float weights[8];
  std::memcpy(weights, &x, sizeof x);
  for (int i = 0; i < 8; ++i) {
    const __m512 w = _mm512_set1_ps(weights[i]);
    for (int c = 0; c < 8; ++c) sums[c] = _mm512_add_ps(sums[c], _mm512_mul_ps(w, valueRow(i, c)));
  }
}

// The fold by halves of eight 16-lane sums, packed as the kernels pack them, each add rounded.
template <typename Round>
inline __m256 fold_eight(const __m512* dot) {
  __m512 a8[4], a4[2];
  for (int p = 0; p < 4; ++p) {
    // [lanes 0..7 of keys 2p, 2p+1] + [lanes 8..15 of them]
    const __m512 lo = shuffle_halves<0x44>(dot[2 * p], dot[2 * p + 1]);
    const __m512 hi = shuffle_halves<0xEE>(dot[2 * p], dot[2 * p + 1]);
    a8[p] = Round::apply(_mm512_add_ps(lo, hi));
  }
  const __m512i pickLow =
      _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
  const __m512i pickHigh =
      _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  for (int q = 0; q < 2; ++q) {
    a4[q] = Round::apply(_mm512_add_ps(_mm512_permutex2var_ps(a8[2 * q], pickLow, a8[2 * q + 1]),
                                       _mm512_permutex2var_ps(a8[2 * q], pickHigh, a8[2 * q + 1])));
  }
  const __m512i pick2Low =
      _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
  const __m512i pick2High =
      _mm512_setr_epi32(2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31);
  const __m512 a2 = Round::apply(_mm512_add_ps(_mm512_permutex2var_ps(a4[0], pick2Low, a4[1]),
                                               _mm512_permutex2var_ps(a4[0], pick2High, a4[1])));
  const __m512i pick1 = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  alignas(64) float odd[16];
  _mm512_store_ps(odd, _mm512_maskz_permutexvar_ps(0xFFFF, pick1, a2));
  return Round::apply(_mm256_add_ps(_mm256_load_ps(odd), _mm256_load_ps(odd + 8)));
}

// Something of the sums, so that the compiler cannot drop the loop.
inline float kept(const __m512* sums) {
  alignas(64) float lanes[16];
  float keep = 0;
  for (int c = 0; c < 8; ++c) {
    _mm512_store_ps(lanes, sums[c]);
    keep += lanes[c];
  }
  return keep;
}

// The rows of a block as binary32 lanes: widened from binary16, or binary32 as they are.
struct binary16_rows {
  static __m512 query(const block_data& d, int s) { return widen(d.query + 16 * s); }
  static __m512 key(const block_data& d, int j, int s) { return widen(d.keys[j] + 16 * s); }
  static __m512 value(const block_data& d, int j, int c) { return widen(d.values[j] + 16 * c); }
};
struct binary32_rows {
  static __m512 query(const block_data& d, int s) { return _mm512_load_ps(d.query32 + 16 * s); }
  static __m512 key(const block_data& d, int j, int s) {
    return _mm512_load_ps(d.keys32[j] + 16 * s);
  }
  static __m512 value(const block_data& d, int j, int c) {
    return _mm512_load_ps(d.values32[j] + 16 * c);
  }
};

// The passes over the block in binary32 arithmetic: each score a chain of Chain, its fold by
// halves rounded by Round.
template <typename Rows, typename Chain, typename Round>
float binary32_arithmetic_pass(const block_data& d) {
  __m512 query[8];
  for (int s = 0; s < 8; ++s) query[s] = Rows::query(d, s);
  __m512 sums[8];
  for (auto& s : sums) s = _mm512_setzero_ps();
  for (long pass = 0; pass < kPasses; ++pass) {
    for (int j0 = 0; j0 < kKeys; j0 += 8) {
      __m512 dot[8];
      for (auto& x : dot) x = _mm512_setzero_ps();
      for (int s = 0; s < 8; ++s) {
        for (int i = 0; i < 8; ++i) {
          dot[i] = Chain::add(dot[i], _mm512_mul_ps(query[s], Rows::key(d, j0 + i, s)));
        }
      }
      for (auto& x : dot) x = Chain::finish(x);
      weigh_and_fold(
          fold_eight<Round>(dot), [&](int i, int c) { return Rows::value(d, j0 + i, c); }, sums);
    }
  }
  return kept(sums);
}

#if defined(__AVX512FP16__)
float binary16_native_pass(const block_data& d) {
  __m256h query[8];
  for (int s = 0; s < 8; ++s)
    query[s] =
        _mm256_castsi256_ph(_mm256_load_si256(reinterpret_cast<const __m256i*>(d.query + 16 * s)));
  __m512 sums[8];
  for (auto& s : sums) s = _mm512_setzero_ps();
  for (long pass = 0; pass < kPasses; ++pass) {
    for (int j0 = 0; j0 < kKeys; j0 += 8) {
      __m512 dot[8];
      for (int i = 0; i < 8; ++i) {
        __m256h acc = _mm256_setzero_ph();
        for (int s = 0; s < 8; ++s) {
          const __m256h key = _mm256_castsi256_ph(
              _mm256_load_si256(reinterpret_cast<const __m256i*>(d.keys[j0 + i] + 16 * s)));
          acc = _mm256_add_ph(acc, _mm256_mul_ph(query[s], key));
        }
        dot[i] = _mm512_cvtxph_ps(acc);  // exact; the fold below rounds as binary16 would
      }
      weigh_and_fold(
          fold_eight<round_by_conversion>(dot),
          [&](int i, int c) { return widen(d.values[j0 + i] + 16 * c); }, sums);
    }
  }
  return kept(sums);
}
#endif

// Seconds of one pass loop on each of `threads` threads at once (best of three).
template <typename Pass>
double seconds(const Pass& pass, unsigned threads) {
  const block_data data = make_block();
  double best = 1e30;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<float> keep(threads);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&, t] { keep[t] = pass(data); });
    for (auto& worker : workers) worker.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    volatile float sink = keep[0];
    (void)sink;
    best = std::min(best, elapsed.count());
  }
  return best;
}

template <typename Pass>
void report(const char* name, const Pass& pass, double keyBytes, unsigned cpus) {
  const double keys = static_cast<double>(kKeys) * kPasses;
  const double one = seconds(pass, 1) / keys;
  const double all = seconds(pass, cpus) / keys;
  std::printf("%-30s %7.1f ns/key on 1 thread, %7.1f on %u threads: %6.1f GB/s of k + v\n", name,
              one * 1e9, all * 1e9, cpus, cpus * keyBytes / all / 1e9);
}

}  // namespace

int main() {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  report(
      "binary16, conversions",
      binary32_arithmetic_pass<binary16_rows, chain_of<round_by_conversion>, round_by_conversion>,
      512, cpus);
  report("binary16, integer-rounded sums",
         binary32_arithmetic_pass<binary16_rows, chain_with_integer_sums, round_by_conversion>, 512,
         cpus);
#if defined(__AVX512FP16__)
  report("binary16, native", binary16_native_pass, 512, cpus);
#endif
  report("binary16 rows, no rounding",
         binary32_arithmetic_pass<binary16_rows, chain_of<no_rounding>, no_rounding>, 512, cpus);
  report("binary32", binary32_arithmetic_pass<binary32_rows, chain_of<no_rounding>, no_rounding>,
         1024, cpus);
}
