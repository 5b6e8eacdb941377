// Binary16 arithmetic and conversions, bit for bit against the independent oracle in
// binary16_reference.hpp. This file is built once per arithmetic path (AVX-512, F16C only,
// portable), so every path meets the same cases.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <plexa/binary16.hpp>
#include <sycl/half.hpp>

#include "binary16_reference.hpp"

namespace {

namespace b16 = sycl::ext::plexa::binary16;
using reference::op;

uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}
float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Runs of this length take every block width of every path: 16 + 8 + 4 + 2 + 1 lanes with the
// binary16 instructions, 16 + 8 + 7 single lanes with the converters.
constexpr int kMixedRun = 31;

uint16_t run_result(op o, uint16_t a, uint16_t b, int lane) {
  std::vector<uint16_t> x(kMixedRun, a), y(kMixedRun, b), out(kMixedRun);
  switch (o) {
    case op::add: b16::add(x.data(), y.data(), out.data(), kMixedRun); break;
    case op::sub: b16::sub(x.data(), y.data(), out.data(), kMixedRun); break;
    case op::mul: b16::mul(x.data(), y.data(), out.data(), kMixedRun); break;
    case op::div: b16::div(x.data(), y.data(), out.data(), kMixedRun); break;
  }
  return out[lane];
}

uint16_t scalar_result(op o, uint16_t a, uint16_t b) {
  const sycl::half x = sycl::half::from_bits(a);
  const sycl::half y = sycl::half::from_bits(b);
  switch (o) {
    case op::add: return (x + y).bits();
    case op::sub: return (x - y).bits();
    case op::mul: return (x * y).bits();
    case op::div: return (x / y).bits();
  }
  return 0;
}

// Whether `result` is what IEEE arithmetic (with the x86 NaN rule) allows for `a o b`: the exact
// value rounded to nearest even; with one NaN operand that operand quietened; with two, either.
::testing::AssertionResult matches_reference(op o, uint16_t a, uint16_t b, uint16_t result) {
  const bool a_nan = reference::is_nan(a);
  const bool b_nan = reference::is_nan(b);
  bool ok;
  if (a_nan || b_nan) {
    ok = (a_nan && result == reference::quieted(a)) || (b_nan && result == reference::quieted(b));
  } else {
    const uint16_t expected = reference::apply(o, a, b);
    ok = reference::is_nan(expected) ? reference::is_nan(result) : result == expected;
  }
  if (ok) return ::testing::AssertionSuccess();
  char text[160];
  std::snprintf(text, sizeof text, "%s(0x%04X, 0x%04X) gave 0x%04X, reference 0x%04X",
                reference::name_of(o), a, b, result, reference::apply(o, a, b));
  return ::testing::AssertionFailure() << text;
}

// ---- arithmetic: hand-picked cases ------------------------------------------------------------

struct ArithmeticCase {
  const char* id;
  op operation;
  uint16_t a, b, expected;
};
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.id; }

class Binary16Arithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(Binary16Arithmetic, GivesTheRoundedResultOfOneOperation) {
  const ArithmeticCase& c = GetParam();
  // The expected bits were worked out by hand; the oracle must agree with them too.
  EXPECT_TRUE(matches_reference(c.operation, c.a, c.b, c.expected)) << "table entry is wrong";
  EXPECT_EQ(run_result(c.operation, c.a, c.b, 0), c.expected) << "16-lane path";
  EXPECT_EQ(run_result(c.operation, c.a, c.b, 20), c.expected) << "8-lane path";
  EXPECT_EQ(run_result(c.operation, c.a, c.b, 25), c.expected) << "4-lane block";
  EXPECT_EQ(run_result(c.operation, c.a, c.b, 29), c.expected) << "2-lane block";
  EXPECT_EQ(run_result(c.operation, c.a, c.b, kMixedRun - 1), c.expected) << "single lane";
  EXPECT_EQ(scalar_result(c.operation, c.a, c.b), c.expected) << "sycl::half";
}

