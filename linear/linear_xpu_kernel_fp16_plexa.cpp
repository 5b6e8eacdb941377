// The linear operator: front end, launcher, device images and the in_features 4096 kernel.
#include "linear/linear_xpu_kernel_fp16_plexa.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include <cstdint>
#include <string>
#include <sycl/ext/plexa.hpp>
#include <sycl/sycl.hpp>
#include <type_traits>

#include "linear/gemm_dim11008_fp16_plexa.h"
#include "common/kernel_launch.h"
#include "common/plain_operand.h"

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;
using sycl::half;

constexpr const char* kSourceFile = "linear_xpu_kernel_fp16_plexa";
constexpr int64_t kMaxKernelRows = 8;
constexpr int64_t kPackedInFeatures = 4096;
constexpr int64_t kRowMajorInFeatures = 11008;
// Both kernels form their byte offsets into the weights as unsigned 32-bit values.
constexpr int64_t kMaxPackedBlocks = 32768;       // 32768 blocks of 131072 bytes = 4 GiB
constexpr int64_t kMaxRowMajorFeatures = 195083;  // largest N with 22016·N < 2^32

// ---------------------------------------------------------------------------------------------
// The in_features 4096 kernel.
//
// A work-group of 64 work-items computes 16 output features (one block of the packed weights) for
// a block of up to 128 rows. Work-item L owns input positions 64·L .. 64·L + 63: it keeps their
// 64 × 16 weights in registers for all rows. Rows pass in steps of 4; each step every work-item
// forms 4 × 16 partial sums, the group exchanges them through SLM, and work-items 0..3 each add
// up one row's 64 partials and store its 16 outputs.

constexpr plexa::cache_hints kWeightTileHints{plexa::cache_hint::uncached,
                                              plexa::cache_hint::uncached};
constexpr plexa::cache_hints kInputRowHints{plexa::cache_hint::cached, plexa::cache_hint::cached};
constexpr plexa::cache_hints kOutputRowHints{plexa::cache_hint::write_back,
                                             plexa::cache_hint::write_back};

// Loads the 64-position slices of the 4 rows rowIndex[0..3] that lie below `rows` into
// inputSlice elements 64·r ..; advances the byte offset by one input row per slice, loaded or not.
inline void load_row_slices(const unsigned char* input, uint32_t& inputByteOffset,
                            const simd<uint32_t, 4>& rowIndex, uint32_t rows,
                            simd<half, 512>& inputSlice) {
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    if (rowIndex[r] < rows) {
      inputSlice.select<64>(64 * r) =
          plexa::block_load<half, 64>(input + inputByteOffset, kInputRowHints);
    }
    inputByteOffset += 8192;
  }
}

// The multiply-accumulate of the first `Rows` rows r of a row step, for `Items` neighbouring
// work-items i at once: partialSums[i][16·r .. 16·r + 15] = partialSums[i][16·r ..] +
// weightTile[i][16·kk .. 16·kk + 15] × inputSlice[i][64·r + kk] for kk = 0..63 in increasing
// order, one binary16 multiply and one add each. Every row of every work-item keeps exactly this
// chain; the chains are independent, so they advance together and their adds overlap (a work-item
// run as a fiber has only its own rows' chains; a group run as loops interleaves work-items). The
// chains take their factors widened once per row step (the input values) and once per position
// (16 weights for all rows), where the CPU computes binary16 through binary32.
//
// Kept out of line on purpose: inlined into the kernel, the compiler splits the 2 KB weight tile
// into separate vector values and spills them to a second copy in the work-item's frame, so every
// work-item stores its tile twice and its frame grows by half; called, it reads the tile in place.
template <int Rows, int Items = 1>
__attribute__((noinline)) void multiply_accumulate(const simd<half, 1024>* weightTile,
                                                   const simd<half, 512>* inputSlice,
                                                   simd<half, 64>* partialSums) {
  plexa::half_sums16 rowSums[Items * Rows];
  plexa::half_scalars<64 * Rows> inputs[Items];
#pragma GCC unroll 4
  for (int i = 0; i < Items; ++i) {
    plexa::load_scalars(inputSlice[i], 0, inputs[i]);
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) rowSums[Rows * i + r] = plexa::load_sums(partialSums[i], 16 * r);
  }
