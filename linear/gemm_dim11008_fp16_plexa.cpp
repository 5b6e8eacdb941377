// The binary16 linear kernel for in_features 11008.
//
// A work-group computes 4 output features (local id 1 picks the feature) for every row. Its 11
// work-items along local id 0 split each dot product: work-item w owns the reduction blocks
// w, w + 11, ..., of 128 positions each (8 blocks for w < 9, 7 for w = 9, 10; 86 blocks in all).
// Each keeps its weights in registers for all rows, folds its 16 lanes into one partial sum per
// row and writes the partials into a 384-byte exchange area; work-item (0, 0) adds them up.
#include "linear/gemm_dim11008_fp16_plexa.h"

#include <cstdint>
#include <sycl/ext/plexa.hpp>

namespace {

namespace plexa = sycl::ext::plexa;
using plexa::simd;
using sycl::half;

constexpr uint32_t kRowBytes = 22016;      // 11008 binary16
constexpr uint32_t kRowStepBytes = 88064;  // the 4 input rows of one row step
constexpr uint32_t kBlockStride = 2816;    // 11 blocks of 256 bytes between a work-item's blocks
constexpr uint32_t kSlotBytes = 96;        // one feature slot: 12 entries of 4 binary16
constexpr uint32_t kPadEntry = 88;         // entry 11 of a slot, always zero

constexpr plexa::cache_hints kWeightHints{plexa::cache_hint::cached, plexa::cache_hint::uncached};
constexpr plexa::cache_hints kInputHints{plexa::cache_hint::cached, plexa::cache_hint::cached};
constexpr plexa::cache_hints kOutputHints{plexa::cache_hint::write_back,
                                          plexa::cache_hint::write_back};

// Two binary16 values as one 32-bit word, `low` in the low 16 bits (memory order).
inline uint32_t pack_pair(half low, half high) {
  return uint32_t(low.bits()) | (uint32_t(high.bits()) << 16);
}

// The sum of one row's 16 lanes: (((a0+a8) + (a4+a12)) + ((a2+a10) + (a6+a14))) +
// (((a1+a9) + (a5+a13)) + ((a3+a11) + (a7+a15))).
inline half fold_lanes(simd<half, 16> lanes) {
  simd<half, 8> eight = lanes.select<8>(0) + lanes.select<8>(8);
  simd<half, 4> four = eight.select<4>(0) + eight.select<4>(4);
  simd<half, 2> two = four.select<2>(0) + four.select<2>(2);
  return two[0] + two[1];
}

// Reduction blocks i = 0 .. blockCount - 1 of the first `Rows` rows t of a row step: block i of
// row t is loaded into inputSlice[128·t ..] from input + stepOffset + 2816·i + 22016·t, then
// partialSums[16·t .. 16·t + 15] += weightTile[128·i + 16·s ..] × inputSlice[128·t + 16·s ..]
// for s = 0..7, one binary16 multiply and one add each. Every row keeps exactly this chain; the
// rows' chains are independent, so they advance together and their adds overlap.
template <int Rows>
inline void accumulate_rows(const simd<half, 1024>& weightTile, const unsigned char* input,
                            uint32_t stepOffset, uint32_t blockCount, simd<half, 512>& inputSlice,
                            simd<half, 64>& partialSums) {
  plexa::half_sums16 rowLanes[Rows];
#pragma GCC unroll 4
  for (int t = 0; t < Rows; ++t) rowLanes[t] = plexa::load_sums(partialSums, 16 * t);
  for (uint32_t i = 0; i < blockCount; ++i) {
    const uint32_t inputOffset = stepOffset + kBlockStride * i;
#pragma GCC unroll 4
    for (int t = 0; t < Rows; ++t) {
      inputSlice.select<128>(128 * t) =
          plexa::block_load<half, 128>(input + inputOffset + kRowBytes * t, kInputHints);
    }
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
      const plexa::half_lanes16 weights = plexa::load_lanes(weightTile, 128 * i + 16 * s);
#pragma GCC unroll 4
      for (int t = 0; t < Rows; ++t) {
        rowLanes[t] = plexa::multiply_add(rowLanes[t], weights,
                                          plexa::load_lanes(inputSlice, 128 * t + 16 * s));
      }
      plexa::keep_in_step(rowLanes);
    }
  }
#pragma GCC unroll 4
  for (int t = 0; t < Rows; ++t) plexa::store_sums(partialSums, 16 * t, rowLanes[t]);
}