const ArithmeticCase kArithmeticCases[] = {
    // Ties go to the even neighbour.
    {"one_plus_half_ulp_stays_one", op::add, 0x3C00, 0x1000, 0x3C00},
    {"odd_plus_half_ulp_goes_up", op::add, 0x3C01, 0x1000, 0x3C02},
    {"2048_plus_1_ties_down", op::add, 0x6800, 0x3C00, 0x6800},
    {"2050_plus_1_ties_up", op::add, 0x6801, 0x3C00, 0x6802},
    {"2048_plus_16_is_exact", op::add, 0x6800, 0x4C00, 0x6808},
    {"square_drops_low_bits", op::mul, 0x3C01, 0x3C01, 0x3C02},
    {"one_third", op::div, 0x3C00, 0x4200, 0x3555},
    {"two_thirds", op::div, 0x4000, 0x4200, 0x3955},
    // Subnormals are kept, not flushed.
    {"subnormal_sum", op::add, 0x0001, 0x0001, 0x0002},
    {"min_normal_minus_min_subnormal", op::sub, 0x0400, 0x0001, 0x03FF},
    {"half_min_subnormal_ties_to_zero", op::mul, 0x0001, 0x3800, 0x0000},
    {"one_and_half_min_subnormal_ties_up", op::mul, 0x0003, 0x3800, 0x0002},
    {"negative_underflow_keeps_sign", op::mul, 0x8001, 0x3800, 0x8000},
    {"subnormal_quotient", op::div, 0x0400, 0x4400, 0x0100},
    // Overflow: 65504 is the largest finite value, 65520 the midpoint to 65536.
    {"largest_plus_8_stays", op::add, 0x7BFF, 0x4800, 0x7BFF},
    {"largest_plus_16_ties_to_infinity", op::add, 0x7BFF, 0x4C00, 0x7C00},
    {"32768_doubled_overflows", op::add, 0x7800, 0x7800, 0x7C00},
    {"256_squared_overflows", op::mul, 0x5C00, 0x5C00, 0x7C00},
    {"negative_overflow", op::sub, 0xFBFF, 0x4C00, 0xFC00},
    {"large_quotient_overflows", op::div, 0x7BFF, 0x3800, 0x7C00},
    // Infinities and signed zeros.
    {"infinity_plus_one", op::add, 0x7C00, 0x3C00, 0x7C00},
    {"one_over_zero", op::div, 0x3C00, 0x0000, 0x7C00},
    {"one_over_negative_zero", op::div, 0x3C00, 0x8000, 0xFC00},
    {"one_over_infinity", op::div, 0x3C00, 0x7C00, 0x0000},
    {"zero_plus_negative_zero", op::add, 0x0000, 0x8000, 0x0000},
    {"negative_zeros_add", op::add, 0x8000, 0x8000, 0x8000},
    {"equal_values_subtract_to_plus_zero", op::sub, 0x3C00, 0x3C00, 0x0000},
    {"negative_zero_times_five", op::mul, 0x8000, 0x4500, 0x8000},
    // NaN operands come back quietened with their payload; invalid operations give a NaN.
    {"quiet_nan_passes", op::add, 0x7E00, 0x3C00, 0x7E00},
    {"signalling_nan_is_quietened", op::add, 0x7C01, 0x3C00, 0x7E01},
    {"negative_nan_payload_kept", op::mul, 0x3C00, 0xFD55, 0xFF55},
    {"nan_over_zero", op::div, 0x7D00, 0x0000, 0x7F00},
};

INSTANTIATE_TEST_SUITE_P(Table, Binary16Arithmetic, ::testing::ValuesIn(kArithmeticCases),
                         [](const auto& info) { return std::string(info.param.id); });

struct InvalidCase {
  const char* id;
  op operation;
  uint16_t a, b;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.id; }

class Binary16Invalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(Binary16Invalid, GivesNaN) {
  const InvalidCase& c = GetParam();
  EXPECT_TRUE(reference::is_nan(run_result(c.operation, c.a, c.b, 0)));
  EXPECT_TRUE(reference::is_nan(run_result(c.operation, c.a, c.b, 20)));
  EXPECT_TRUE(reference::is_nan(run_result(c.operation, c.a, c.b, kMixedRun - 1)));
  EXPECT_TRUE(reference::is_nan(scalar_result(c.operation, c.a, c.b)));
}

