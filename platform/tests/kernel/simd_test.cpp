// Register vectors: regions, assignment through views, broadcast operands, conversions, and the
// statement forms of the kernels. Built once per binary16 path, like binary16_test.cpp.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa.hpp>

#include "binary16_reference.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;
using sycl::half;

// Copies the N elements behind data() into a vector, so whole vectors compare with EXPECT_EQ and
// print on failure.
template <typename T, int N>
std::vector<T> elements(const simd<T, N>& v) {
  return std::vector<T>(v.data(), v.data() + N);
}

uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// The two-argument constructor gives base plus step times the lane: here 0, 1, ..., 15.
simd<float, 16> iota16() { return simd<float, 16>(0.0f, 1.0f); }

TEST(SimdRegions, StridedSelectReadsEveryStrideThElement) {
  simd<float, 16> v = iota16();
  const simd<float, 4> region = v.select<4, 3>(1);
  EXPECT_EQ(elements(region), (std::vector<float>{1, 4, 7, 10}));
  const simd<float, 16>& constant = v;
  EXPECT_EQ(elements(constant.select<4, 5>(0)), (std::vector<float>{0, 5, 10, 15}));
  // Indexing a region goes through its offset and stride: region element 2 is v[1 + 2*3] = v[7].
  EXPECT_EQ((v.select<4, 3>(1)[2]), 7.0f);
}

TEST(SimdRegions, AssignmentThroughViewsWritesOnlyTheRegion) {
  simd<float, 16> v = iota16();
  // Writes -1 to -4 to elements 2, 6, 10 and 14. The broadcast then overwrites element 14 with
  // 100, and index 1 of select<2, 2>(0) is element 2, replacing -1 with 50.
  v.select<4, 4>(2) = simd<float, 4>{-1, -2, -3, -4};
  v.select<3>(13) = 100.0f;  // broadcast
  v.select<2, 2>(0)[1] = 50.0f;
  EXPECT_EQ(elements(v), (std::vector<float>{0, 1, 50, 3, 4, 5, -2, 7, 8, 9, -3, 11, 12, 100, 100, 100}));
}

TEST(SimdRegions, RegionOfARegionComposesOffsetsAndStrides) {
  simd<float, 16> v = iota16();
  auto odd = v.select<8, 2>(1);             // 1 3 5 ... 15
  auto every_other_odd = odd.select<3, 2>(1);  // 3 7 11
  // Offsets and strides compose: inner element i is v[1 + 2*(1 + 2i)] = v[3 + 4i]. Assigning
  // through it zeroes only v[3], v[7] and v[11].
  EXPECT_EQ(elements(simd<float, 3>(every_other_odd)), (std::vector<float>{3, 7, 11}));
  every_other_odd = simd<float, 3>(0.0f);
  EXPECT_EQ(elements(v), (std::vector<float>{0, 1, 2, 0, 4, 5, 6, 0, 8, 9, 10, 0, 12, 13, 14, 15}));
}

