// What a submission refuses before anything is enqueued: ranges beyond the 32-bit limits or the
// device's limits, a second action, kernels without a usable device image, too much SLM.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sycl/ext/plexa.hpp>
#include <sycl/sycl.hpp>

#include "test_images.hpp"

namespace {

namespace plexa = sycl::ext::plexa;
using runtime_test::image_of;
using runtime_test::launch;

constexpr size_t kMax = 2147483647;  // 2^31 - 1
// FillWholeSlm declares exactly this many bytes and must get all of them. OverSizedSlm declares 4
// more (33284) and is refused with memory_allocation.
constexpr uint32_t kDeviceSlm = 33280;

struct CountItems {
  std::atomic<int>* runs;
  // Counts every work-item that runs, so a test can compare the count with the global size.
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

// Uses every byte of the SLM it declares.
struct FillWholeSlm {
  std::atomic<int>* runs;
  void operator()(sycl::nd_item<2> item) const {
    const uint32_t lid = uint32_t(item.get_local_linear_id());
    // With 64 work-items striding 256 bytes from lid * 4, every 4-byte word below the limit is
    // written exactly once. For example, lid 1 writes 4, 260, 516, ...; 33280 / 256 = 130 words
    // per work-item. This relies on groups of 64.
    for (uint32_t offset = lid * 4; offset < kDeviceSlm; offset += 4 * 64) {
      plexa::slm_block_store<uint32_t, 1, 4>(offset, plexa::simd<uint32_t, 1>(offset));
    }
    // Words written by other work-items of the group must be visible before they are checked.
    plexa::barrier();
    for (uint32_t offset = lid * 4; offset < kDeviceSlm; offset += 4 * 64) {
      // Any word that does not read back its own offset skips the count, leaving runs below the
      // expected total.
      if (plexa::slm_block_load<uint32_t, 1, 4>(offset)[0] != offset) return;
    }
    runs->fetch_add(1);
  }
};

// The empty kernels differ only in their registration. OverSizedSlm declares kDeviceSlm + 4 bytes,
// NeedsFp64 requires fp16 and fp64, and NeverRegistered is in no image.
struct OverSizedSlm {
  void operator()(sycl::nd_item<2>) const {}
};
struct NeedsFp64 {
  void operator()(sycl::nd_item<2>) const {}
};
struct NeverRegistered {
  void operator()(sycl::nd_item<2>) const {}
};
// Registered only inside the scope of RegistrationLastsAsLongAsItsObject, never by kImages.
struct RegisteredForAWhile {
  std::atomic<int>* runs;
  void operator()(sycl::nd_item<2>) const { runs->fetch_add(1); }
};

// The first image_of argument is the SLM byte count and the second the required aspects. The
// missing_fp16 case shows that even CountItems, given no aspects here, is refused on a device
// lacking fp16.
const plexa::image_registration kImages({
    image_of<CountItems>(),
    image_of<FillWholeSlm>(kDeviceSlm),
    image_of<OverSizedSlm>(kDeviceSlm + 4),
    image_of<NeedsFp64>(0, {sycl::aspect::fp16, sycl::aspect::fp64}),
});

struct RangeCase {
  const char* id;
  sycl::range<2> global;
  sycl::range<2> local;
  sycl::id<2> offset;
  sycl::errc code;  // success: accepted
};

class RangeCheck : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeCheck, RefusesWithItsCodeOrAcceptsBeforeAnythingRuns) {
  const RangeCase c = GetParam();
  std::atomic<int> runs{0};
  sycl::queue q;
  const sycl::nd_range<2> range(c.global, c.local, c.offset);
  // An accepted range runs each work-item once, so runs must equal the product of the global
  // sizes. For zero_global that product is 0.
  if (c.code == sycl::errc::success) {
    ASSERT_NO_THROW(launch(q, range, CountItems{&runs}));
    q.wait();
    EXPECT_EQ(size_t(runs.load()), c.global.size());
    return;
  }
  // A refused range must throw from the submission itself. The wait and zero runs below then show
  // that nothing was enqueued.
  try {
    launch(q, range, CountItems{&runs});
    FAIL() << "accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), c.code) << e.what();
  }
  q.wait();
  EXPECT_EQ(runs.load(), 0);
}

// kMax + 1 = 2^31 exceeds one dimension. 65536 * 32768 = 2^31 exceeds as a product even though
// each factor fits. 2^32 * 2^32 wraps to 0 in 64 bits, so the product must be checked without
// wrapping. Offset plus global may reach kMax but not kMax + 1 (kMax - 63 + 64). Groups of 128
// work-items pass and 129 or 16 * 9 = 144 fail. A zero local dimension fails even when the global
// range is zero. A global dimension of 0 makes any other dimension acceptable.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeCheck,
    testing::Values(
        RangeCase{"global_dim_beyond", {kMax + 1, 1}, {1, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"global_dim1_beyond", {1, kMax + 1}, {1, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"global_product_beyond", {65536, 32768}, {1, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"global_huge_wraps_64_bit",
                  {size_t(1) << 32, size_t(1) << 32},
                  {1, 1},
                  {0, 0},
                  sycl::errc::nd_range},
        RangeCase{"local_dim_beyond", {0, 0}, {kMax + 1, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"local_product_beyond", {0, 0}, {65536, 32768}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"offset_dim_beyond", {64, 1}, {64, 1}, {kMax + 1, 0}, sycl::errc::nd_range},
        RangeCase{"offset_product_beyond", {64, 1}, {64, 1}, {65536, 32768}, sycl::errc::nd_range},
        RangeCase{"global_plus_offset_beyond", {kMax, 0}, {1, 1}, {1, 0}, sycl::errc::nd_range},
        RangeCase{"global_plus_offset_dim1_beyond",
                  {0, 64},
                  {1, 64},
                  {0, kMax - 63},
                  sycl::errc::nd_range},
        RangeCase{"zero_local_dim", {64, 1}, {0, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"zero_local_with_zero_global", {0, 0}, {1, 0}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"global_not_multiple", {65, 1}, {64, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"global_dim1_not_multiple", {11, 6}, {11, 4}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"group_of_129", {129, 1}, {129, 1}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"group_of_144_in_2d", {16, 9}, {16, 9}, {0, 0}, sycl::errc::nd_range},
        RangeCase{"group_of_128", {256, 1}, {128, 1}, {0, 0}, sycl::errc::success},
        RangeCase{"group_of_128_in_2d", {16, 16}, {16, 8}, {0, 0}, sycl::errc::success},
        RangeCase{"global_at_limit_with_zero_dim", {kMax, 0}, {1, 1}, {0, 0}, sycl::errc::success},
        RangeCase{"offset_up_to_limit", {64, 1}, {64, 1}, {kMax - 64, 0}, sycl::errc::success},
        RangeCase{"zero_global", {0, 0}, {64, 1}, {0, 0}, sycl::errc::success},
        RangeCase{"zero_global_dim1", {44032, 0}, {64, 1}, {0, 0}, sycl::errc::success}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.id); });

// A command group may hold only one action. The second parallel_for makes the whole submit throw
// errc::runtime, and neither kernel runs.
TEST(CommandGroup, SecondActionIsRefusedAndNothingRuns) {
  std::atomic<int> runs{0};
  sycl::queue q;
  const sycl::nd_range<2> range(sycl::range<2>(64, 1), sycl::range<2>(64, 1));
  try {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(range, CountItems{&runs});
      h.parallel_for(range, CountItems{&runs});
    });
    FAIL() << "accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::runtime) << e.what();
  }
  q.wait();
  EXPECT_EQ(runs.load(), 0);
}

enum class Kernel { count_items, needs_fp64, never_registered, over_sized_slm };

struct ImageCase {
  const char* id;
  std::vector<sycl::aspect> device_aspects;  // empty: the default device
  Kernel kernel;
  sycl::errc code;
  const char* message_part;
};

class ImageCheck : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageCheck, VerifiesTheKernelAgainstTheRegisteredImages) {
  const ImageCase c = GetParam();
  std::atomic<int> runs{0};
  // An empty list selects the default device; otherwise a device is built from the listed aspects,
  // so a case can lack fp16 or fp64.
  const sycl::device dev =
      c.device_aspects.empty() ? sycl::device() : sycl::device(c.device_aspects);
  sycl::queue q(dev);
  const sycl::nd_range<2> range(sycl::range<2>(64, 1), sycl::range<2>(64, 1));
  // Each case returns the event of its launch. The trailing default-constructed event only keeps
  // every path of the lambda returning a value.
  auto submit = [&] {
    switch (c.kernel) {
      case Kernel::count_items: return launch(q, range, CountItems{&runs});
      case Kernel::needs_fp64: return launch(q, range, NeedsFp64{});
      case Kernel::never_registered: return launch(q, range, NeverRegistered{});
      case Kernel::over_sized_slm: return launch(q, range, OverSizedSlm{});
    }
    return sycl::event();
  };
  // For accepted cases, an error could only come from the wait.
  if (c.code == sycl::errc::success) {
    submit();
    EXPECT_NO_THROW(q.wait());
    return;
  }
  try {
    submit();
    FAIL() << "accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), c.code) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
  // The refused submission must have left nothing that could increment runs.
  q.wait();
  EXPECT_EQ(runs.load(), 0);
}

// An unknown kernel is a runtime error naming the kernel. A gpu-only device lacks fp16, so even
// CountItems is refused. A device with fp16 but no fp64 refuses NeedsFp64 and names fp64, while
// the default device runs it. OverSizedSlm names its 33284 bytes.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageCheck,
    testing::Values(
        ImageCase{
            "unknown_kernel", {}, Kernel::never_registered, sycl::errc::runtime, "NeverRegistered"},
        ImageCase{"missing_fp16",
                  {sycl::aspect::gpu},
                  Kernel::count_items,
                  sycl::errc::kernel_not_supported,
                  "fp16"},
        ImageCase{"missing_fp64",
                  {sycl::aspect::gpu, sycl::aspect::fp16},
                  Kernel::needs_fp64,
                  sycl::errc::kernel_not_supported,
                  "fp64"},
        ImageCase{"fp64_on_default_device", {}, Kernel::needs_fp64, sycl::errc::success, ""},
        ImageCase{"slm_beyond_device",
                  {},
                  Kernel::over_sized_slm,
                  sycl::errc::memory_allocation,
                  "33284"}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.id); });

TEST(DeviceImages, KernelDeclaringAllDeviceSlmGetsAllOfIt) {
  std::atomic<int> runs{0};
  sycl::queue q;
  // 32 groups of 64 each verify the whole SLM independently, so every one of the 2048 work-items
  // must count.
  launch(q, sycl::nd_range<2>(sycl::range<2>(64 * 32, 1), sycl::range<2>(64, 1)),
         FillWholeSlm{&runs});
  q.wait();
  EXPECT_EQ(runs.load(), 64 * 32);
}

TEST(DeviceImages, RegistrationLastsAsLongAsItsObject) {
  // The mangled name that registration entries are matched against.
  const std::string name = plexa::kernel_name<RegisteredForAWhile>();
  auto registered = [&] {
    for (const plexa::device_image& image : plexa::registered_images()) {
      for (const plexa::kernel_entry& kernel : image.kernels) {
        if (kernel.name == name) return true;
      }
    }
    return false;
  };
  std::atomic<int> runs{0};
  sycl::queue q;
  const sycl::nd_range<2> range(sycl::range<2>(8, 1), sycl::range<2>(8, 1));
  // Not registered yet, because kImages does not include this kernel.
  EXPECT_FALSE(registered());
  {
    // The registration lasts only as long as this object; the closing brace removes it.
    plexa::image_registration scoped({image_of<RegisteredForAWhile>(64)});
    EXPECT_TRUE(registered());
    launch(q, range, RegisteredForAWhile{&runs});
    q.wait();
  }
  EXPECT_FALSE(registered());
  // One group of 8 ran while registered, each work-item once.
  EXPECT_EQ(runs.load(), 8);
  try {
    // Once unregistered, the kernel is refused like one that was never registered, with
    // errc::runtime.
    launch(q, range, RegisteredForAWhile{&runs});
    FAIL() << "accepted after unregistration";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::runtime) << e.what();
  }
}

