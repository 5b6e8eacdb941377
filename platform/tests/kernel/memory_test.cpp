// Memory transfers of kernels: block loads and stores of global memory, shared local memory,
// barriers, and the register-region checks of checked builds. The tests install a work-group
// context of their own in place of the runtime's.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa.hpp>

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::cache_hint;
using plexa::cache_hints;
using plexa::device_fault;
using plexa::simd;
using sycl::half;

// Loads here take cached then uncached, and stores take write_back then uncached. The refusal
// table below shows that a load given write_back as its second hint, or a store given cached
// first, raises device_fault.
constexpr cache_hints kLoadHints{cache_hint::cached, cache_hint::uncached};
constexpr cache_hints kStoreHints{cache_hint::write_back, cache_hint::uncached};

// ---- block transfers --------------------------------------------------------------------------

TEST(BlockTransfer, RoundTripsSixtyFourWordsAtAnyWordAlignedAddress) {
  // Eighty words leave room on both sides. The load reads source words 3 to 66 and the store
  // writes target words 5 to 68, so target words 4 and 69 must stay zero. Each source word holds a
  // different value, so a copy shifted by a word fails the comparison.
  alignas(64) uint32_t source[80], target[80] = {};
  for (uint32_t i = 0; i < 80; ++i) source[i] = 0x01010101u * i + 0x00C0FFEEu;
  // Word 3 is 4-byte aligned but not 8- or 16-byte aligned.
  const simd<half, 128> v = plexa::block_load<half, 128>(source + 3, kLoadHints);
  // 128 halves are 256 bytes, exactly 64 words. Word 5 is 20 bytes into the buffer: 4-byte aligned
  // but not 8-byte aligned, like the load address.
  plexa::block_store<half, 128>(target + 5, v, kStoreHints);
  EXPECT_EQ(std::memcmp(source + 3, target + 5, 256), 0);
  EXPECT_EQ(target[4], 0u) << "store wrote before its address";
  EXPECT_EQ(target[69], 0u) << "store wrote past its 64 words";
}

// One refused transfer: a byte offset into a 64-byte-aligned buffer, the hints to pass, and
// whether it is a store (true) or a load.
struct RefusedTransfer {
  const char* id;
  int byte_offset;
  cache_hints hints;
  bool store;
};
void PrintTo(const RefusedTransfer& c, std::ostream* os) { *os << c.id; }

class BlockTransferRefusal : public ::testing::TestWithParam<RefusedTransfer> {};

TEST_P(BlockTransferRefusal, RaisesDeviceFaultAndTouchesNothing) {
  const RefusedTransfer& c = GetParam();
  // 96 bytes hold the largest offset, 6, plus the 32 bytes of 16 halves. Every byte starts as
  // 0x5A, so any byte a refused store wrote would show.
  alignas(64) unsigned char memory[96];
  std::memset(memory, 0x5A, sizeof memory);
  const simd<half, 16> value(half(1.0f));
  if (c.store) {
    EXPECT_THROW((plexa::block_store<half, 16>(memory + c.byte_offset, value, c.hints)), device_fault);
    for (unsigned char byte : memory) ASSERT_EQ(byte, 0x5A);
  } else {
    EXPECT_THROW((plexa::block_load<half, 16>(memory + c.byte_offset, c.hints)), device_fault);
  }
}

// Offsets 1, 2, 3 and 6 are not multiples of 4, the alignment the round-trip test shows to be
// enough. The last two rows use offset 0, so they fault on their hints alone.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockTransferRefusal,
    ::testing::ValuesIn(std::vector<RefusedTransfer>{
        {"load_at_odd_byte", 1, kLoadHints, false},
        {"load_at_half_word", 2, kLoadHints, false},
        {"store_at_half_word", 6, kStoreHints, true},
        {"store_at_odd_byte", 3, kStoreHints, true},
        {"load_with_write_back_hint", 0, {cache_hint::cached, cache_hint::write_back}, false},
        {"store_with_cached_hint", 0, {cache_hint::cached, cache_hint::write_back}, true},
    }),
    [](const auto& info) { return std::string(info.param.id); });

// ---- shared local memory ----------------------------------------------------------------------

// A work-group of one work-item with `kSlmBytes` of SLM, surrounded by guard bytes.
class SharedLocalMemory : public ::testing::Test {
 protected:
  // Not a multiple of 32, so that a 32-byte store can straddle the end.
  static constexpr uint32_t kSlmBytes = 1040;
  static constexpr uint32_t kGuard = 64;
  static constexpr unsigned char kGuardByte = 0xA5;

