#include "device_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <ATen/ExpandUtils.h>
#include <c10/util/TypeCast.h>
#include <sycl/ext/plexa/device_image.hpp>
#include <sycl/sycl.hpp>

#include "../streams.hpp"

namespace xpu {
namespace {

// Each work-item copies a run of this many elements (in the logical order of the elements).
constexpr int64_t kElementsPerItem = 65536;

// The elements of one copy, both tensors with the same sizes: strides in elements, dimensions of
// size 1 dropped and neighbours that are one dimension for both tensors merged. The last
// dimension varies fastest.
struct CopyLayout {
  int64_t numel = 1;
  std::vector<int64_t> sizes;
  std::vector<int64_t> src_strides;
  std::vector<int64_t> dst_strides;
};

CopyLayout merged_layout(at::IntArrayRef sizes, at::IntArrayRef src_strides,
                         at::IntArrayRef dst_strides) {
  CopyLayout layout;
  for (size_t d = 0; d < sizes.size(); ++d) {
    layout.numel *= sizes[d];
    if (sizes[d] == 1) continue;
    if (!layout.sizes.empty() &&
        layout.src_strides.back() == src_strides[d] * sizes[d] &&
        layout.dst_strides.back() == dst_strides[d] * sizes[d]) {
      layout.sizes.back() *= sizes[d];
      layout.src_strides.back() = src_strides[d];
      layout.dst_strides.back() = dst_strides[d];
      continue;
    }
    layout.sizes.push_back(sizes[d]);
    layout.src_strides.push_back(src_strides[d]);
    layout.dst_strides.push_back(dst_strides[d]);
  }
  if (layout.sizes.empty()) {  // a single element
    layout.sizes = {1};
    layout.src_strides = {1};
    layout.dst_strides = {1};
  }
  return layout;
}

// Converts `count` elements, src[i · src_stride] to dst[i · dst_stride], as PyTorch's CPU copy
// converts them; `negate` negates each in the destination's type, as its neg does.
using ElementRun = void (*)(const char* src, int64_t src_stride, char* dst, int64_t dst_stride,
                            int64_t count, bool negate);

template <typename Src, typename Dst>
void convert_run(const char* src_bytes, int64_t src_stride, char* dst_bytes, int64_t dst_stride,
                 int64_t count, bool negate) {
  const Src* src = reinterpret_cast<const Src*>(src_bytes);
  Dst* dst = reinterpret_cast<Dst*>(dst_bytes);
  if constexpr (std::is_same_v<Src, Dst>) {
    if (!negate && src_stride == 1 && dst_stride == 1) {
      std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(Dst));
      return;
    }
  }
  if constexpr (std::is_floating_point_v<Dst> || std::is_same_v<Dst, c10::Half>) {
    if (negate) {
      for (int64_t i = 0; i < count; ++i) {
        dst[i * dst_stride] = -c10::convert<Dst>(src[i * src_stride]);
      }
      return;
    }
  }
  if (src_stride == 1 && dst_stride == 1) {
    for (int64_t i = 0; i < count; ++i) dst[i] = c10::convert<Dst>(src[i]);
    return;
  }
  for (int64_t i = 0; i < count; ++i) dst[i * dst_stride] = c10::convert<Dst>(src[i * src_stride]);
}

// The element types a device copy converts between. Complex ones keep the host's way, which
// also warns when their imaginary parts are dropped; so does BFloat16, whose NaNs PyTorch's CPU
// copy writes with other bits than its scalar conversion.
#define XPU_DEVICE_COPY_TYPES(TYPE, NAME, ...) \
  AT_DISPATCH_ALL_TYPES_AND2(at::kHalf, at::kBool, TYPE, NAME, __VA_ARGS__)

bool is_device_copy_type(at::ScalarType type) {
  switch (type) {
    case at::kBool:
    case at::kByte:
    case at::kChar:
    case at::kShort:
    case at::kInt:
    case at::kLong:
    case at::kHalf:
    case at::kFloat:
    case at::kDouble:
      return true;
    default:
      return false;
  }
}

ElementRun element_run(at::ScalarType src_type, at::ScalarType dst_type) {
  ElementRun run = nullptr;
  XPU_DEVICE_COPY_TYPES(src_type, "copy_", [&] {
    using Src = scalar_t;
    XPU_DEVICE_COPY_TYPES(dst_type, "copy_", [&] { run = &convert_run<Src, scalar_t>; });
  });
  return run;
}

/// The copy kernel: the work-item of group i copies the kElementsPerItem elements from
/// kElementsPerItem · i on (the last one fewer), in the logical order of the layout. Launch:
/// global {ceil(numel / kElementsPerItem), 1}, work-group {1, 1}, no shared local memory.
struct DeviceCopyKernel {
  const char* src;
  char* dst;
  int64_t src_element_size;
  int64_t dst_element_size;
  ElementRun run;
  bool negate;
  CopyLayout layout;