INSTANTIATE_TEST_SUITE_P(Table, Binary16Invalid,
                         ::testing::ValuesIn(std::vector<InvalidCase>{
                             {"infinity_minus_infinity", op::sub, 0x7C00, 0x7C00},
                             {"infinity_plus_negative_infinity", op::add, 0x7C00, 0xFC00},
                             {"zero_times_infinity", op::mul, 0x0000, 0xFC00},
                             {"zero_over_zero", op::div, 0x8000, 0x0000},
                             {"infinity_over_infinity", op::div, 0x7C00, 0xFC00},
                         }),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- arithmetic: a strided sweep over all pairs -----------------------------------------------

// Every binary16 value as first operand against 32 second operands that shift with it, so that the
// pairs spread over the whole plane, NaN and infinity rows and columns included.
TEST(Binary16ArithmeticSweep, StridedPairsMatchReference) {
  constexpr int kSecondOperands = 32;
  std::vector<uint16_t> a(65536 * kSecondOperands), b(a.size()), out(a.size());
  for (uint32_t i = 0; i < 65536; ++i) {
    for (uint32_t j = 0; j < kSecondOperands; ++j) {
      a[i * kSecondOperands + j] = static_cast<uint16_t>(i);
      b[i * kSecondOperands + j] = static_cast<uint16_t>(j * 2053u + i * 7u);
    }
  }
  const int n = static_cast<int>(a.size());
  for (op o : {op::add, op::sub, op::mul, op::div}) {
    switch (o) {
      case op::add: b16::add(a.data(), b.data(), out.data(), n); break;
      case op::sub: b16::sub(a.data(), b.data(), out.data(), n); break;
      case op::mul: b16::mul(a.data(), b.data(), out.data(), n); break;
      case op::div: b16::div(a.data(), b.data(), out.data(), n); break;
    }
    int failures = 0;
    for (int i = 0; i < n && failures < 10; ++i) {
      ::testing::AssertionResult run = matches_reference(o, a[i], b[i], out[i]);
      // The scalar half operators on a sparser subset (they share no loop with the runs).
      ::testing::AssertionResult scalar =
          i % 7 ? ::testing::AssertionSuccess()
                : matches_reference(o, a[i], b[i], scalar_result(o, a[i], b[i]));
      if (!run || !scalar) ++failures;
      EXPECT_TRUE(run);
      EXPECT_TRUE(scalar) << "sycl::half";
    }
  }
}

// ---- arithmetic: every run length ---------------------------------------------------------------

// Each length splits into its own mix of lane blocks. Distinct operands in every lane catch a block
// that reads or writes the wrong lanes, which runs of equal operands cannot; the guard elements
// past the end catch a short block that stores more lanes than it has.
constexpr uint16_t kGuard = 0xDEAD;
constexpr int kGuardCount = 8;

uint16_t lane_operand(int lane, uint32_t seed) {
  return static_cast<uint16_t>((lane * 40503u + seed) * 2654435761u >> 16);
}

::testing::AssertionResult lanes_match(op o, const std::vector<uint16_t>& a,
                                       const std::vector<uint16_t>& b,
                                       const std::vector<uint16_t>& out, int n) {
  for (int i = 0; i < n; ++i) {
    ::testing::AssertionResult lane = matches_reference(o, a[i], b[i], out[i]);
    if (!lane) return lane << " in lane " << i << " of " << n;
  }
  for (int i = n; i < n + kGuardCount; ++i) {
    if (out[i] != kGuard) return ::testing::AssertionFailure() << "wrote past lane " << n - 1;
  }
  return ::testing::AssertionSuccess();
}

TEST(Binary16Runs, EveryLengthMatchesReferenceInEveryLane) {
  for (int n = 1; n <= 72; ++n) {
    std::vector<uint16_t> a(n), b(n);
    for (int i = 0; i < n; ++i) {
      a[i] = lane_operand(i, 17u * n);
      b[i] = lane_operand(i, 17u * n + 5);
    }
    for (op o : {op::add, op::sub, op::mul, op::div}) {
      std::vector<uint16_t> out(n + kGuardCount, kGuard);
      switch (o) {
        case op::add: b16::add(a.data(), b.data(), out.data(), n); break;
        case op::sub: b16::sub(a.data(), b.data(), out.data(), n); break;
        case op::mul: b16::mul(a.data(), b.data(), out.data(), n); break;
        case op::div: b16::div(a.data(), b.data(), out.data(), n); break;
      }
      EXPECT_TRUE(lanes_match(o, a, b, out, n));
    }
  }
}

// The register-vector forms, whose length is fixed at compile time, with a vector and a broadcast
// scalar operand.
template <int N>
void expect_fixed_length_matches() {
  std::vector<uint16_t> a(N), b(N), scalar(N, lane_operand(N, 99));
  for (int i = 0; i < N; ++i) {
    a[i] = lane_operand(i, 31u * N);
    b[i] = lane_operand(i, 31u * N + 3);
  }
  std::vector<uint16_t> sum(N + kGuardCount, kGuard), quotient(sum), scaled(sum);
  b16::apply<N>(b16::plus{}, a.data(), b.data(), sum.data());
  b16::apply<N>(b16::divides{}, a.data(), b.data(), quotient.data());
  b16::apply<N>(b16::multiplies{}, a.data(), scalar[0], scaled.data());
  EXPECT_TRUE(lanes_match(op::add, a, b, sum, N)) << "N = " << N;
  EXPECT_TRUE(lanes_match(op::div, a, b, quotient, N)) << "N = " << N;
  EXPECT_TRUE(lanes_match(op::mul, a, scalar, scaled, N)) << "N = " << N;
}

template <int... N>
void expect_fixed_lengths_match(std::integer_sequence<int, N...>) {
  (expect_fixed_length_matches<N + 1>(), ...);
}

TEST(Binary16Runs, FixedLengthsMatchReferenceInEveryLane) {
  expect_fixed_lengths_match(std::make_integer_sequence<int, 40>());
}

// ---- conversions ------------------------------------------------------------------------------

struct NarrowCase {
  const char* id;
  uint32_t float_bits;
  uint16_t expected;
};
void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.id; }

