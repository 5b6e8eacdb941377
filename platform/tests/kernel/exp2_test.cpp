// exp2 on binary32 vectors: exact where 2^x is representable, within 1 ulp elsewhere.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa/math.hpp>

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;

uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

struct Exp2Case {
  const char* id;
  float x;
  float expected;
};
void PrintTo(const Exp2Case& c, std::ostream* os) { *os << c.id; }

class Exp2Exact : public ::testing::TestWithParam<Exp2Case> {};

TEST_P(Exp2Exact, GivesTheExactPower) {
  const Exp2Case& c = GetParam();
  const simd<float, 1> result = plexa::exp2(simd<float, 1>(c.x));
  EXPECT_EQ(bits_of(result[0]), bits_of(c.expected)) << result[0];
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, Exp2Exact,
    ::testing::ValuesIn(std::vector<Exp2Case>{
        {"zero", 0.0f, 1.0f},
        {"negative_zero", -0.0f, 1.0f},
        {"one", 1.0f, 2.0f},
        {"minus_one", -1.0f, 0.5f},
        {"ten", 10.0f, 1024.0f},
        {"largest_power", 127.0f, 0x1p127f},
        {"smallest_normal", -126.0f, 0x1p-126f},
        {"smallest_subnormal", -149.0f, 0x1p-149f},
        {"half_the_smallest_subnormal_ties_to_zero", -150.0f, 0.0f},
        {"overflow", 128.0f, kInfinity},
        {"far_overflow", 1e30f, kInfinity},
        {"far_underflow", -1e30f, 0.0f},
        {"minus_infinity", -kInfinity, 0.0f},
        {"infinity", kInfinity, kInfinity},
    }),
    [](const auto& info) { return std::string(info.param.id); });

TEST(Exp2, NaNStaysNaN) {
  const simd<float, 2> result =
      plexa::exp2(simd<float, 2>{std::numeric_limits<float>::quiet_NaN(), -std::nanf("")});
  EXPECT_TRUE(std::isnan(result[0]));
  EXPECT_TRUE(std::isnan(result[1]));
}

// Every 997th binary32 value between -160 and 140 (bit patterns, so the small magnitudes near
// zero are as densely covered as the large ones), against exp2 in long double rounded once.
TEST(Exp2, WithinOneUlpOverTheWholeRange) {
  std::vector<float> inputs;
  for (uint32_t bits = 0xC3200000u; bits >= 0x80000000u; bits -= 997) {  // -160 .. -0
    float x;
    std::memcpy(&x, &bits, 4);
    inputs.push_back(x);
  }
  for (uint32_t bits = 0; bits <= 0x430C0000u; bits += 997) {  // 0 .. 140
    float x;
    std::memcpy(&x, &bits, 4);
    inputs.push_back(x);
  }
  constexpr int kLanes = 16;
  while (inputs.size() % kLanes) inputs.push_back(0.0f);
  int worst = 0;
  for (size_t i = 0; i < inputs.size(); i += kLanes) {
    simd<float, kLanes> x;
    for (int lane = 0; lane < kLanes; ++lane) x[lane] = inputs[i + lane];
    const simd<float, kLanes> result = plexa::exp2(x);
    for (int lane = 0; lane < kLanes; ++lane) {
      const float expected = static_cast<float>(std::exp2(static_cast<long double>(x[lane])));
      const int distance = std::abs(int(bits_of(result[lane])) - int(bits_of(expected)));
      ASSERT_LE(distance, 1) << "x = " << x[lane] << " gave " << result[lane] << ", expected "
                             << expected;
      worst = std::max(worst, distance);
    }
  }
  EXPECT_LE(worst, 1);
}

// Vectors of 8 lanes and more compute eight lanes at a time; every lane must give the bits of the
// one-element computation, over every 4099th binary32 bit pattern (NaNs, infinities and
// subnormals among them) and the clamping and rounding edges.
TEST(Exp2, EightLanesGiveTheBitsOfOne) {
  std::vector<float> inputs = {-151.0f, -150.5f, -150.0f, -149.5f, -126.0f, -125.5f, 127.5f,
                               128.0f,  128.5f,  129.0f,  129.5f,  0.5f,    -0.5f,   1.5f};
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    float x;
    const uint32_t word = static_cast<uint32_t>(bits);
    std::memcpy(&x, &word, 4);
    inputs.push_back(x);
  }
  constexpr int kLanes = 24;  // three blocks of eight
  while (inputs.size() % kLanes) inputs.push_back(1.0f);
  for (size_t i = 0; i < inputs.size(); i += kLanes) {
    simd<float, kLanes> x;
    for (int lane = 0; lane < kLanes; ++lane) x[lane] = inputs[i + lane];
    const simd<float, kLanes> result = plexa::exp2(x);
    for (int lane = 0; lane < kLanes; ++lane) {
      const float one = plexa::detail::exp2_element(x[lane]);
      ASSERT_EQ(bits_of(result[lane]), bits_of(one)) << "x = " << x[lane];
    }
  }
}

}  // namespace
