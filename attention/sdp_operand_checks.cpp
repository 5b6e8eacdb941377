// The operand checks of the attention front end. Each refusal names the argument and the rule;
// all of them run before the output is allocated, so a refused call touches no memory.
#include "attention/sdp_operand_checks.h"

#include <cstdint>
#include <string>

#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include "common/plain_operand.h"

namespace {

constexpr const char* kSourceFile = "sdp_operand_checks";
constexpr int64_t kHeadDim = 128;
constexpr int64_t kBatchedHeads = 32;  // the kernels' batch stride of q and output: 32 × 128
constexpr uint64_t kOffsetLimit = uint64_t(1) << 32;

[[noreturn]] void refuse(const std::string& message, uint32_t line = __builtin_LINE()) {
  c10::detail::torchCheckFail("sdp_xpu_forward", kSourceFile, line, message);
}

// A stride the kernels use: that of a dimension with more than one element. The stride of a
// dimension of size 1 never multiplies a non-zero index.
bool stride_used(const at::Tensor& t, int64_t dim) { return t.size(dim) > 1; }

bool same_used_strides(const at::Tensor& a, const at::Tensor& b) {
  for (int64_t d = 0; d < a.dim(); ++d) {
    if (stride_used(a, d) && a.stride(d) != b.stride(d)) return false;
  }
  return true;
}

bool word_aligned(const at::Tensor& t) {
  return reinterpret_cast<uintptr_t>(t.data_ptr()) % 4 == 0;
}

[[noreturn]] void refuse_q_shape(const at::Tensor& q, uint32_t line = __builtin_LINE()) {
  refuse(c10::str("q must be [B, H, 1, 128], got ", q.sizes()), line);
}

[[noreturn]] void refuse_k_shape(const at::Tensor& q, const at::Tensor& k,
                                 uint32_t line = __builtin_LINE()) {
  refuse(c10::str("k must be [B, H, kv_len, 128] with q's B = ", q.size(0), " and H = ",
                  q.size(1), ", got ", k.sizes()),
         line);
}

void check_shapes(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  if (q.dim() != 4) refuse_q_shape(q);
  const int64_t B = q.size(0);
  const int64_t H = q.size(1);
  if (k.dim() != 4 || k.size(0) != B || k.size(1) != H || k.size(3) != kHeadDim) {
    refuse_k_shape(q, k);
  }
  if (v.sizes() != k.sizes()) {
    refuse(c10::str("v must have k's shape ", k.sizes(), ", got ", v.sizes()));
  }
  if (k.size(2) < 1) refuse("kv_len must be at least 1: k and v hold no keys");
}

void check_types_and_devices(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor&>{"k", k}, {"v", v}}) {
    if (t.scalar_type() != q.scalar_type()) {
      refuse(c10::str(name, " must have q's element type ", q.scalar_type(), ", got ",
                      t.scalar_type()));
    }
  }
  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor&>{"k", k}, {"v", v}}) {
    if (t.device() != q.device()) {
      refuse(c10::str(name, " must be on q's device ", q.device(), ", got ", t.device()));
    }
  }
}

void check_layouts(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  if (!q.is_contiguous()) refuse(c10::str("q must be contiguous, got strides ", q.strides()));
  if (k.stride(3) != 1 || (stride_used(k, 2) && k.stride(2) != kHeadDim)) {
    refuse(c10::str("k rows must be 128 contiguous elements (stride 2 = 128, stride 3 = 1), got "
                    "strides ", k.strides()));
  }
  if (!same_used_strides(k, v)) {
    refuse(c10::str("v must have k's strides ", k.strides(), ", got ", v.strides()));
  }
  if (q.scalar_type() == at::kFloat) {
    // The binary32 kernel addresses k and v as dense [B][H][kv_len][128] and takes no strides.
    if (!k.is_contiguous()) {
      refuse(c10::str("k must be contiguous for Float attention, got strides ", k.strides()));
    }
    if (!v.is_contiguous()) {
      refuse(c10::str("v must be contiguous for Float attention, got strides ", v.strides()));
    }
  }
  if (q.size(0) > 1 && q.size(1) != kBatchedHeads) {
    refuse(c10::str("q must have 32 heads when B > 1 (the kernels' batch stride is 32 × 128), "
                    "got H = ", q.size(1)));
  }
}

void check_alignment(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  // Block transfers move 32-bit words. Binary32 data is always word aligned.
  if (q.scalar_type() != at::kHalf) return;
  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor&>{"q", q}, {"k", k},
                                {"v", v}}) {
    if (!word_aligned(t)) {
      refuse(c10::str(name, " data must be 4-byte aligned, got an odd storage offset ",
                      t.storage_offset()));
    }
  }
  for (int64_t d : {0, 1}) {
    if (stride_used(k, d) && k.stride(d) % 2 != 0) {
      refuse(c10::str("k stride ", d, " must be even for Half attention (rows start on 4-byte "
                      "boundaries), got ", k.stride(d)));
    }
  }
}

// The kernels form every offset into q, k, v and the output in 32 bits. The last row of each
// tensor has the largest offset, so it is the only one to test.
void check_offset_limits(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const uint64_t B = q.size(0);
  const uint64_t H = q.size(1);
  const uint64_t kv_len = k.size(2);
  if (B == 0 || H == 0) return;
  const uint64_t element = q.element_size();
  if (H * kHeadDim > uint64_t(INT32_MAX) ||
      ((B - 1) * 4096 + (H - 1) * kHeadDim) * element >= kOffsetLimit) {
    refuse(c10::str("q must have its last row within the kernels' 32-bit offsets, got [",
                    B, ", ", H, ", 1, 128]"));
  }
  uint64_t last_row_byte;
  if (q.scalar_type() == at::kHalf) {
    // A lazily negated k or v reaches the kernel as dense copies of both.
    const bool dense_copies = !is_plain(k) || !is_plain(v);
    const uint64_t batch_stride =
        dense_copies ? H * kv_len * kHeadDim : (stride_used(k, 0) ? k.stride(0) : 0);
    const uint64_t head_stride =
        dense_copies ? kv_len * kHeadDim : (stride_used(k, 1) ? k.stride(1) : 0);
    last_row_byte = 2 * ((B - 1) * batch_stride + (H - 1) * head_stride) + 256 * (kv_len - 1);
  } else {
    last_row_byte = (((B - 1) * kBatchedHeads + (H - 1)) * kv_len + kv_len - 1) * 512;
  }
  if (last_row_byte >= kOffsetLimit) {
    refuse(c10::str("k and v must have their last row within the kernels' 32-bit offsets, got "
                    "byte offset ", last_row_byte, " for shape ", k.sizes(), " and strides ",
                    k.strides()));
  }
}

}  // namespace

void check_sdp_ranks(const at::Tensor& q, const at::Tensor& k) {
  if (q.dim() < 4) refuse_q_shape(q);
  if (k.dim() < 3) refuse_k_shape(q, k);
}

void check_sdp_operands(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const at::ScalarType type = q.scalar_type();
  if (type != at::kHalf && type != at::kFloat) {
    refuse(c10::str("\"sdp_xpu_forward\" not implemented for '", c10::toString(type), "'"));
  }
  check_shapes(q, k, v);
  check_types_and_devices(q, k, v);
  check_layouts(q, k, v);
  check_alignment(q, k, v);
  check_offset_limits(q, k, v);
}