class Binary16Narrow : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(Binary16Narrow, RoundsToNearestEven) {
  const NarrowCase& c = GetParam();
  const float f = float_from_bits(c.float_bits);
  EXPECT_EQ(reference::narrow(f), c.expected) << "table entry is wrong";
  EXPECT_EQ(b16::from_float(f), c.expected);
  EXPECT_EQ(sycl::half(f).bits(), c.expected);
  std::vector<float> in(kMixedRun, f);
  std::vector<uint16_t> out(kMixedRun);
  b16::narrow(in.data(), out.data(), kMixedRun);
  for (int lane : {0, 20, kMixedRun - 1}) EXPECT_EQ(out[lane], c.expected) << "lane " << lane;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Binary16Narrow,
    ::testing::ValuesIn(std::vector<NarrowCase>{
        {"one", 0x3F800000, 0x3C00},
        {"one_plus_half_ulp_ties_down", 0x3F801000, 0x3C00},
        {"one_plus_three_half_ulps_ties_up", 0x3F803000, 0x3C02},
        {"just_above_a_tie_rounds_up", 0x3F801001, 0x3C01},
        {"largest_finite", 0x477FE000, 0x7BFF},
        {"just_below_overflow_midpoint", 0x477FEFFF, 0x7BFF},
        {"overflow_midpoint_ties_to_infinity", 0x477FF000, 0x7C00},
        {"million_overflows", 0x49742400, 0x7C00},
        {"negative_overflow", 0xC77FF000, 0xFC00},
        {"min_normal", 0x38800000, 0x0400},
        {"min_subnormal", 0x33800000, 0x0001},
        {"half_min_subnormal_ties_to_zero", 0x33000000, 0x0000},
        {"just_above_half_min_subnormal", 0x33000001, 0x0001},
        {"one_and_half_min_subnormal_ties_up", 0x33C00000, 0x0002},
        {"tiny_negative_keeps_sign", 0xAEDBE6FF, 0x8000},
        {"binary32_subnormal", 0x00000001, 0x0000},
        {"infinity", 0x7F800000, 0x7C00},
        {"quiet_nan", 0x7FC00000, 0x7E00},
        {"signalling_nan_low_payload_dropped", 0x7F800001, 0x7E00},
        {"negative_nan_top_payload_kept", 0xFFA02000, 0xFF01},
    }),
    [](const auto& info) { return std::string(info.param.id); });

