#pragma once
// The emulated GPU: its aspects and limits.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sycl {
inline namespace _V1 {

/// Device aspects, numbered as device images record them.
enum class aspect : int {
  cpu = 1,
  gpu = 2,
  accelerator = 3,
  custom = 4,
  fp16 = 5,
  fp64 = 6,
};

/// A device of the emulated platform. Copyable value; all copies describe the same limits.
class device {
 public:
  /// The emulated GPU: gpu, fp16 and fp64; work-groups of up to 128 work-items and up to 33280
  /// bytes of shared local memory.
  device();
  /// A device with other aspects, for tests of device-image requirements.
  explicit device(std::vector<aspect> aspects);

  bool has(aspect a) const;
  size_t max_work_group_size() const { return 128; }
  size_t local_mem_size() const { return 33280; }

 private:
  std::vector<aspect> aspects_;
};

}  // namespace _V1
}  // namespace sycl
