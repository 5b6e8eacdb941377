#pragma once
// The single-query attention operator on the XPU device.
#include <ATen/ATen.h>

/// Scaled-dot-product attention of one query position per head: q [B, H, 1, 128], k and v
/// [B, H, kv_len, 128]; returns [B, H × 128] with q's element type on q's device. Returns at once;
/// the output is complete when the queue of q's device's current stream has run the kernel.
/// Raises c10::Error for inputs it cannot serve.
at::Tensor sdp_xpu_forward(at::Tensor q, at::Tensor k, at::Tensor v);
