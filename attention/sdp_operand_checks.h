#pragma once
// What the attention kernels need of q, k and v beyond one query position and head dimension 128.
#include <ATen/ATen.h>

/// Raises c10::Error naming the argument and its expected shape when q has fewer than four
/// dimensions or k fewer than three, which the front end's size and stride queries need.
void check_sdp_ranks(const at::Tensor& q, const at::Tensor& k);

/// Raises c10::Error naming the argument and the rule when the kernels cannot serve (q, k, v):
/// q Half or Float, contiguous [B, H, 1, 128] with H = 32 when B > 1; k and v of q's element type
/// and device, shape [B, H, kv_len, 128] with kv_len >= 1, rows of 128 contiguous elements, v with
/// k's strides; Float k and v dense; Half data 4-byte aligned with even strides; every row within
/// the kernels' 32-bit offsets. Reads only sizes, strides, types, devices and data addresses.
void check_sdp_operands(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v);