  // storage_ is laid out as guard, SLM, guard. The context is filled in before it is installed.
  // Its SLM pointer skips the first guard, and its barrier callback gets &barriers_ back as its
  // runtime argument and counts each call there.
  void SetUp() override {
    storage_.assign(kSlmBytes + 2 * kGuard, kGuardByte);
    context_.slm = storage_.data() + kGuard;
    context_.slm_bytes = kSlmBytes;
    context_.runtime = &barriers_;
    context_.barrier = [](void* runtime) { ++*static_cast<int*>(runtime); };
    plexa::detail::set_current_work_group(&context_);
  }
  // Uninstalling first leaves no current work-group for later plain tests such as
  // SharedLocalMemoryOutsideAKernel. The guard checks then catch any access that ran past either
  // end of the SLM.
  void TearDown() override {
    plexa::detail::set_current_work_group(nullptr);
    for (uint32_t i = 0; i < kGuard; ++i) {
      EXPECT_EQ(storage_[i], kGuardByte) << "guard byte before the SLM";
      EXPECT_EQ(storage_[kGuard + kSlmBytes + i], kGuardByte) << "guard byte after the SLM";
    }
  }
  unsigned char* slm() { return context_.slm; }

  std::vector<unsigned char> storage_;
  plexa::detail::work_group_context context_;
  int barriers_ = 0;
};

// 64 floats are 256 bytes, so offset 1040 - 256 = 784 puts the last byte at 1039, the end of the
// SLM. 784 is a multiple of 16. The values start at 0.5 and step by 0.25.
TEST_F(SharedLocalMemory, BlockStoreAndLoadRoundTripUpToTheLastByte) {
  plexa::slm_init(kSlmBytes);
  const simd<float, 64> values(0.5f, 0.25f);
  plexa::slm_block_store<float, 64, 16>(kSlmBytes - 256, values);
  const simd<float, 64> back = plexa::slm_block_load<float, 64, 16>(kSlmBytes - 256);
  // Both what comes back and what sits in SLM are checked, so a load and a store that agreed on a
  // wrong place would still fail.
  EXPECT_EQ(std::memcmp(back.data(), values.data(), 256), 0);
  EXPECT_EQ(std::memcmp(slm() + kSlmBytes - 256, values.data(), 256), 0);
}

struct SlmFault {
  const char* id;
  uint32_t byte_offset;
  bool store;
};
void PrintTo(const SlmFault& c, std::ostream* os) { *os << c.id; }

class SharedLocalMemoryFault : public SharedLocalMemory,
                               public ::testing::WithParamInterface<SlmFault> {};

TEST_P(SharedLocalMemoryFault, RaisesDeviceFaultAndWritesNothing) {
  const SlmFault& c = GetParam();
  // Zeroing the SLM first proves that no byte was written, not even the in-range part of a
  // straddling store.
  std::memset(slm(), 0, kSlmBytes);
  const simd<half, 16> value(half(3.0f));
  if (c.store) {
    EXPECT_THROW((plexa::slm_block_store<half, 16, 32>(c.byte_offset, value)), device_fault);
    for (uint32_t i = 0; i < kSlmBytes; ++i) ASSERT_EQ(slm()[i], 0) << "byte " << i;
  } else {
    EXPECT_THROW((plexa::slm_block_load<half, 16, 32>(c.byte_offset)), device_fault);
  }
}

// 1024 and 1056 are multiples of 32, so they fault on bounds alone: 1024 + 32 passes the 1040-byte
// end, and 1056 starts past it. 0xFFFFFFE0 + 32 wraps to 0 in 32-bit arithmetic, so an end check
// done in uint32_t would let it through. 16 and 8 are in range but not multiples of 32.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedLocalMemoryFault,
    ::testing::ValuesIn(std::vector<SlmFault>{
        {"store_straddling_the_end", 1024, true},
        {"load_straddling_the_end", 1024, false},
        {"store_past_the_end", 1056, true},
        {"load_at_huge_offset", 0xFFFFFFE0u, false},
        {"store_misaligned", 16, true},
        {"load_misaligned", 8, false},
    }),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(SharedLocalMemory, InitBeyondTheDeclaredSizeIsAFault) {
  EXPECT_NO_THROW(plexa::slm_init(kSlmBytes));
  EXPECT_THROW(plexa::slm_init(kSlmBytes + 1), device_fault);
}

