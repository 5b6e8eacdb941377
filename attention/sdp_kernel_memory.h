#pragma once
// Transfer hints, row loads, the barrier pattern and the SLM layout of staged rows shared by the
// attention kernels.
#include <sycl/ext/plexa.hpp>

namespace sdp_kernel {

namespace plexa = sycl::ext::plexa;

/// Loads of q, k and v rows: cached at both levels.
constexpr plexa::cache_hints kRowLoad{plexa::cache_hint::cached, plexa::cache_hint::cached};
/// The one store of each output work-item: write-back at both levels.
constexpr plexa::cache_hints kOutputStore{plexa::cache_hint::write_back,
                                          plexa::cache_hint::write_back};

/// A row of k or v (128 elements of T) at `address`, in block loads of 256 bytes.
template <typename T>
inline plexa::simd<T, 128> load_row(const unsigned char* address) {
  if constexpr (sizeof(T) == 2) {
    return plexa::block_load<T, 128>(address, kRowLoad);
  } else {
    plexa::simd<T, 128> row;
    row.template select<64>(0) = plexa::block_load<T, 64>(address, kRowLoad);
    row.template select<64>(64) = plexa::block_load<T, 64>(address + 256, kRowLoad);
    return row;
  }
}

/// Where a work-group stages `rows` key rows (a multiple of 8) in SLM for its value folds: value
/// chunk c (c = 0..7, dimensions 16c..16c+15) of row r at value_byte(c, r), 16 elements of T, and
/// the binary32 weight of row r at weight_byte(r); (128·sizeof(T) + 4)·rows bytes in all.
template <typename T>
struct staged_rows {
  /// A key or value row of k and v.
  static constexpr uint32_t kRowBytes = 128 * sizeof(T);
  /// One value chunk of a row.
  static constexpr uint32_t kChunkRowBytes = 16 * sizeof(T);

  uint32_t rows;

  constexpr uint32_t value_byte(uint32_t c, uint32_t r) const {
    return kChunkRowBytes * (rows * c + r);
  }
  constexpr uint32_t weight_byte(uint32_t r) const { return kRowBytes * rows + 4 * r; }
  static constexpr uint32_t bytes(uint32_t rows) { return (kRowBytes + 4) * rows; }
};

/// The work-group barrier of every attention kernel: a global-coherent, local-barrier fence,
/// then the barrier. Every work-item of the group must call it equally often.
inline void group_barrier() {
  plexa::fence<plexa::global_coherent_fence | plexa::local_barrier>();
  plexa::barrier();
}

}  // namespace sdp_kernel