#pragma GCC unroll 64
  for (int kk = 0; kk < 64; ++kk) {
#pragma GCC unroll 4
    for (int i = 0; i < Items; ++i) {
      const plexa::half_lanes16 weights = plexa::load_lanes(weightTile[i], 16 * kk);
#pragma GCC unroll 4
      for (int r = 0; r < Rows; ++r) {
        rowSums[Rows * i + r] =
            plexa::multiply_add(rowSums[Rows * i + r], weights, inputs[i][64 * r + kk]);
      }
    }
    plexa::keep_in_step(rowSums);
  }
#pragma GCC unroll 4
  for (int i = 0; i < Items; ++i) {
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) plexa::store_sums(partialSums[i], 16 * r, rowSums[Rows * i + r]);
  }
}

// Adds up one half (32 work-items) of a row's exchange region at `regionByte`: elements 0..15
// become the chain over the even work-items, 16..31 over the odd ones; returns their sum.
inline simd<half, 16> sum_exchange_half(uint32_t regionByte, simd<half, 512>& inputSlice) {
#pragma GCC unroll 4
  for (uint32_t t = 0; t < 4; ++t) {
    inputSlice.select<128>(128 * t) = plexa::slm_block_load<half, 128, 256>(regionByte + 256 * t);
  }
#pragma GCC unroll 15
  for (int q = 1; q < 16; ++q) {
    inputSlice.select<32>(0) = inputSlice.select<32>(0) + inputSlice.select<32>(32 * q);
  }
  return inputSlice.select<16>(0) + inputSlice.select<16>(16);
}

// Weight tile of work-item L: element 16·kk + j = weight [g0][64·L + kk][j].
inline void load_weight_tile(const unsigned char* weight, uint32_t g0, uint32_t L,
                             simd<half, 1024>& weightTile) {
  const unsigned char* weightBase = weight + static_cast<uint32_t>(131072 * g0 + 2048 * L);
#pragma GCC unroll 8
  for (uint32_t i = 0; i < 8; ++i) {
    weightTile.select<128>(128 * i) =
        plexa::block_load<half, 128>(weightBase + 256 * i, kWeightTileHints);
  }
}

// The exchange writes of work-item L: its partial sums of row r of the step at SLM byte
// 2048·r + 32·L.
inline void exchange_partial_sums(uint32_t L, const simd<half, 64>& partialSums) {
#pragma GCC unroll 4
  for (uint32_t r = 0; r < 4; ++r) {
    plexa::slm_block_store<half, 16, 32>(2048 * r + 32 * L, partialSums.select<16>(16 * r));
  }
}

// One row step of work-item L up to the barrier: the multiply-accumulate over its 64 positions for
// the rows below M, then its exchange writes (row r at SLM byte 2048·r + 32·L). Rows at or beyond
// M are skipped: their sums are never collected, so only the time spent on them would differ. The
// rows below M are a prefix of the step's 4 rows.
inline void accumulate_and_exchange(const simd<half, 1024>& weightTile,
                                    const simd<half, 512>& inputSlice,
                                    const simd<uint32_t, 4>& rowIndex, uint32_t rows, uint32_t L,
                                    simd<half, 64>& partialSums) {
  partialSums = simd<half, 64>(half(0.0f));
  const uint32_t rowsLeft = rowIndex[0] < rows ? rows - rowIndex[0] : 0;
  switch (rowsLeft) {
    case 0:
      break;
    case 1:
      multiply_accumulate<1>(&weightTile, &inputSlice, &partialSums);
      break;
    case 2:
      multiply_accumulate<2>(&weightTile, &inputSlice, &partialSums);
      break;
    case 3:
      multiply_accumulate<3>(&weightTile, &inputSlice, &partialSums);
      break;
    default:
      multiply_accumulate<4>(&weightTile, &inputSlice, &partialSums);
      break;
  }
  exchange_partial_sums(L, partialSums);
}