TEST(SimdRegions, OverlappingRegionsReadBeforeTheyWrite) {
  simd<float, 16> v = iota16();
  // Element 4 + i gets i + (i + 2) from the values before the statement, giving 2, 4, ..., 16.
  // Reading elements 4 to 9 after they were overwritten would give other sums.
  v.select<8>(4) = v.select<8>(0) + v.select<8>(2);  // reads 0..9, writes 4..11
  EXPECT_EQ(elements(v), (std::vector<float>{0, 1, 2, 3, 2, 4, 6, 8, 10, 12, 14, 16, 12, 13, 14, 15}));
  simd<float, 16> w = iota16();
  // A forward in-place copy would smear v[0] across every element. Reading first gives 0, 0, 1,
  // ..., 7 in elements 0 to 8 and leaves element 9 alone.
  w.select<8>(1) = w.select<8>(0);
  EXPECT_EQ(elements(w), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(SimdRegions, CompoundAssignmentOnContiguousAndStridedViews) {
  simd<float, 16> v = iota16();
  v.select<8>(8) += simd<float, 8>(100.0f);
  // After the previous line, elements 8 to 15 are 108 to 115. This line makes the even elements 0
  // to 6 into 0, 6, 20 and 42. The broadcast subtraction then takes elements 0 and 1 to -1 and 0.
  v.select<4, 2>(0) *= v.select<4, 2>(1);  // 0*1, 2*3, 4*5, 6*7
  v.select<2>(0) -= 1.0f;
  EXPECT_EQ(elements(v),
            (std::vector<float>{-1, 0, 6, 3, 20, 5, 42, 7, 108, 109, 110, 111, 112, 113, 114, 115}));
  simd<uint32_t, 4> rows = {0, 1, 2, 3};
  rows += simd<uint32_t, 4>(4u);
  EXPECT_EQ(elements(rows), (std::vector<uint32_t>{4, 5, 6, 7}));
}

// A broadcast scalar on either side of a non-commutative operation keeps its side.
TEST(SimdBroadcast, ScalarOperandKeepsItsSide) {
  const simd<float, 4> v{1, 2, 4, 8};
  EXPECT_EQ(elements(v - 1.0f), (std::vector<float>{0, 1, 3, 7}));
  EXPECT_EQ(elements(1.0f - v), (std::vector<float>{0, -1, -3, -7}));
  EXPECT_EQ(elements(8.0f / v), (std::vector<float>{8, 4, 2, 1}));
  simd<half, 16> h(half(1.0f), half(1.0f));  // 1 .. 16
  // half(2.0f) has bits 0x4000, so the reference gets the same operands in the same order.
  // h.select<16>(0) puts a view, not a simd, on the vector side.
  const simd<half, 16> left = half(2.0f) / h.select<16>(0);
  const simd<half, 16> right = h.select<16>(0) / half(2.0f);
  for (int i = 0; i < 16; ++i) {
    const uint16_t x = h[i].bits();
    EXPECT_EQ(left[i].bits(), reference::apply(reference::op::div, 0x4000, x)) << i;
    EXPECT_EQ(right[i].bits(), reference::apply(reference::op::div, x, 0x4000)) << i;
  }
}

// A broadcast copies the scalar's bits: the sign of a zero survives into every lane.
TEST(SimdBroadcast, NegativeZeroKeepsItsSign) {
  const simd<float, 32> ones(1.0f);
  const simd<float, 32> left = -0.0f * ones, right = ones * -0.0f;
  const simd<half, 32> half_ones(half(1.0f));
  const simd<half, 32> half_product = half_ones * half(-0.0f);
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(std::signbit(left[i])) << i;
    EXPECT_TRUE(std::signbit(right[i])) << i;
    EXPECT_EQ(half_product[i].bits(), 0x8000) << i;
  }
}

TEST(SimdIntegers, SignedArithmeticWrapsLikeTheDevice) {
  // Lane 0 is INT32_MAX and lane 1 is INT32_MIN. Adding 1 wraps lane 0 to INT32_MIN, doubling
  // gives -2 and 0, and subtracting 1 wraps lane 1 to INT32_MAX: two's-complement results modulo
  // 2^32.
  const simd<int32_t, 2> v{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
  EXPECT_EQ(elements(v + 1), (std::vector<int32_t>{std::numeric_limits<int32_t>::min(),
                                                   std::numeric_limits<int32_t>::min() + 1}));
  EXPECT_EQ(elements(v * 2), (std::vector<int32_t>{-2, 0}));
  EXPECT_EQ(elements(v - 1), (std::vector<int32_t>{std::numeric_limits<int32_t>::max() - 1,
                                                   std::numeric_limits<int32_t>::max()}));
}

TEST(SimdConversion, HalfToFloatIsExactAndFloatToHalfRoundsToNearestEven) {
  simd<half, 24> h;
  // The patterns step by 0x0AAA from 0x0001. Lane 0 is the smallest subnormal, lane 12 is 0x7FF9
  // (a NaN) and lanes 13 on are negative, so widening is checked bit for bit across classes.
  for (int i = 0; i < 24; ++i) h[i] = half::from_bits(static_cast<uint16_t>(0x0001 + 0x0AAA * i));
  const simd<float, 24> wide(h);
  // A strided view converts too: its lane i is element 3i.
  const simd<float, 8> from_view(h.select<8, 3>(0));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(bits_of(wide[i]), reference::widen_bits(h[i].bits())) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bits_of(from_view[i]), bits_of(wide[3 * i])) << i;
  // 1 + 2^-11 and 1 + 3·2^-11 are ties; 65520 ties to infinity; 2^-25 ties to zero.
  const simd<float, 4> ties{1.00048828125f, 1.00146484375f, 65520.0f, 2.98023223876953125e-8f};
  const simd<half, 4> narrow = plexa::convert<half>(ties);
  // Both ties go to the even significand: 1 + 2^-11 to 1 (0x3C00), and 1 + 3·2^-11 up to 1 + 2^-9
  // (0x3C02) rather than down to 1 + 2^-10.
  EXPECT_EQ(narrow[0].bits(), 0x3C00);
  EXPECT_EQ(narrow[1].bits(), 0x3C02);
  EXPECT_EQ(narrow[2].bits(), 0x7C00);
  EXPECT_EQ(narrow[3].bits(), 0x0000);
}

// Vectors of every length class (whole 16-lane blocks, an 8-lane rest, single lanes) give the
// same element results as scalar half arithmetic.
template <int N>
void expect_lanes_match_scalar_half() {
  simd<half, N> a, b;
  for (int i = 0; i < N; ++i) {
    a[i] = half::from_bits(static_cast<uint16_t>(0x3C00 + 37 * i));
    // Lane 20 of b is 0x7C34, a NaN, and from lane 21 on b has the sign bit set. The N=32 and N=45
    // runs therefore also cover NaN and negative operands.
    b[i] = half::from_bits(static_cast<uint16_t>(0x2E00 + 1001 * i));
  }
  const simd<half, N> sum = a + b, difference = a - b, product = a * b, quotient = a / b;
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(sum[i].bits(), (a[i] + b[i]).bits()) << "N " << N << " lane " << i;
    EXPECT_EQ(difference[i].bits(), (a[i] - b[i]).bits()) << "N " << N << " lane " << i;
    EXPECT_EQ(product[i].bits(), (a[i] * b[i]).bits()) << "N " << N << " lane " << i;
    EXPECT_EQ(quotient[i].bits(), (a[i] / b[i]).bits()) << "N " << N << " lane " << i;
  }
}

