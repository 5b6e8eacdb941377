#pragma once
// The three single-query attention kernels. Each is the body of one kernel lambda of the launchers
// in sdp_xpu_kernel_fp16_plexa.cpp and runs as one explicit-SIMD work-item (sub-group size 1).
//
// Every work-group computes the 128 outputs of one head h (group id 0) of one batch entry b
// (group id 1): output[d] = Σ_j w_j·v_j[d] / Σ_j w_j with w_j = 2^(score scale · q·k_j). No
// maximum is subtracted before the exponential; an output work-item whose total weight or
// weighted sums leave binary32's normal range recomputes its outputs with the largest score
// subtracted (sdp_shifted_softmax.h). q and the output are addressed with a batch stride of 4096
// elements (32 heads of 128).
//
// The kernels check nothing: the front end guarantees the limits each one states.
#include <cstdint>

#include <sycl/half.hpp>
#include <sycl/nd_item.hpp>

/// The factor applied to a query-key dot product before the base-2 exponential. Close to, but not
/// equal to, log2(e)/sqrt(128) = 0.1275174.
constexpr float kScoreScale = 0.12750419974327087f;
static_assert(__builtin_bit_cast(uint32_t, kScoreScale) == 0x3E029076u,
              "the score scale is the binary32 value with bits 0x3E029076");

/// Shared local memory each kernel declares, in bytes.
constexpr uint32_t kSinglePassSlmBytes = 33280;  // 260 bytes per staged row, 128 rows
constexpr uint32_t kFp16BlockedSlmBytes = 16640;  // 8 value chunks of 2048 bytes + 64 weights
constexpr uint32_t kFp32BlockedSlmBytes = 33024;  // 8 value chunks of 4096 bytes + 64 weights

/// Binary16 attention for 8 to 128 keys, all staged at once. Launch: global {H·kv_len, B}, local
/// {kv_len, 1}. k and v rows: byte 2·(b·kv_batch_stride + h·kv_head_stride) + 256·j, offsets in
/// unsigned 32 bits; addresses 4-byte aligned and both strides even.
void sdp_fp16_single_pass_kernel(unsigned char* q, sycl::half* k, unsigned char* v,
                                 sycl::half* output, uint64_t kv_len, uint64_t kv_batch_stride,
                                 uint64_t kv_head_stride, const sycl::nd_item<2>& item);

/// Binary16 attention for any number of keys (at least 1), walked in key blocks of 64. Launch:
/// global {H·64, B}, local {64, 1}. k and v addressed as for the single-pass kernel, with
/// b·kv_batch_stride + h·kv_head_stride below 2^31.
void sdp_fp16_blocked_kernel(unsigned char* q, sycl::half* k, unsigned char* v, sycl::half* output,
                             uint64_t kv_len, uint64_t kv_batch_stride, uint64_t kv_head_stride,
                             const sycl::nd_item<2>& item);

/// Binary32 attention for any number of keys (at least 1), walked in key blocks of 64. Launch:
/// global {H·64, B}, local {64, 1}. k and v dense [B][32][kv_len][128] (any H when B = 1), byte
/// offsets below 2^32.
void sdp_fp32_blocked_kernel(unsigned char* q, unsigned char* k, unsigned char* v,
                             unsigned char* output, uint64_t kv_len, const sycl::nd_item<2>& item);
