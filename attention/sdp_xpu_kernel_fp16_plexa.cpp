// The single-query attention operator: front end, element-type dispatch, both launchers and the
// device images of their three kernels (the kernels are in sdp_*_kernel.cpp).
#include "attention/sdp_xpu_kernel_fp16_plexa.h"

#include <cstdint>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>
#include <sycl/sycl.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_operand_checks.h"
#include "common/kernel_launch.h"
#include "common/plain_operand.h"

namespace {

constexpr const char* kSourceFile = "sdp_xpu_kernel_fp16_plexa";
// Launches up to this many keys stage them all at once on the single-pass kernel.
constexpr uint64_t kSinglePassMaxKeys = 128;
// The single-pass kernel's 8 output work-items are 8 of its kv_len work-items.
constexpr uint64_t kSinglePassMinKeys = 8;
constexpr uint64_t kBlockedGroupSize = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The launchers. Each takes the queue of the device's current stream, submits one command group
// and records its event as "nexor_kernel"; none waits. The pointers must stay valid until the
// queue has run the kernel.
//
// The kernels are named by the mangled types of the kernel lambdas below, which the device images
// list: keep the launchers' signatures and, in each, these command-group lambdas in this order,
// each holding one kernel lambda, with no lambda before them.

/// Binary16 attention of `heads` × `batch` heads over kv_len keys read through k's strides (in
/// elements); v shares them.
void sdp_xpu_kernel_fp16(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* output,
                         uint64_t batch, uint64_t heads, uint64_t kv_len, c10::Device device,
                         uint64_t kv_batch_stride, uint64_t kv_head_stride) {
  sycl::queue& queue = current_queue(device);
  if (kv_len >= kSinglePassMinKeys && kv_len <= kSinglePassMaxKeys) {
    const sycl::nd_range<2> range(sycl::range<2>(heads * kv_len, batch),
                                  sycl::range<2>(kv_len, 1));
    submit_and_record(
        queue,
        [&](sycl::handler& cgh) {
          cgh.parallel_for(range, [=](sycl::nd_item<2> item) {  // explicit-SIMD kernel
            sdp_fp16_single_pass_kernel(q, k, v, output, kv_len, kv_batch_stride, kv_head_stride,
                                        item);
          });
        },
        sycl::detail::code_location(kSourceFile, "sdp_xpu_kernel_fp16", 516, 13));
  } else {
    const sycl::nd_range<2> range(sycl::range<2>(heads * kBlockedGroupSize, batch),
                                  sycl::range<2>(kBlockedGroupSize, 1));
    submit_and_record(
        queue,
        [&](sycl::handler& cgh) {
          cgh.parallel_for(range, [=](sycl::nd_item<2> item) {  // explicit-SIMD kernel
            sdp_fp16_blocked_kernel(q, k, v, output, kv_len, kv_batch_stride, kv_head_stride,
                                    item);
          });
        },
        sycl::detail::code_location(kSourceFile, "sdp_xpu_kernel_fp16", 530, 13));
  }
}

/// Binary32 attention of `heads` × `batch` heads over kv_len keys; k and v dense.
void sdp_xpu_kernel_fp32(unsigned char* q, unsigned char* k, unsigned char* v,
                         unsigned char* output, uint64_t batch, uint64_t heads, uint64_t kv_len,
                         c10::Device device) {
  sycl::queue& queue = current_queue(device);
  const sycl::nd_range<2> range(sycl::range<2>(heads * kBlockedGroupSize, batch),
                                sycl::range<2>(kBlockedGroupSize, 1));
  submit_and_record(
      queue,
      [&](sycl::handler& cgh) {
        cgh.parallel_for(range, [=](sycl::nd_item<2> item) {  // explicit-SIMD kernel
          sdp_fp32_blocked_kernel(q, k, v, output, kv_len, item);
        });
      },
      sycl::detail::code_location(kSourceFile, "sdp_xpu_kernel_fp32", 563, 11));
}

// ---------------------------------------------------------------------------------------------
// Device images: the three kernels, registered while the module is loaded. A kernel's name is
// "_ZTS" + the typeid name of its kernel lambda above: the first and second of
// sdp_xpu_kernel_fp16(unsigned char*, sycl::half*, unsigned char*, sycl::half*, unsigned long,
// unsigned long, unsigned long, c10::Device, unsigned long, unsigned long), the one of
// sdp_xpu_kernel_fp32(unsigned char* ×4, unsigned long ×3, c10::Device). The tests launch each
// kernel and compare its name with this table.

namespace {

namespace plexa = sycl::ext::plexa;

plexa::device_image fp16_image() {
  plexa::device_image image;
  image.required_aspects = {sycl::aspect::fp16};
  image.kernels = {
      {"_ZTSZZ19sdp_xpu_kernel_fp16PhPN4sycl3_V14halfES_S3_mmmN3c106"
       "DeviceEmmENKUlRNS1_7handlerEE_clES7_EUlNS1_7nd_itemILi2EEEE_", kSinglePassSlmBytes},
      {"_ZTSZZ19sdp_xpu_kernel_fp16PhPN4sycl3_V14halfES_S3_mmmN3c106"
       "DeviceEmmENKUlRNS1_7handlerEE0_clES7_EUlNS1_7nd_itemILi2EEEE_", kFp16BlockedSlmBytes},
  };
  return image;
}

plexa::device_image fp32_image() {
  plexa::device_image image;
  image.kernels = {
      {"_ZTSZZ19sdp_xpu_kernel_fp32PhS_S_S_mmmN3c106DeviceEENK"
       "UlRN4sycl3_V17handlerEE_clES5_EUlNS3_7nd_itemILi2EEEE_", kFp32BlockedSlmBytes},
  };
  return image;
}

const plexa::image_registration attention_images({fp16_image(), fp32_image()});

}  // namespace

// ---------------------------------------------------------------------------------------------
// The front end.

/// Allocates the [batch, hidden] output with q's element type on q's device and launches the
/// kernel of that element type. The operands have passed check_sdp_operands.
at::Tensor sdp_xpu_dispatch(at::Tensor q, at::Tensor k, at::Tensor v, int64_t batch,
                            int64_t heads, int64_t kv_len, int32_t hidden,
                            int64_t kv_batch_stride, int64_t kv_head_stride) {
  at::Tensor output = at::empty({static_cast<int32_t>(batch), hidden},
                                at::TensorOptions().device(q.device()).dtype(q.dtype()));
  // Nothing to compute; a launch range without work-groups is no launch.
  if (output.numel() == 0) return output;
  // The kernels read memory as it is; lazily negated views show other values. k and v are read
  // with one set of strides, so when either is copied, both are, densely.
  q = plain_operand(q);
  if (!is_plain(k) || !is_plain(v)) {
    k = dense_operand(k);
    v = dense_operand(v);
    kv_batch_stride = k.stride(0);
    kv_head_stride = k.stride(1);
  }
  const at::ScalarType type = q.scalar_type();
  switch (type) {
    case at::kHalf:
      sdp_xpu_kernel_fp16(static_cast<unsigned char*>(q.data_ptr()),
                          static_cast<sycl::half*>(k.data_ptr()),
                          static_cast<unsigned char*>(v.data_ptr()),
                          static_cast<sycl::half*>(output.data_ptr()), batch, heads, kv_len,
                          q.device(), kv_batch_stride, kv_head_stride);
      break;
    case at::kFloat:
      sdp_xpu_kernel_fp32(static_cast<unsigned char*>(q.data_ptr()),
                          static_cast<unsigned char*>(k.data_ptr()),
                          static_cast<unsigned char*>(v.data_ptr()),
                          static_cast<unsigned char*>(output.data_ptr()), batch, heads, kv_len,
                          q.device());
      break;
    default:
      // check_sdp_operands refuses these first; never return unwritten memory.
      TORCH_CHECK(false, "\"sdp_xpu_forward\" not implemented for '", c10::toString(type), "'");
  }
  return output;
}

at::Tensor sdp_xpu_forward(at::Tensor q, at::Tensor k, at::Tensor v) {
  check_sdp_ranks(q, k);
  const int64_t batch = q.size(0);
  const int64_t heads = q.size(1);
  const int64_t q_len = q.size(2);
  const int64_t head_dim = q.size(3);
  const int64_t kv_len = k.size(2);
  const int64_t kv_batch_stride = k.stride(0);
  const int64_t kv_head_stride = k.stride(1);
  if (q_len != 1) {
    c10::detail::torchCheckFail("sdp_xpu_forward", kSourceFile, 630,
                                "q_len must be 1 for this kernel impl");
  }
  if (head_dim != 128) {
    c10::detail::torchCheckFail("sdp_xpu_forward", kSourceFile, 631,
                                "hidden dim must be 128 for this kernel impl");
  }
  check_sdp_operands(q, k, v);
  return sdp_xpu_dispatch(q, k, v, batch, heads, kv_len, static_cast<int32_t>(heads * 128),
                          kv_batch_stride, kv_head_stride);
}