// 45 is two 16-lane blocks, an 8-lane rest and five single lanes; 13 is 8 plus 5.
TEST(SimdHalf, EveryLengthMatchesScalarArithmetic) {
  expect_lanes_match_scalar_half<1>();
  expect_lanes_match_scalar_half<4>();
  expect_lanes_match_scalar_half<8>();
  expect_lanes_match_scalar_half<13>();
  expect_lanes_match_scalar_half<16>();
  expect_lanes_match_scalar_half<32>();
  expect_lanes_match_scalar_half<45>();
}

// The in_features 4096 linear kernel's statement forms and summation order, for one feature lane
// set: 64 work-items each sum their 64 products with
//   partialSums.select<16>(16 r) = partialSums.select<16>(16 r) + weightTile.select<16>(16 kk) * inputSlice[64 r + kk]
// and the collecting work-item adds the partials with 32-lane and 16-lane region adds.
simd<half, 16> linear_kernel_output(float (*weight)(int position), float input) {
  simd<half, 1024> exchange;  // [work-item][16 lanes]
  for (int L = 0; L < 64; ++L) {
    simd<half, 1024> weightTile;
    // Tile row kk is weight(64L + kk) broadcast over 16 lanes, so every lane of a work-item sums
    // the same 64 products.
    for (int kk = 0; kk < 64; ++kk) weightTile.select<16>(16 * kk) = half(weight(64 * L + kk));
    simd<half, 512> inputSlice = simd<half, 512>(half(input));
    simd<half, 64> partialSums(half(0.0f));
    const int r = 1;  // any row of the step
    for (int kk = 0; kk < 64; ++kk) {
      // Each step rounds to binary16 before the next product is added, in kk order. The expected
      // results depend on this order.
      partialSums.select<16>(16 * r) =
          partialSums.select<16>(16 * r) + weightTile.select<16>(16 * kk) * inputSlice[64 * r + kk];
    }
    exchange.select<16>(16 * L) = partialSums.select<16>(16 * r);
  }
  auto sum_half = [](simd<half, 512> slice) {
    // Lanes 0 to 31 hold two work-items. Folding groups 1 to 15 into them sums the even work-items
    // into lanes 0 to 15 and the odd ones into lanes 16 to 31, one at a time, before the two
    // halves are added.
    for (int q = 1; q <= 15; ++q) slice.select<32>(0) = slice.select<32>(0) + slice.select<32>(32 * q);
    return simd<half, 16>(slice.select<16>(0) + slice.select<16>(16));
  };
  const simd<half, 16> first = sum_half(exchange.select<512>(0));
  const simd<half, 16> second = sum_half(exchange.select<512>(512));
  return first + second;
}