// Collect: work-item L < 4 adds up row L of the step, work-items 0..31 then 32..63, and stores its
// 16 outputs at outputElementIndex.
inline void collect_row(uint32_t L, unsigned char* output, uint32_t outputElementIndex,
                        simd<half, 512>& inputSlice, simd<half, 64>& partialSums) {
  partialSums.select<16>(0) = sum_exchange_half(2048 * L, inputSlice);
  const simd<half, 16> second = sum_exchange_half(2048 * L + 1024, inputSlice);
  partialSums.select<16>(0) = partialSums.select<16>(0) + second;
  plexa::block_store<half, 16>(output + 2 * outputElementIndex, partialSums.select<16>(0),
                               kOutputRowHints);
}

// The row step of work-items L0 .. L0 + Items - 1 of a group run as loops, up to the barrier:
// what accumulate_and_exchange does for each of them, with their multiply-accumulates
// interleaved. Rows: the rows below M in the step (as accumulate_and_exchange's rowsLeft).
template <int Rows, int Items>
inline void accumulate_and_exchange_items(const simd<half, 1024>* weightTile,
                                          const unsigned char* input, uint32_t firstRowByte,
                                          const simd<uint32_t, 4>& rowIndex, uint32_t rows,
                                          uint32_t L0) {
  simd<half, 512> inputSlice[Items];
  simd<half, 64> partialSums[Items];
#pragma GCC unroll 4
  for (int i = 0; i < Items; ++i) {
    uint32_t inputByteOffset = firstRowByte + 128 * (L0 + i);
    load_row_slices(input, inputByteOffset, rowIndex, rows, inputSlice[i]);
    partialSums[i] = simd<half, 64>(half(0.0f));
  }
  if constexpr (Rows > 0) {
    multiply_accumulate<Rows, Items>(weightTile + L0, inputSlice, partialSums);
  }
#pragma GCC unroll 4
  for (int i = 0; i < Items; ++i) exchange_partial_sums(L0 + i, partialSums[i]);
}

// The multiply-accumulate phase of row step s of a group run as loops: every work-item in turn,
// Items at a time, each loading its weight tile first in the first step.
template <int Rows, int Items>
void accumulate_phase(const unsigned char* weight, const unsigned char* input, uint32_t g0,
                      uint32_t firstRowByte, bool firstStep, const simd<uint32_t, 4>& rowIndex,
                      uint32_t rows, simd<half, 1024>* weightTile) {
  for (uint32_t L0 = 0; L0 < 64; L0 += Items) {
    if (firstStep) {
#pragma GCC unroll 4
      for (int i = 0; i < Items; ++i) load_weight_tile(weight, g0, L0 + i, weightTile[L0 + i]);
    }
    accumulate_and_exchange_items<Rows, Items>(weightTile, input, firstRowByte, rowIndex, rows,
                                               L0);
  }
}