  void operator()(const sycl::nd_item<2>& item) const {
    const int64_t begin = static_cast<int64_t>(item.get_group(0)) * kElementsPerItem;
    int64_t left = std::min(kElementsPerItem, layout.numel - begin);
    const size_t dims = layout.sizes.size();
    // The index of the first element in each dimension, and its byte offsets.
    std::vector<int64_t> index(dims);
    int64_t src_offset = 0;
    int64_t dst_offset = 0;
    int64_t rest = begin;
    for (size_t d = dims; d-- > 0;) {
      index[d] = rest % layout.sizes[d];
      rest /= layout.sizes[d];
      src_offset += index[d] * layout.src_strides[d];
      dst_offset += index[d] * layout.dst_strides[d];
    }
    const size_t last = dims - 1;
    while (left > 0) {
      const int64_t count = std::min(left, layout.sizes[last] - index[last]);
      run(src + src_offset * src_element_size, layout.src_strides[last],
          dst + dst_offset * dst_element_size, layout.dst_strides[last], count, negate);
      left -= count;
      // On to the start of the next run of the last dimension.
      src_offset += count * layout.src_strides[last];
      dst_offset += count * layout.dst_strides[last];
      index[last] += count;
      for (size_t d = last; d > 0 && index[d] == layout.sizes[d]; --d) {
        src_offset += layout.src_strides[d - 1] - layout.sizes[d] * layout.src_strides[d];
        dst_offset += layout.dst_strides[d - 1] - layout.sizes[d] * layout.dst_strides[d];
        index[d] = 0;
        ++index[d - 1];
      }
    }
  }
};

// The backend's own device code, registered while the backend is loaded.
const sycl::ext::plexa::image_registration copy_image({sycl::ext::plexa::device_image{
    /*explicit_simd=*/false,
    /*required_sub_group_size=*/1,
    /*optimisation_level=*/2,
    /*required_aspects=*/{},
    {{sycl::ext::plexa::kernel_name<DeviceCopyKernel>(), 0}}}});

// The first and one past the last byte that `t` addresses (strides are never negative).
std::pair<uintptr_t, uintptr_t> byte_span(const at::Tensor& t) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(t.data_ptr());
  int64_t last_element = 0;
  for (int64_t d = 0; d < t.dim(); ++d) last_element += (t.size(d) - 1) * t.stride(d);
  return {first, first + static_cast<uintptr_t>((last_element + 1) * t.element_size())};
}

// No two elements of `t` share memory: with its dimensions in increasing stride order, each
// stride passes the last element of the dimensions before it.
bool elements_distinct(const at::Tensor& t) {
  std::vector<int64_t> dims(t.dim());
  std::iota(dims.begin(), dims.end(), 0);
  std::sort(dims.begin(), dims.end(),
            [&](int64_t a, int64_t b) { return t.stride(a) < t.stride(b); });
  int64_t extent = 0;  // the largest element offset reached by the dimensions so far
  for (int64_t d : dims) {
    if (t.size(d) == 1) continue;
    if (t.stride(d) <= extent) return false;
    extent += (t.size(d) - 1) * t.stride(d);
  }
  return true;
}

}  // namespace

bool copies_on_device(const at::Tensor& self, const at::Tensor& src) {
  if (!self.is_xpu() || !src.is_xpu() || self.device() != src.device()) return false;
  if (self.layout() != at::kStrided || src.layout() != at::kStrided) return false;
  if (!is_device_copy_type(self.scalar_type()) || !is_device_copy_type(src.scalar_type())) {
    return false;
  }
  if (self.is_conj() || src.is_conj()) return false;
  if (self.is_neg() != src.is_neg() &&
      !(at::isFloatingType(self.scalar_type()) && at::isFloatingType(src.scalar_type()))) {
    return false;
  }
  if (!at::is_expandable_to(src.sizes(), self.sizes())) return false;
  if (self.numel() == 0) return true;
  if (!elements_distinct(self)) return false;
  const auto [self_first, self_end] = byte_span(self);
  const auto [src_first, src_end] = byte_span(src);
  return self_end <= src_first || src_end <= self_first;
}

void copy_on_device(const at::Tensor& self, const at::Tensor& src) {
  if (self.numel() == 0) return;
  const at::DimVector src_strides =
      at::inferExpandGeometry_dimvector(src.sizes(), src.strides(), self.sizes()).strides;
  DeviceCopyKernel kernel{static_cast<const char*>(src.data_ptr()),
                          static_cast<char*>(self.data_ptr()),
                          static_cast<int64_t>(src.element_size()),
                          static_cast<int64_t>(self.element_size()),
                          element_run(src.scalar_type(), self.scalar_type()),
                          self.is_neg() != src.is_neg(),
                          merged_layout(self.sizes(), src_strides, self.strides())};
  const int64_t items = (kernel.layout.numel + kElementsPerItem - 1) / kElementsPerItem;
  const sycl::nd_range<2> range(sycl::range<2>(static_cast<size_t>(items), 1),
                                sycl::range<2>(1, 1));
  const c10::DeviceIndex device = self.device().index();
  sycl::queue& queue = queue_of(device, current_stream_id(device));
  // A stream's queue notes the submission for deferred releases itself, before it can run.
  queue.submit([&](sycl::handler& handler) { handler.parallel_for(range, kernel); });
}

}  // namespace xpu