TEST(Binary16Widen, AllInputsMatchReference) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> run(65536);
  b16::widen(all.data(), run.data(), 65536 - 3);  // ends in single lanes
  b16::widen(all.data() + 65533, run.data() + 65533, 3);
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint32_t expected = reference::widen_bits(static_cast<uint16_t>(i));
    ASSERT_EQ(bits_of(run[i]), expected) << "input 0x" << std::hex << i;
    ASSERT_EQ(bits_of(b16::to_float(static_cast<uint16_t>(i))), expected) << "input 0x" << std::hex << i;
    ASSERT_EQ(bits_of(float(sycl::half::from_bits(static_cast<uint16_t>(i)))), expected);
  }
}

// Every binary16 value, the ties halfway to its successor and the floats one ulp either side of
// them, and a strided sweep over all binary32 bit patterns (NaNs and subnormals included).
std::vector<float> narrowing_inputs() {
  std::vector<float> inputs;
  for (uint32_t h = 0; h < 0x7C00; ++h) {
    const double low = reference::value_of(static_cast<uint16_t>(h));
    const double high = h + 1 < 0x7C00 ? reference::value_of(static_cast<uint16_t>(h + 1)) : 65536.0;
    const float tie = static_cast<float>((low + high) / 2);  // exact: 12 significant bits
    for (float f : {static_cast<float>(low), tie, std::nextafter(tie, 0.0f),
                    std::nextafter(tie, 1e30f)}) {
      inputs.push_back(f);
      inputs.push_back(-f);
    }
  }
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) inputs.push_back(float_from_bits(uint32_t(bits)));
  return inputs;
}

TEST(Binary16NarrowSweep, MatchesReference) {
  const std::vector<float> inputs = narrowing_inputs();
  std::vector<uint16_t> out(inputs.size());
  b16::narrow(inputs.data(), out.data(), static_cast<int>(inputs.size()));
  int failures = 0;
  for (size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    const uint16_t expected = reference::narrow(inputs[i]);
    if (out[i] != expected || b16::from_float(inputs[i]) != expected) ++failures;
    EXPECT_EQ(out[i], expected) << "input bits 0x" << std::hex << bits_of(inputs[i]);
    EXPECT_EQ(b16::from_float(inputs[i]), expected) << "input bits 0x" << std::hex << bits_of(inputs[i]);
  }
}

// The hardware converters and the portable functions agree bit for bit, NaN payloads included, so
// a result never depends on the machine or the build.
TEST(Binary16Paths, PortableWideningEqualsActivePathOnAllInputs) {
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint16_t h = static_cast<uint16_t>(i);
    ASSERT_EQ(bits_of(b16::to_float_portable(h)), bits_of(b16::to_float(h))) << std::hex << i;
  }
}