// The whole work-group of the kernel below, run from its first work-item as loops over the 64
// work-items: each stretch between two barriers is one loop, and the weight tiles that the
// work-items keep across row steps live in work-item storage. Every work-item performs the same
// operations in the same order as it does as a fiber, so the results are the same bits; the
// loops let the CPU overlap one work-item's weight loads with the previous one's chains, and
// with fewer than 3 rows in a step, interleave the chains of 4 or 2 work-items.
void gemm_dim4096_group_as_loops(const unsigned char* weight, const unsigned char* input,
                                 unsigned char* output, uint32_t rows, uint32_t g0, uint32_t g1,
                                 uint32_t G0, uint32_t G1) {
  const uint32_t h = 128 * g1;
  const uint32_t S = 16 * G0;
  const uint32_t stepCount = (g1 == G1 - 1) ? (rows - h + 3) >> 2 : 32;
  const simd<uint32_t, 4> baseOffsetInc4 = {0, 1, 2, 3};
  simd<uint32_t, 4> rowIndex = simd<uint32_t, 4>(h) + baseOffsetInc4;
  simd<half, 1024>* weightTile = plexa::work_item_storage<simd<half, 1024>>(64);

  for (uint32_t s = 0; s < stepCount; ++s) {
    const uint32_t firstRowByte = 8192 * (h + 4 * s);
    const bool firstStep = s == 0;
    const uint32_t rowsLeft = rowIndex[0] < rows ? rows - rowIndex[0] : 0;
    switch (rowsLeft) {
      case 0:
        accumulate_phase<0, 1>(weight, input, g0, firstRowByte, firstStep, rowIndex, rows,
                               weightTile);
        break;
      case 1:
        accumulate_phase<1, 4>(weight, input, g0, firstRowByte, firstStep, rowIndex, rows,
                               weightTile);
        break;
      case 2:
        accumulate_phase<2, 2>(weight, input, g0, firstRowByte, firstStep, rowIndex, rows,
                               weightTile);
        break;
      case 3:
        accumulate_phase<3, 1>(weight, input, g0, firstRowByte, firstStep, rowIndex, rows,
                               weightTile);
        break;
      default:
        accumulate_phase<4, 1>(weight, input, g0, firstRowByte, firstStep, rowIndex, rows,
                               weightTile);
        break;
    }
    // The barrier.
    for (uint32_t L = 0; L < 4; ++L) {
      if (rowIndex[L] < rows) {
        simd<half, 512> inputSlice;
        simd<half, 64> partialSums;
        collect_row(L, output, 16 * g0 + h * S + L * S + 4 * S * s, inputSlice, partialSums);
      }
    }
    rowIndex += simd<uint32_t, 4>(4u);
  }
}

}  // namespace