// Weight preload of work-item (w, v): block i into elements 128·i ... (the eighth only for
// w < 9, zeros otherwise).
inline void load_weight_blocks(const unsigned char* weights, uint32_t weightOffset,
                               bool hasEighthBlock, simd<half, 1024>& weightTile) {
#pragma GCC unroll 7
  for (uint32_t i = 0; i < 7; ++i) {
    weightTile.select<128>(128 * i) =
        plexa::block_load<half, 128>(weights + weightOffset + kBlockStride * i, kWeightHints);
  }
  if (hasEighthBlock) {
    weightTile.select<128>(896) =
        plexa::block_load<half, 128>(weights + weightOffset + kBlockStride * 7, kWeightHints);
  } else {
    weightTile.select<128>(896) = simd<half, 128>(half(0.0f));
  }
}

// The end of a row step for work-item (w, v): the fold of every row of its partial sums (an
// invalid row folds its zeros) and its exchange writes (rows 0 and 1 in word 0, rows 2 and 3 in
// word 1 of its entry).
inline void fold_and_exchange(uint32_t w, uint32_t v, const simd<half, 64>& partialSums) {
  const simd<uint32_t, 4> baseOffsetInc2 = {0, 1, 0, 0};
  const simd<uint32_t, 1> entryWord0 = (baseOffsetInc2[0] + 2 * w) * 4 + kSlotBytes * v;
  const simd<uint32_t, 1> entryWord1 = (baseOffsetInc2[1] + 2 * w) * 4 + kSlotBytes * v;
  const simd<uint32_t, 1> padWord0 = baseOffsetInc2[0] * 4 + kPadEntry + kSlotBytes * v;
  const simd<uint32_t, 1> padWord1 = baseOffsetInc2[1] * 4 + kPadEntry + kSlotBytes * v;

  // Fold.
  half partial[4];
#pragma GCC unroll 4
  for (int t = 0; t < 4; ++t) partial[t] = fold_lanes(partialSums.select<16>(16 * t));

  // Exchange writes.
  plexa::slm_scatter<uint32_t, 1>(entryWord0, simd<uint32_t, 1>(pack_pair(partial[0], partial[1])));
  plexa::slm_scatter<uint32_t, 1>(entryWord1, simd<uint32_t, 1>(pack_pair(partial[2], partial[3])));
  if (w == 0) {
    plexa::slm_scatter<uint32_t, 1>(padWord0, simd<uint32_t, 1>(0u));
    plexa::slm_scatter<uint32_t, 1>(padWord1, simd<uint32_t, 1>(0u));
  }
}

// How many reduction blocks work-item w owns, and where its first one lies in row step c.
inline uint32_t block_count_of(uint32_t w) { return w < 9 ? 8 : 7; }
inline uint32_t step_offset_of(uint32_t c, uint32_t w) { return kRowStepBytes * c + 256 * w; }

// Row step c of work-item (w, v) up to the barrier: its reduction blocks for the rows below the
// row count (a prefix of the step's 4 rows), then the fold and the exchange writes.
inline void accumulate_and_exchange(const simd<half, 1024>& weightTile, const unsigned char* input,
                                    uint32_t c, uint32_t w, uint32_t v, uint32_t rowCount,
                                    const simd<uint32_t, 4>& rowIndex, simd<half, 512>& inputSlice,
                                    simd<half, 64>& partialSums) {
  partialSums = simd<half, 64>(half(0.0f));

  // Input loads and multiply-accumulate.
  const uint32_t blockCount = block_count_of(w);
  const uint32_t stepOffset = step_offset_of(c, w);
  const uint32_t rowsLeft = rowIndex[0] < rowCount ? rowCount - rowIndex[0] : 0;
  switch (rowsLeft) {
    case 0:
      break;
    case 1:
      accumulate_rows<1>(weightTile, input, stepOffset, blockCount, inputSlice, partialSums);
      break;
    case 2:
      accumulate_rows<2>(weightTile, input, stepOffset, blockCount, inputSlice, partialSums);
      break;
    case 3:
      accumulate_rows<3>(weightTile, input, stepOffset, blockCount, inputSlice, partialSums);
      break;
    default:
      accumulate_rows<4>(weightTile, input, stepOffset, blockCount, inputSlice, partialSums);
      break;
  }

  fold_and_exchange(w, v, partialSums);
}