TEST(DeviceImages, SnapshotKeepsTheImageProperties) {
  // explicit_simd and a required sub-group size of 1 are not set here. The test expects them in
  // the snapshot all the same, alongside the SLM size and aspects given to image_of.
  plexa::device_image image = image_of<RegisteredForAWhile>(1234, {sycl::aspect::fp64});
  image.optimisation_level = 3;
  image.kernels.push_back({"_ZTSsecond_kernel", 96});
  plexa::image_registration scoped({image});
  const std::vector<plexa::device_image> images = plexa::registered_images();
  ASSERT_FALSE(images.empty());
  // The test takes the last entry of the snapshot to be the registration made just above.
  const plexa::device_image& last = images.back();
  EXPECT_TRUE(last.explicit_simd);
  EXPECT_EQ(last.required_sub_group_size, 1u);
  EXPECT_EQ(last.optimisation_level, 3);
  EXPECT_EQ(last.required_aspects, std::vector<sycl::aspect>{sycl::aspect::fp64});
  ASSERT_EQ(last.kernels.size(), 2u);
  EXPECT_EQ(last.kernels[0].name, plexa::kernel_name<RegisteredForAWhile>());
  EXPECT_EQ(last.kernels[0].slm_bytes, 1234u);
  EXPECT_EQ(last.kernels[1].name, "_ZTSsecond_kernel");
  EXPECT_EQ(last.kernels[1].slm_bytes, 96u);
}

}  // namespace