/// Body of the in_features 4096 kernel, called once per work-item. output[m][n] = sum over k of
/// weight(n, k) × input[m][k] for m < rowCount, every product and sum in binary16.
///
/// Launch: global {64·G0, G1}, work-group {64, 1}, G0 = N / 16 output blocks and G1 = ceil(M / 128)
/// row blocks; 16384 bytes of shared local memory. weight is packed [N/16][4096][16], input
/// [M][4096], output [M][N], all binary16 at 4-byte-aligned addresses; N at most 524288. Reads no
/// input row at or beyond rowCount and writes nothing but output rows below it. Checks nothing:
/// the caller keeps these limits.
void gemmCommonDim4096Fp16V0(unsigned char* weight, unsigned char* input, unsigned char* output,
                             int rowCount, sycl::nd_item<2>& item) {
  // Set-up.
  const uint32_t g0 = static_cast<uint32_t>(item.get_group(0));
  const uint32_t g1 = static_cast<uint32_t>(item.get_group(1));
  const uint32_t G0 = static_cast<uint32_t>(item.get_group_range(0));
  const uint32_t G1 = static_cast<uint32_t>(item.get_group_range(1));
  const uint32_t L = static_cast<uint32_t>(item.get_local_linear_id());
  const uint32_t rows = static_cast<uint32_t>(rowCount);
  const uint32_t h = 128 * g1;
  const uint32_t S = 16 * G0;
  const uint32_t stepCount = (g1 == G1 - 1) ? (rows - h + 3) >> 2 : 32;
  const simd<uint32_t, 4> baseOffsetInc4 = {0, 1, 2, 3};
  simd<uint32_t, 4> rowIndex = simd<uint32_t, 4>(h) + baseOffsetInc4;
  uint32_t outputElementIndex = 16 * g0 + h * S + L * S;
  plexa::slm_init(16384);
  if (plexa::run_work_group_as_loops()) {
    gemm_dim4096_group_as_loops(weight, input, output, rows, g0, g1, G0, G1);
    return;
  }

  // Weight tile.
  simd<half, 1024> weightTile;
  load_weight_tile(weight, g0, L, weightTile);

  // First rows.
  simd<half, 512> inputSlice;
  uint32_t inputByteOffset = 8192 * h + 128 * L;
  load_row_slices(input, inputByteOffset, rowIndex, rows, inputSlice);

  simd<half, 64> partialSums;
  for (uint32_t s = 0; s < stepCount; ++s) {
    // Multiply-accumulate over this work-item's 64 positions, then the exchange.
    accumulate_and_exchange(weightTile, inputSlice, rowIndex, rows, L, partialSums);
    plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
    plexa::barrier();

    if (L < 4 && rowIndex[L] < rows) {
      collect_row(L, output, outputElementIndex, inputSlice, partialSums);
      outputElementIndex += 4 * S;
    }

    rowIndex += simd<uint32_t, 4>(4u);
    // The collectors have read the exchange area before anyone stores the next step's partials.
    plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
    plexa::barrier();

    if (s != stepCount - 1) {
      load_row_slices(input, inputByteOffset, rowIndex, rows, inputSlice);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The launcher.

namespace {

// The launch range of the kernel for in_features K (4096 or 11008). Group counts are computed in
// unsigned 64 bits and kept as signed 32-bit values, global sizes multiplied in 32 bits: the front
// end's limits keep them far below 2^31.
sycl::nd_range<2> linear_launch_range(unsigned long long M, unsigned long long K,
                                      unsigned long long N) {
  if (K == kPackedInFeatures) {
    const int32_t groups0 = static_cast<int32_t>((N + 15) >> 4);
    const int32_t groups1 = static_cast<int32_t>((M + 127) >> 7);
    const int64_t global0 = static_cast<int32_t>(static_cast<uint32_t>(groups0) * 64u);
    const int64_t global1 = groups1;
    return sycl::nd_range<2>(sycl::range<2>(global0, global1), sycl::range<2>(64, 1));
  }
  const int32_t groups0 = static_cast<int32_t>((N + 3) >> 2);
  const int64_t global0 = static_cast<int32_t>(static_cast<uint32_t>(groups0) * 11u);
  return sycl::nd_range<2>(sycl::range<2>(global0, 4), sycl::range<2>(11, 4));
}

}  // namespace

/// Submits the binary16 kernel for in_features K (4096 or 11008) over M rows and N output
/// features to the queue of the current stream of `device`, records its event as "nexor_kernel"
/// and returns without waiting. The kernels read and write binary16 whatever T is. The pointers
/// must stay valid until the queue has run the kernel. For other K it submits nothing.
///
/// The kernels are named by the mangled types of the two kernel lambdas below, which the device
/// images list: keep exactly these two command-group lambdas, in this order, each holding one
/// kernel lambda, and no lambda before them.
template <typename T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weights, T* output, unsigned long long M,
                             unsigned long long K, unsigned long long N, c10::Device device) {
  const sycl::nd_range<2> range = linear_launch_range(M, K, N);
  sycl::queue& queue = current_queue(device);
  if (K == kPackedInFeatures) {
    submit_and_record(
        queue,
        [&](sycl::handler& cgh) {
          cgh.parallel_for(range, [=](sycl::nd_item<2> item) {  // explicit-SIMD kernel
            gemmCommonDim4096Fp16V0(reinterpret_cast<unsigned char*>(const_cast<T*>(weights)),
                                    reinterpret_cast<unsigned char*>(const_cast<T*>(input)),
                                    reinterpret_cast<unsigned char*>(output), static_cast<int>(M),
                                    item);
          });
        },
        sycl::detail::code_location(kSourceFile, "qlinear_xpu_kernel_fp16", 423, 25));
  } else if (K == kRowMajorInFeatures) {
    submit_and_record(
        queue,
        [&](sycl::handler& cgh) {
          cgh.parallel_for(range, [=](sycl::nd_item<2> item) {  // explicit-SIMD kernel
            gemmCommonDim11008Fp16NoReshape(
                reinterpret_cast<unsigned char*>(const_cast<T*>(weights)),
                reinterpret_cast<unsigned char*>(const_cast<T*>(input)),
                reinterpret_cast<unsigned char*>(output), static_cast<int>(M), item);
          });
        },
        sycl::detail::code_location(kSourceFile, "qlinear_xpu_kernel_fp16", 434, 25));
  }
}

// ---------------------------------------------------------------------------------------------
// Device images: the six kernel instances, registered while the module is loaded.

namespace {

constexpr uint32_t kSlmDim4096 = 16384;
constexpr uint32_t kSlmDim11008 = 384;

plexa::device_image fp16_image() {
  plexa::device_image image;
  image.required_aspects = {sycl::aspect::fp16};
  image.kernels = {
      {"_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_V17handlerEE_"
       "clES9_EUlNS7_7nd_itemILi2EEEE_",
       kSlmDim4096},
      {"_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_V17handlerEE0_"
       "clES9_EUlNS7_7nd_itemILi2EEEE_",
       kSlmDim11008},
      {"_ZTSZZ23qlinear_xpu_kernel_fp16IN3c104HalfEEvPKT_S4_PS2_yyyNS0_6DeviceEENKUlRN4sycl3_"
       "V17handlerEE_clESA_EUlNS8_7nd_itemILi2EEEE_",
       kSlmDim4096},
      {"_ZTSZZ23qlinear_xpu_kernel_fp16IN3c104HalfEEvPKT_S4_PS2_yyyNS0_6DeviceEENKUlRN4sycl3_"
       "V17handlerEE0_clESA_EUlNS8_7nd_itemILi2EEEE_",
       kSlmDim11008},
  };
  return image;
}

plexa::device_image fp64_image() {
  plexa::device_image image;
  image.required_aspects = {sycl::aspect::fp16, sycl::aspect::fp64};
  image.kernels = {
      {"_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_V17handlerEE_"
       "clES9_EUlNS7_7nd_itemILi2EEEE_",
       kSlmDim4096},
      {"_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_V17handlerEE0_"
       "clES9_EUlNS7_7nd_itemILi2EEEE_",
       kSlmDim11008},
  };
  return image;
}

const plexa::image_registration linear_images({fp16_image(), fp64_image()});

// ---------------------------------------------------------------------------------------------
// The front end.

// Raises the c10::Error of a refused argument, located at the caller.
[[noreturn]] void refuse(const std::string& message, const char* function = __builtin_FUNCTION(),
                         uint32_t line = __builtin_LINE()) {
  c10::detail::torchCheckFail(function, kSourceFile, line, message);
}

[[noreturn]] void refuse_input_rank(const at::Tensor& input,
                                    const char* function = __builtin_FUNCTION(),
                                    uint32_t line = __builtin_LINE()) {
  refuse(c10::str("input must be two-dimensional [M, K], got ", input.sizes()), function, line);
}

// What the kernels need beyond the entry function's checks; each would otherwise read or write
// out of bounds or compute garbage. Runs before anything is allocated.
void check_kernel_operands(const at::Tensor& input, const at::Tensor& weights, int64_t K) {
  if (K == kPackedInFeatures) {
    if (weights.dim() != 3 || weights.size(1) != 4096 || weights.size(2) != 16) {
      refuse(c10::str("weights must be packed as [N/16, 4096, 16] for in_features 4096, got ",
                      weights.sizes()));
    }
    if (weights.size(0) > kMaxPackedBlocks) {
      refuse(c10::str("weights has ", weights.size(0) * 16,
                      " output features; in_features 4096 serves at most ", kMaxPackedBlocks * 16));
    }
  } else {
    if (weights.dim() != 2 || weights.size(1) != 11008) {
      refuse(c10::str("weights must be [N, 11008] for in_features 11008, got ", weights.sizes()));
    }
    if (weights.size(0) % 4 != 0) {
      refuse(
          c10::str("weights must have a multiple of 4 output features for in_features 11008, got ",
                   weights.size(0)));
    }
    if (weights.size(0) > kMaxRowMajorFeatures) {
      refuse(c10::str("weights has ", weights.size(0),
                      " output features; in_features 11008 serves at most ", kMaxRowMajorFeatures));
    }
  }
  if (input.device() != weights.device()) {
    refuse(c10::str("input and weights must be on the same XPU device, got ", input.device(),
                    " and ", weights.device()));
  }
  // Block transfers move 32-bit words. Float and double data reach the kernels as fresh binary16
  // copies, which are aligned; binary16 data is used in place.
  if (input.scalar_type() == at::kHalf) {
    if (reinterpret_cast<uintptr_t>(input.data_ptr()) % 4 != 0) {
      refuse("input data must be 4-byte aligned (it starts at an odd element of its storage)");
    }
    if (reinterpret_cast<uintptr_t>(weights.data_ptr()) % 4 != 0) {
      refuse("weights data must be 4-byte aligned (it starts at an odd element of its storage)");
    }
  }
}

// Runs the launcher for T on the tensors' data. The kernels compute in binary16: Half data is
// used in place; float and double data are copied to binary16, and the binary16 result is
// converted into `output`. The copies and the conversion are work of the device's current
// stream, ordered around the kernel, so the call returns before any of them has run.
template <typename T>
void launch_linear(const at::Tensor& input_operand, const at::Tensor& weights_operand,
                   at::Tensor& output, int64_t M, int64_t K, int32_t N) {
  const at::Tensor input = plain_operand(input_operand);
  const at::Tensor weights = plain_operand(weights_operand);
  const c10::Device device = weights.device();
  const T* input_data = input.data_ptr<T>();
  const T* weights_data = weights.data_ptr<T>();
  T* output_data = output.data_ptr<T>();
  if constexpr (std::is_same_v<T, c10::Half>) {
    qlinear_xpu_kernel_fp16<T>(input_data, weights_data, output_data, M, K, N, device);
  } else {
    const at::Tensor input16 = input.to(at::kHalf);
    const at::Tensor weights16 = weights.to(at::kHalf);
    at::Tensor output16 = at::empty({M, N}, output.options().dtype(at::kHalf));
    qlinear_xpu_kernel_fp16<T>(static_cast<const T*>(input16.data_ptr()),
                               static_cast<const T*>(weights16.data_ptr()),
                               static_cast<T*>(output16.data_ptr()), M, K, N, device);
    output.copy_(output16);
  }
}

}  // namespace

// Allocates the output and launches the kernel of the input's element type. The operands have
// passed check_kernel_operands.
at::Tensor qlinear_forward_xpu(at::Tensor input, at::Tensor weights, int64_t M, int64_t K,
                               int32_t N) {
  at::Tensor output =
      at::empty({M, N}, at::TensorOptions().device(weights.device()).dtype(input.dtype()));
  const at::ScalarType type = input.scalar_type();
  switch (type) {
    case at::kHalf:
      launch_linear<c10::Half>(input, weights, output, M, K, N);
      break;
    case at::kFloat:
      launch_linear<float>(input, weights, output, M, K, N);
      break;
    case at::kDouble:
      launch_linear<double>(input, weights, output, M, K, N);
      break;
    default:
      c10::detail::torchCheckFail(
          "operator()", kSourceFile, 459,
          c10::str("\"qlinear_forward_xpu\" not implemented for '", c10::toString(type), "'"));
  }
  return output;
}

at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weights) {
  // M and K are sizes 0 and 1; an input without them cannot be read at all.
  if (input.dim() < 2) refuse_input_rank(input);
  const int64_t M = input.size(0);
  const int64_t K = input.size(1);
  // Kernels exist for up to 8 rows of two in_features. The framework's linear serves every
  // other call with the operands as they are, its own shape rules and errors included.
  if (M > kMaxKernelRows || (K != kPackedInFeatures && K != kRowMajorInFeatures)) {
    return at::linear(input, weights);
  }
  // The kernels read the input as [M, K]: further dimensions would be dropped unread.
  if (input.dim() != 2) refuse_input_rank(input);
  check_kernel_operands(input, weights, K);
  const int32_t N = static_cast<int32_t>(
      K == kPackedInFeatures ? weights.size(0) * weights.size(2) : weights.size(0));
  return qlinear_forward_xpu(input, weights, M, K, N);
}