// Row step c up to the barrier, with one row left, for the Items work-items (w0 .. w0 + Items - 1, v)
// of a group run as loops, which own equally many reduction blocks: what accumulate_and_exchange
// does for each of them, with their chains interleaved. One row is one chain per work-item, too
// few for the CPU to overlap; each chain keeps its own order.
template <int Items>
inline void accumulate_and_exchange_one_row(const simd<half, 1024>* weightTile,
                                            const unsigned char* input, uint32_t c, uint32_t w0,
                                            uint32_t v) {
  const uint32_t blockCount = block_count_of(w0);
  plexa::half_sums16 rowLanes[Items];
  const simd<half, 16> zeros(half(0.0f));
#pragma GCC unroll 4
  for (int j = 0; j < Items; ++j) rowLanes[j] = plexa::load_sums(zeros, 0);
  for (uint32_t i = 0; i < blockCount; ++i) {
    simd<half, 128> inputBlock[Items];
#pragma GCC unroll 4
    for (int j = 0; j < Items; ++j) {
      inputBlock[j] = plexa::block_load<half, 128>(
          input + step_offset_of(c, w0 + j) + kBlockStride * i, kInputHints);
    }
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) {
#pragma GCC unroll 4
      for (int j = 0; j < Items; ++j) {
        const plexa::half_lanes16 weights =
            plexa::load_lanes(weightTile[4 * (w0 + j) + v], 128 * i + 16 * s);
        rowLanes[j] =
            plexa::multiply_add(rowLanes[j], weights, plexa::load_lanes(inputBlock[j], 16 * s));
      }
      plexa::keep_in_step(rowLanes);
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < Items; ++j) {
    simd<half, 64> partialSums(half(0.0f));
    plexa::store_sums(partialSums, 0, rowLanes[j]);
    fold_and_exchange(w0 + j, v, partialSums);
  }
}

// Collect, by work-item (0, 0): the 12 entries of each (feature, row), stored for the rows
// below the row count.
inline void collect(unsigned char* output, uint32_t outputElement, uint32_t G,
                    const simd<uint32_t, 4>& rowIndex, uint32_t rowCount,
                    simd<half, 512>& inputSlice) {
  inputSlice.select<128>(0) = plexa::slm_block_load<half, 128, 128>(0);
  inputSlice.select<64>(128) = plexa::slm_block_load<half, 64, 128>(256);
  // Slot v' occupies elements 48·v' .. 48·v' + 47 (E[4k + t] = entry k, row t); its four
  // row sums go to elements 192 + 4·v' + t.
#pragma GCC unroll 4
  for (int slot = 0; slot < 4; ++slot) {
    const int e = 48 * slot;
    simd<half, 16> R = inputSlice.select<16>(e) + inputSlice.select<16>(e + 16);
    R = R + inputSlice.select<16>(e + 32);
    simd<half, 8> R8 = R.select<8>(0) + R.select<8>(8);
    inputSlice.select<4>(192 + 4 * slot) = R8.select<4>(0) + R8.select<4>(4);
  }
#pragma GCC unroll 4
  for (int t = 0; t < 4; ++t) {
    if (rowIndex[t] < rowCount) {
      // Features 4g .. 4g + 3 of row 4c + t.
      const simd<half, 4> sums = inputSlice.select<4, 4>(192 + t);
      plexa::block_store<half, 4>(output + 2 * (outputElement + 4 * G * t), sums, kOutputHints);
    }
  }
}

// Weight preload of blocks b = first .. first + count - 1 of feature row v, taken in
// memory order: block b is block i = b / 11 of work-item (w = b % 11, v), 256·b bytes into the
// row; blocks 86 and 87 are the zero eighth blocks of work-items 9 and 10.
inline void load_row_blocks(const unsigned char* weights, uint32_t g, uint32_t v, uint32_t first,
                            uint32_t count, simd<half, 1024>* weightTile) {
  const uint32_t rowOffset = kRowBytes * (4 * g + v);
  for (uint32_t b = first; b < first + count; ++b) {
    const uint32_t w = b % 11;
    const uint32_t i = b / 11;
    simd<half, 1024>& tile = weightTile[4 * w + v];
    if (b < 86) {
      tile.select<128>(128 * i) = plexa::block_load<half, 128>(
          weights + rowOffset + 256 * w + kBlockStride * i, kWeightHints);
    } else {
      tile.select<128>(896) = simd<half, 128>(half(0.0f));
    }
  }
}