// Lanes 0 and 2 both target offset 8. Offset 1020 is the last whole word of the 1040-byte SLM, so
// it is in range.
TEST_F(SharedLocalMemory, ScatterWritesLanesInOrder) {
  std::memset(slm(), 0, kSlmBytes);
  const simd<uint32_t, 4> offsets{8, 1020, 8, 0};
  const simd<float, 4> values{1.0f, 2.0f, 3.0f, 4.0f};
  plexa::slm_scatter<float, 4>(offsets, values);
  float at0, at8, at1020;
  std::memcpy(&at0, slm(), 4);
  std::memcpy(&at8, slm() + 8, 4);
  std::memcpy(&at1020, slm() + 1020, 4);
  EXPECT_EQ(at0, 4.0f);
  EXPECT_EQ(at8, 3.0f) << "the later lane wins";
  EXPECT_EQ(at1020, 2.0f);
}

// Each set has exactly one bad lane: 1040 starts at the end, 6 is not a multiple of 4, and 1038
// straddles the end. The scatter must fault before any lane writes, the good lanes included.
TEST_F(SharedLocalMemory, ScatterWithOneBadOffsetWritesNothing) {
  std::memset(slm(), 0, kSlmBytes);
  for (const simd<uint32_t, 3>& offsets :
       {simd<uint32_t, 3>{0, 4, 1040}, simd<uint32_t, 3>{0, 6, 8}, simd<uint32_t, 3>{0, 4, 1038}}) {
    EXPECT_THROW((plexa::slm_scatter<uint32_t, 3>(offsets, simd<uint32_t, 3>(7u))), device_fault);
    for (uint32_t i = 0; i < kSlmBytes; ++i) ASSERT_EQ(slm()[i], 0) << "byte " << i;
  }
}

// The fence does not call the barrier callback, even with local_barrier among its flags. Only the
// two barrier() calls are counted.
TEST_F(SharedLocalMemory, BarrierReachesTheRuntimeOncePerCall) {
  plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
  plexa::barrier();
  plexa::barrier();
  EXPECT_EQ(barriers_, 2);
}

// No fixture installs a context here; the assertion makes sure no earlier test left one behind.
TEST(SharedLocalMemoryOutsideAKernel, EveryAccessIsAFault) {
  ASSERT_EQ(plexa::detail::current_work_group(), nullptr);
  EXPECT_THROW(plexa::slm_init(16), device_fault);
  EXPECT_THROW((plexa::slm_block_load<float, 4, 16>(0)), device_fault);
  EXPECT_THROW((plexa::slm_block_store<float, 4, 16>(0, simd<float, 4>())), device_fault);
  EXPECT_THROW(plexa::barrier(), device_fault);
}

// ---- register regions (checked builds) ----------------------------------------------------------

TEST(RegisterRegions, IndicesOutsideTheVectorAreFaultsInCheckedBuilds) {
#if PLEXA_CHECKED_REGIONS
  simd<float, 16> v;
  const simd<float, 16>& constant = v;
  volatile int opaque = 13;  // not a constant the compiler could see through
  const int offset = opaque;
  // offset is 13, so select<4>(13) would cover elements 13 to 16, and a 16-element vector has no
  // element 16.
  EXPECT_THROW(v.select<4>(offset), device_fault);
  EXPECT_THROW((constant.select<2, 4>(offset - 1)), device_fault);
  EXPECT_THROW(v.select<4>(-1), device_fault);
  EXPECT_THROW(v[offset + 3], device_fault);
  // The outer region's eight elements are v's 0, 2, ..., 14. The inner select<2, 2>(6) needs
  // region elements 6 and 8, so the check is against the region's size, not v's.
  EXPECT_THROW((v.select<8, 2>(0).select<2, 2>(offset - 7)), device_fault);
  EXPECT_THROW(v.select<4>(0)[4], device_fault);
  // Elements 12 to 15, and 0, 5, 10, 15 below, end exactly at the last element, so they pass.
  EXPECT_NO_THROW(v.select<4>(12));
  EXPECT_NO_THROW((constant.select<4, 5>(0)));
#else
  GTEST_SKIP() << "register regions are checked only in debug and sanitizer builds";
#endif
}

// A register block that is read before it is written shows it: NaN in every lane, not the zeros
// a kernel might silently have relied on.
TEST(RegisterRegions, UnwrittenElementsReadAsNaNInCheckedBuilds) {
#if PLEXA_CHECKED_REGIONS
  const simd<half, 24> h;
  const simd<float, 16> f;
  // An unwritten binary16 element reads as all sixteen bits set. The binary32 elements are only
  // checked to be NaN.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(h[i].bits(), 0xFFFF) << i;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(std::isnan(f[i])) << i;
#else
  GTEST_SKIP() << "unwritten register elements are marked only in debug and sanitizer builds";
#endif
}

}  // namespace
