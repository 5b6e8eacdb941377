// The single-pass binary16 attention kernel: every key of a head staged in SLM at once.
//
// SLM, with P = kv_len rounded up to a multiple of 8 (260·P bytes of the 33280 declared):
//   value chunk c (c = 0..7) at 32·P·c: row r at 32·P·c + 32·r holds dimensions 16c..16c+15 of
//                                       value row r (zeros for pad rows kv_len..P-1);
//   weight slots at 256·P:              slot r at 256·P + 4·r holds the binary32 weight of row r
//                                       (0.0 for pad rows).
#include <cstdint>

#include <sycl/ext/plexa.hpp>

#include "attention/sdp_attention_kernels.h"
#include "attention/sdp_fold.h"
#include "attention/sdp_kernel_memory.h"
#include "attention/sdp_shifted_softmax.h"

using namespace sdp_kernel;
using plexa::simd;
using sycl::half;

void sdp_fp16_single_pass_kernel(unsigned char* q, sycl::half* k, unsigned char* v,
                                 sycl::half* output, uint64_t kv_len, uint64_t kv_batch_stride,
                                 uint64_t kv_head_stride, const sycl::nd_item<2>& item) {
  plexa::slm_init(kSinglePassSlmBytes);

  // Phase 1, every work-item ℓ: score, weight and staging of key ℓ.
  // 1. Indices and derived sizes.
  const uint32_t h = static_cast<uint32_t>(item.get_group(0));
  const uint32_t b = static_cast<uint32_t>(item.get_group(1));
  const uint32_t l = static_cast<uint32_t>(item.get_local_linear_id());
  const uint32_t keyCount = static_cast<uint32_t>(kv_len);
  const uint32_t P = (keyCount + 7) & 0x7FF8u;
  const uint32_t padCount = P - keyCount;
  const uint32_t blockCount = P >> 3;

  // 2. Query row, key row ℓ and value row ℓ.
  const uint32_t queryByte = 2 * (b * 4096 + h * 128);
  const uint32_t rowByte = 2 * (b * static_cast<uint32_t>(kv_batch_stride) +
                                h * static_cast<uint32_t>(kv_head_stride)) +
                           256 * l;
  const simd<half, 128> queryRow = plexa::block_load<half, 128>(q + queryByte, kRowLoad);
  const simd<half, 128> keyRow =
      plexa::block_load<half, 128>(reinterpret_cast<unsigned char*>(k) + rowByte, kRowLoad);
  const simd<half, 128> valueRow = plexa::block_load<half, 128>(v + rowByte, kRowLoad);

  // 3. The score in binary16: 16 lanes over 8 slices, then folded by halves.
  simd<half, 16> dot(half(0.0f));
  for (int i = 0; i < 8; ++i) {
    dot = dot + queryRow.select<16>(16 * i) * keyRow.select<16>(16 * i);
  }
  const half score = fold_by_halves(dot);

  // 4. The weight in binary32.
  const simd<float, 1> weight = plexa::exp2(simd<float, 1>(float(score) * kScoreScale));

  // 5. Weight slot ℓ.
  plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(256 * P + 4 * l), weight);

  // 6. Row ℓ of every value chunk.
  for (uint32_t c = 0; c < 8; ++c) {
    plexa::slm_block_store<half, 16, 32>(32 * P * c + 32 * l, valueRow.select<16>(16 * c));
  }

  // 7. Pad row kv_len + ℓ, for the first P - kv_len work-items.
  if (static_cast<int32_t>(l) < static_cast<int32_t>(padCount)) {
    const uint32_t r = keyCount + l;
    for (uint32_t c = 0; c < 8; ++c) {
      plexa::slm_block_store<half, 16, 32>(32 * P * c + 32 * r, simd<half, 16>(half(0.0f)));
    }
    plexa::slm_scatter<float, 1>(simd<uint32_t, 1>(256 * P + 4 * r), simd<float, 1>(0.0f));
  }

  // Phase 2: the only barrier.
  group_barrier();

  // Phase 3, work-items 0..7: work-item c sums value chunk c over all staged rows.
  if (l >= 8) return;
  const uint32_t c = l;

  // 1. Weighted sum and weight sum.
  simd<float, 16> weightedSum(0.0f);
  simd<float, 8> weightSum(0.0f);

  // 2. Blocks of 8 staged rows, in row order.
  for (uint32_t j = 0; j < blockCount; ++j) {
    const simd<half, 128> rows = plexa::slm_block_load<half, 128, 256>(32 * P * c + 256 * j);
    const simd<float, 8> w = plexa::slm_block_load<float, 8, 32>(256 * P + 32 * j);
    for (int r = 0; r < 8; ++r) {
      weightedSum = weightedSum + w[r] * simd<float, 16>(rows.select<16>(16 * r));
    }
    weightSum = weightSum + w;
  }

  // 3. The total weight, folded by halves.
  weightSum.select<4>(0) = weightSum.select<4>(0) + weightSum.select<4>(4);
  weightSum.select<2>(0) = weightSum.select<2>(0) + weightSum.select<2>(2);
  const float total = weightSum[0] + weightSum[1];

  // 4. Normalised and rounded to binary16. A total or weighted sum out of binary32's normal
  //    range: recomputed from the rows in global memory with the largest score subtracted.
  simd<float, 16> normalised;
  if (weights_in_normal_range(total, weightedSum)) [[likely]] {
    const float inverse = 1.0f / total;
    normalised = weightedSum * inverse;
  } else {
    normalised = fp16_shifted_weighted_mean(keyCount, queryRow, k, v, rowByte - 256 * l, c);
  }
  const simd<half, 16> result(normalised);

  // 5. Dimensions 16c..16c+15 of the output row of (b, h).
  const uint32_t outputIndex = b * 4096 + h * 128 + 16 * c;
  plexa::block_store<half, 16>(output + outputIndex, result, kOutputStore);
}