TEST(Binary16Paths, PortableNarrowingEqualsActivePath) {
  const std::vector<float> inputs = narrowing_inputs();
  std::vector<uint16_t> out(inputs.size());
  b16::narrow(inputs.data(), out.data(), static_cast<int>(inputs.size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(b16::from_float_portable(inputs[i]), out[i])
        << "input bits 0x" << std::hex << bits_of(inputs[i]);
  }
}

// ---- multiply-add chains ----------------------------------------------------------------------

// One chain step as two IEEE binary16 operations: sum + round(a × b), each rounded once. A NaN
// anywhere gives 0x7E00 (the tests compare NaN-ness; which payload survives is the hardware's).
uint16_t reference_step(uint16_t sum, uint16_t a, uint16_t b) {
  if (reference::is_nan(sum) || reference::is_nan(a) || reference::is_nan(b)) return 0x7E00;
  const uint16_t product = reference::apply(op::mul, a, b);
  if (reference::is_nan(product)) return 0x7E00;
  return reference::apply(op::add, sum, product);
}

bool same_step_result(uint16_t result, uint16_t expected) {
  return reference::is_nan(expected) ? reference::is_nan(result) : result == expected;
}

// 16 lanes of one step, with `b` given once for all lanes (scalars) and lane by lane (lanes16).
void chain_step(const uint16_t (&sum)[16], const uint16_t (&a)[16], uint16_t b,
                uint16_t (&by_scalar)[16], uint16_t (&by_lanes)[16]) {
  uint16_t b_lanes[16];
  for (uint16_t& lane : b_lanes) lane = b;
  b16::scalars<1> scalar;
  scalar.load(&b);
  const b16::lanes16 a_lanes = b16::load_lanes16(a);
  b16::store_sums16(by_scalar, b16::multiply_add(b16::load_sums16(sum), a_lanes, scalar[0]));
  b16::store_sums16(by_lanes,
                    b16::multiply_add(b16::load_sums16(sum), a_lanes, b16::load_lanes16(b_lanes)));
}

struct ChainCase {
  const char* id;
  uint16_t sum, a, b, expected;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.id; }

class Binary16Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Binary16Chain, StepRoundsTheProductThenTheSum) {
  const ChainCase& c = GetParam();
  ASSERT_TRUE(same_step_result(reference_step(c.sum, c.a, c.b), c.expected))
      << "table entry is wrong";
  uint16_t sum[16], a[16], by_scalar[16], by_lanes[16];
  for (int lane = 0; lane < 16; ++lane) {
    sum[lane] = c.sum;
    a[lane] = c.a;
  }
  chain_step(sum, a, c.b, by_scalar, by_lanes);
  for (int lane = 0; lane < 16; ++lane) {
    EXPECT_TRUE(same_step_result(by_scalar[lane], c.expected))
        << "lane " << lane << " gave 0x" << std::hex << by_scalar[lane];
    EXPECT_TRUE(same_step_result(by_lanes[lane], c.expected))
        << "lane " << lane << " (lanes) gave 0x" << std::hex << by_lanes[lane];
  }
}

const ChainCase kChainCases[] = {
    // The product is rounded before the sum: 1 + (1 + 2^-10)^2 rounds the product up to
    // 1 + 2^-9 first; rounding once would tie down to 2 + 0.
    {"product_rounded_first", 0x3C00, 0x3C01, 0x3C01, 0x4001},
    {"sum_ties_to_even", 0x3C00, 0x1000, 0x3C00, 0x3C00},
    {"odd_sum_ties_up", 0x3C01, 0x1000, 0x3C00, 0x3C02},
    // Subnormal products round at 2^-24, ties to even; a subnormal sum is exact.
    {"subnormal_product_ties_to_zero", 0x0000, 0x0001, 0x3800, 0x0000},
    {"subnormal_product_ties_up", 0x0000, 0x0003, 0x3800, 0x0002},
    {"subnormal_product_rounds_below_half", 0x0001, 0x0007, 0x3400, 0x0003},
    {"subnormal_sum_exact", 0x03FF, 0x0001, 0x3C00, 0x0400},
    {"sum_cancels_to_subnormal", 0x0400, 0x8001, 0x3C00, 0x03FF},
    {"large_sum_absorbs_subnormal_product", 0x3C00, 0x0001, 0x3C00, 0x3C00},
    // Overflow: 65504 + 8 stays, 65504 + 16 ties to infinity; an overflowing product is infinite.
    {"largest_plus_8_stays", 0x7BFF, 0x4800, 0x3C00, 0x7BFF},
    {"largest_plus_16_overflows", 0x7BFF, 0x4C00, 0x3C00, 0x7C00},
    {"negative_sum_overflows", 0xFBFF, 0xCC00, 0x3C00, 0xFC00},
    {"product_overflows_to_infinity", 0x0000, 0x5C00, 0x5C00, 0x7C00},
    {"product_overflow_then_cancelled_sum_stays_infinite", 0xFBFF, 0x5C00, 0x5C00, 0x7C00},
    {"product_just_below_overflow", 0x0000, 0x5BFF, 0x5BFF, 0x7BFE},
    // Signed zeros.
    {"zero_plus_negative_zero_product", 0x0000, 0x8000, 0x3C00, 0x0000},
    {"negative_zero_plus_negative_zero_product", 0x8000, 0x8000, 0x3C00, 0x8000},
    {"negative_zero_plus_underflowing_negative_product", 0x8000, 0x8001, 0x3800, 0x8000},
    {"exact_cancellation_is_plus_zero", 0xBC00, 0x3C00, 0x3C00, 0x0000},
    // Infinities and NaN.
    {"infinite_sum_stays", 0x7C00, 0x3C00, 0xBC00, 0x7C00},
    {"infinity_minus_infinite_product", 0x7C00, 0xFC00, 0x3C00, 0x7E00},
    {"zero_times_infinity", 0x3C00, 0x0000, 0x7C00, 0x7E00},
    {"nan_sum", 0x7E00, 0x3C00, 0x3C00, 0x7E00},
    {"nan_factor", 0x3C00, 0x3C00, 0xFD55, 0x7E00},
};