// Work-item 0 sums 64 × 32 = 2048; every other work-item sums 64 × 1/64 = 1. Lanes 0 to 15 add 1
// to 2048 fifteen times, and each 2049 ties back to 2048 (the binary16 spacing there is 2). Lanes
// 16 to 31 reach 16, so the first half gives 2064. The second half gives 16 + 16 = 32, for 2096
// rather than the exact 2111.
TEST(SimdKernelForms, LinearSummationOrderGives2096) {
  const simd<half, 16> out =
      linear_kernel_output([](int k) { return k < 64 ? 32.0f : 1.0f / 64; }, 1.0f);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(float(out[j]), 2096.0f) << j;
}

TEST(SimdKernelForms, LinearSumBeyond65504IsInfinity) {
  // Each work-item sums 64 × 16 = 1024, and each lane group folds 16 of them to 16384. Each half
  // is then 32768, and 65536 is above 65504, the largest finite binary16, so the result is 0x7C00.
  const simd<half, 16> out = linear_kernel_output([](int) { return 1.0f; }, 16.0f);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(out[j].bits(), 0x7C00) << j;
}

// The attention kernels' binary32 weighted sum over a binary16 tile, against plain float code.
TEST(SimdKernelForms, WeightedSumOfWidenedTileRows) {
  simd<half, 128> tile;
  // 0x3000 + 97i stays below 0x7C00 for all 128 elements, so every tile value is finite and
  // positive.
  for (int i = 0; i < 128; ++i) tile[i] = half::from_bits(static_cast<uint16_t>(0x3000 + 97 * i));
  const simd<float, 8> w{0.5f, 1.25f, 3.0f, 0.1f, 7.0f, 0.001f, 2.5f, 9.75f};
  simd<float, 16> o(0.0f);
  for (int r = 0; r < 8; ++r) o = o + w[r] * simd<float, 16>(tile.select<16>(16 * r));
  for (int d = 0; d < 16; ++d) {
    float expected = 0.0f;
    for (int r = 0; r < 8; ++r) {
      // The expected sum uses the same order, each product rounded to float before the add with r
      // ascending. Exact equality holds only if every lane keeps that order.
      const float product = w[r] * static_cast<float>(reference::value_of(tile[16 * r + d].bits()));
      expected = expected + product;
    }
    EXPECT_EQ(o[d], expected) << d;
  }
}

}  // namespace