// The whole work-group of the kernel below, run from work-item (0, 0) as loops over its 44
// work-items: each stretch between two barriers is one loop, and the weight tiles that the
// work-items keep across row steps live in work-item storage. Every work-item performs the same
// operations in the same order as it does as a fiber, so the results are the same bits.
//
// The weight preloads are reordered, not changed: the group reads each feature row of weights
// front to back, a stream the CPU's prefetchers follow, and reads feature row v + 1 an eleventh
// at a time between the first row step's work-items of row v, so that the loads overlap their
// arithmetic.
void gemm_dim11008_group_as_loops(const unsigned char* weights, const unsigned char* input,
                                  unsigned char* output, uint32_t rowCount, uint32_t g,
                                  uint32_t G) {
  simd<half, 1024>* weightTile = plexa::work_item_storage<simd<half, 1024>>(44);
  const int32_t stepCount = (static_cast<int32_t>(rowCount) + 3) >> 2;
  simd<uint32_t, 4> rowIndex = {0, 1, 2, 3};
  uint32_t outputElement = 4 * g;
  load_row_blocks(weights, g, 0, 0, 88, weightTile);
  for (uint32_t c = 0; c < static_cast<uint32_t>(stepCount); ++c) {
    const bool oneRowLeft = rowCount - rowIndex[0] == 1;
    for (uint32_t v = 0; v < 4; ++v) {
      // Work-items 0..8 own 8 blocks and 9, 10 own 7: with one row left, 0..3, 4..7 and 9..10
      // run their chains interleaved, 8 alone.
      for (uint32_t w = 0; w < 11;) {
        const uint32_t items = w < 8 ? 4 : (w == 8 ? 1 : 2);
        if (c == 0 && v < 3) load_row_blocks(weights, g, v + 1, 8 * w, 8 * items, weightTile);
        if (oneRowLeft && items == 4) {
          accumulate_and_exchange_one_row<4>(weightTile, input, c, w, v);
        } else if (oneRowLeft && items == 2) {
          accumulate_and_exchange_one_row<2>(weightTile, input, c, w, v);
        } else {
          for (uint32_t j = 0; j < items; ++j) {
            simd<half, 512> inputSlice;
            simd<half, 64> partialSums;
            accumulate_and_exchange(weightTile[4 * (w + j) + v], input, c, w + j, v, rowCount,
                                    rowIndex, inputSlice, partialSums);
          }
        }
        w += items;
      }
    }
    // The barrier.
    simd<half, 512> inputSlice;
    collect(output, outputElement, G, rowIndex, rowCount, inputSlice);
    rowIndex += simd<uint32_t, 4>(4u);
    outputElement += 16 * G;
  }
}

}  // namespace

void gemmCommonDim11008Fp16NoReshape(unsigned char* weights, unsigned char* input,
                                     unsigned char* output, int rows, sycl::nd_item<2>& item) {
  const uint32_t g = static_cast<uint32_t>(item.get_group(0));
  const uint32_t G = static_cast<uint32_t>(item.get_group_range(0));
  const uint32_t w = static_cast<uint32_t>(item.get_local_id(0));
  const uint32_t v = static_cast<uint32_t>(item.get_local_id(1));
  const uint32_t rowCount = static_cast<uint32_t>(rows);
  if (plexa::run_work_group_as_loops()) {
    gemm_dim11008_group_as_loops(weights, input, output, rowCount, g, G);
    return;
  }

  const simd<uint32_t, 4> baseOffsetInc4 = {0, 1, 2, 3};

  // Set-up.
  const uint32_t weightOffset = kRowBytes * (4 * g + v) + 256 * w;
  const int32_t stepCount = (rows + 3) >> 2;

  // Weight preload.
  simd<half, 1024> weightTile;
  load_weight_blocks(weights, weightOffset, w < 9, weightTile);

  simd<half, 512> inputSlice;
  simd<half, 64> partialSums;
  simd<uint32_t, 4> rowIndex = baseOffsetInc4;
  uint32_t outputElement = 4 * g;

  // Row steps of 4 rows.
  for (uint32_t c = 0; c < static_cast<uint32_t>(stepCount); ++c) {
    // Loads, multiply-accumulate, fold and exchange writes.
    accumulate_and_exchange(weightTile, input, c, w, v, rowCount, rowIndex, inputSlice,
                            partialSums);

    // Every partial of the step is in SLM before anyone collects.
    plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
    plexa::barrier();

    // Collect.
    if (w == 0 && v == 0) collect(output, outputElement, G, rowIndex, rowCount, inputSlice);

    // The collector has read the area before anyone writes the next step's partials.
    plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
    plexa::barrier();

    // Next row step.
    rowIndex += simd<uint32_t, 4>(4u);
    outputElement += 16 * G;
  }
}