INSTANTIATE_TEST_SUITE_P(Table, Binary16Chain, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.id); });

// Chains of 64 steps over operands drawn to reach the hard regions (subnormal products and sums
// crossing 2^-14, sums crossing 65504, ties, occasional infinities and NaN), 16 lanes with their
// own operands, against the reference after every step.
struct ChainProfile {
  const char* id;
  uint16_t a_low, a_span, b_low, b_span;  // magnitude bits drawn from [low, low + span)
  uint32_t special_every;                  // an infinity or NaN every so many operands, 0: none
};
void PrintTo(const ChainProfile& p, std::ostream* os) { *os << p.id; }

class Binary16ChainSweep : public ::testing::TestWithParam<ChainProfile> {};

TEST_P(Binary16ChainSweep, EveryStepMatchesReference) {
  const ChainProfile& p = GetParam();
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto draw = [&](uint16_t low, uint16_t span) {
    if (p.special_every && next() % p.special_every == 0) {
      const uint16_t specials[] = {0x7C00, 0xFC00, 0x7E00, 0x7D01};
      return specials[next() % 4];
    }
    const uint16_t sign = next() % 2 ? 0x8000 : 0;
    return static_cast<uint16_t>(sign | (low + next() % span));
  };
  int failures = 0;
  for (int chain = 0; chain < 64 && failures < 10; ++chain) {
    uint16_t sum[16] = {};
    b16::sums16 by_scalar = b16::load_sums16(sum), by_lanes = by_scalar;
    for (int step = 0; step < 64 && failures < 10; ++step) {
      uint16_t a[16], b_lanes[16];
      const uint16_t b = draw(p.b_low, p.b_span);
      for (int lane = 0; lane < 16; ++lane) {
        a[lane] = draw(p.a_low, p.a_span);
        b_lanes[lane] = b;
      }
      b16::scalars<1> scalar;
      scalar.load(&b);
      by_scalar = b16::multiply_add(by_scalar, b16::load_lanes16(a), scalar[0]);
      by_lanes = b16::multiply_add(by_lanes, b16::load_lanes16(a), b16::load_lanes16(b_lanes));
      uint16_t got_scalar[16], got_lanes[16];
      b16::store_sums16(got_scalar, by_scalar);
      b16::store_sums16(got_lanes, by_lanes);
      for (int lane = 0; lane < 16; ++lane) {
        const uint16_t expected = reference_step(sum[lane], a[lane], b);
        if (!same_step_result(got_scalar[lane], expected) ||
            !same_step_result(got_lanes[lane], expected)) {
          ++failures;
          ADD_FAILURE() << "chain " << chain << " step " << step << " lane " << lane << std::hex
                        << ": 0x" << sum[lane] << " + 0x" << a[lane] << " * 0x" << b
                        << " gave 0x" << got_scalar[lane] << " / 0x" << got_lanes[lane]
                        << ", reference 0x" << expected;
        }
        // Go on from the reference, so that one wrong step shows once.
        sum[lane] = reference::is_nan(expected) ? got_scalar[lane] : expected;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Binary16ChainSweep,
    ::testing::ValuesIn(std::vector<ChainProfile>{
        {"typical", 0x2000, 0x1000, 0x3000, 0x1000, 0},
        {"subnormal_products_and_sums", 0x0000, 0x0800, 0x2C00, 0x1000, 0},
        {"near_overflow", 0x5400, 0x0800, 0x5000, 0x0800, 0},
        {"ties", 0x3C00, 0x0004, 0x3C00, 0x0400, 0},
        {"specials", 0x2000, 0x2000, 0x3000, 0x1000, 97},
    }),
    [](const auto& info) { return std::string(info.param.id); });

}  // namespace
