// ATen on XPU tensors from C++, so that AddressSanitizer watches the memory the backend shares
// between CPU and XPU tensors.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "streams.hpp"
#include "test_kernels.hpp"

namespace {

const c10::Device kDevice0(c10::DeviceType::XPU, 0);
const c10::Device kDevice1(c10::DeviceType::XPU, 1);

class RoundTrip : public ::testing::TestWithParam<at::ScalarType> {};

// The transpose makes the source non-contiguous, so the strided layout has to survive CPU to
// device 0, device 0 to device 1, and a column slice back to the CPU. Drawing the values in double
// and converting gives every dtype the same starting values, and the CPU slice is the reference.
TEST_P(RoundTrip, NonContiguousValuesSurviveBothDevices) {
  const at::Tensor source = at::randn({6, 10}, at::kDouble).to(GetParam()).t();  // not contiguous
  const at::Tensor on0 = source.to(kDevice0);
  const at::Tensor on1 = on0.to(kDevice1);
  const at::Tensor back = on1.slice(1, 1, 5).cpu();
  EXPECT_EQ(on0.device(), kDevice0);
  EXPECT_EQ(on1.device(), kDevice1);
  EXPECT_EQ(on1.scalar_type(), GetParam());
  EXPECT_TRUE(at::equal(back, source.slice(1, 1, 5)));
}

// PrintToStringParamName names each case after the printed scalar type, so a failure shows which
// dtype broke.
INSTANTIATE_TEST_SUITE_P(DTypes, RoundTrip,
                         ::testing::Values(at::kHalf, at::kFloat, at::kDouble, at::kLong),
                         ::testing::PrintToStringParamName());

// `a` holds 0..11 and `b` is all 2. So `sum` is i + 2, and after `mul_` it is (i + 2) * 2 in the
// same tensor that `mul_` returns. `add_out` starts from an empty [0] tensor and must resize it to
// [3, 4] on device 1.
TEST(Fallback, InPlaceOutAndNewResultsLandOnTheRightTensors) {
  const at::Tensor a = at::arange(12, at::kFloat).reshape({3, 4}).to(kDevice1);
  const at::Tensor b = at::full({3, 4}, 2.0, at::kFloat).to(kDevice1);
  at::Tensor sum = a + b;
  EXPECT_EQ(sum.device(), kDevice1);
  at::Tensor& same = sum.mul_(b);
  EXPECT_TRUE(same.is_same(sum));
  at::Tensor out = at::empty({0}, a.options());
  at::add_out(out, a, b);  // grows the out tensor
  EXPECT_EQ(out.sizes(), a.sizes());
  EXPECT_EQ(out.device(), kDevice1);
  const at::Tensor expected = (at::arange(12, at::kFloat).reshape({3, 4}) + 2.0);
  EXPECT_TRUE(at::equal(sum.cpu(), expected * 2.0));
  EXPECT_TRUE(at::equal(out.cpu(), expected));
  // 0 + 1 + … + 11 = 66, so the reduction reads all twelve values.
  EXPECT_EQ(a.sum().item<float>(), 66.0f);
}

// The fill kernel is submitted with a delay. The sum is 256 × 1.5 = 384 only if the read waits for
// it; a read that doesn't wait sees zeros.
TEST(Fallback, WaitsForPendingKernelsBeforeReading) {
  at::Tensor t = at::zeros({256}, at::TensorOptions().dtype(at::kFloat).device(kDevice0));
  xpu_test::launch_delayed_fill(kDevice0, t.data_ptr<float>(), t.numel(), 1.5f, 50000);
  EXPECT_EQ(t.sum().item<float>(), 384.0f);
}

// The reference rounds to half once, after a float product of the half inputs. Exact equality
// therefore requires the device path not to round intermediate results to half.
TEST(Fallback, HalfMatrixProductsRoundOnceFromFloat) {
  const at::Tensor a = at::randn({5, 64}, at::kDouble).to(at::kHalf);
  const at::Tensor w = at::randn({7, 64}, at::kDouble).to(at::kHalf);
  const at::Tensor got = at::linear(a.to(kDevice0), w.to(kDevice0));
  EXPECT_EQ(got.scalar_type(), at::kHalf);
  const at::Tensor expected = at::linear(a.to(at::kFloat), w.to(at::kFloat)).to(at::kHalf);
  EXPECT_TRUE(at::equal(got.cpu(), expected));
}

TEST(Copies, WithinOneDeviceConvertAsTheHostCopyDoes) {
  // Several work-items' runs of elements, each starting inside a row of a strided source.
  const at::Tensor base = at::randn({9, 70001}, at::kDouble);
  // 66001 − 1 columns, taken every third, leave 22000. Transposed, the strides are (3, 70001), so
  // no run of elements is dense in memory.
  const at::Tensor source = base.slice(1, 1, 66001, 3).t();  // [22000, 9], neither side dense
  const at::Tensor on_device = base.to(kDevice0).slice(1, 1, 66001, 3).t();
  const at::TensorOptions half = at::TensorOptions().dtype(at::kHalf).device(kDevice0);
  // A 44000-wide half buffer taken every second column also gives [22000, 9] with strides (2,
  // 44000). This makes the target strided as well, and `_neg_view` adds a lazy negation that
  // `copy_` must apply along with the conversion.
  at::Tensor target = at::empty({9, 44000}, half).slice(1, 0, 44000, 2).t();
  target.copy_(at::_neg_view(on_device));
  EXPECT_TRUE(at::equal(target.cpu(), at::_neg_view(source).to(at::kHalf)));
  // A source broadcast along the first dimension.
  at::Tensor rows = at::empty({4, 22000, 9}, half);
  // A [22000, 9] source into [4, 22000, 9] repeats it across the leading dimension of 4.
  rows.copy_(on_device);
  EXPECT_TRUE(at::equal(rows.cpu(), source.to(at::kHalf).expand({4, 22000, 9})));
}

TEST(Views, ShareTheStorageOfTheirBase) {
  const at::Tensor base = at::zeros({4, 6}, at::TensorOptions().dtype(at::kFloat).device(kDevice0));
  // Viewing [4, 6] as [6, 4] and selecting row 2 picks four elements of the shared storage.
  // Filling them with 3 makes the base sum 4 × 3 = 12.
  at::Tensor view = base.view({6, 4}).select(0, 2);
  view.fill_(3.0);
  EXPECT_EQ(view.device(), kDevice0);
  EXPECT_EQ(base.sum().item<float>(), 12.0f);
  // Windows of 2 with step 2 over 6 columns give (6 − 2) / 2 + 1 = 3, so [4, 3, 2].
  EXPECT_EQ(base.unfold(1, 2, 2).sizes(), (at::IntArrayRef{4, 3, 2}));
}

}  // namespace
