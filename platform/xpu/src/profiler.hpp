#pragma once
// The kernel profiler: while a recording is on, one record per submission handed to
// xpu::profiler_record.
#include <cstdint>
#include <string>
#include <vector>

#include <sycl/event.hpp>

namespace xpu {

struct KernelRecord {
  std::string name;         ///< the name the submitter gave
  std::string kernel_name;  ///< the mangled name of the launched kernel
  size_t global_range[2];
  size_t local_range[2];
  std::string file;
  std::string function;
  uint64_t line;
  uint64_t column;
  uint64_t start_ns;  ///< steady-clock times of the command's start and end
  uint64_t end_ns;
};

/// Starts a recording, dropping the records of the previous one. Thread-safe. A recording keeps
/// every record (with its event) until the next start: it grows with the submissions made while
/// it is on, as a profiler's trace does, and by nothing while none is on (the default), so a
/// loop that nobody profiles holds no records.
void start_recording();
/// Stops recording; the records stay until the next start. Thread-safe.
void stop_recording();
bool is_recording() noexcept;

/// Adds a record for `event` if a recording is on. Does not wait. Thread-safe.
void record_submission(std::string name, const sycl::event& event);

/// The records of the current or last recording, in submission order. Blocks until each recorded
/// command has run, since its times are known only then. Thread-safe.
std::vector<KernelRecord> recorded_kernels();

}  // namespace xpu
