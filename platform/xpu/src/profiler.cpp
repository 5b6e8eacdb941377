/*
 * Keeps one process-wide recording of kernel submissions. While the atomic flag is on,
 * record_submission stores the submitter's name, the event and its launch description in a list
 * under the mutex; start_recording clears the list and sets the flag, and stop_recording only
 * clears the flag. recorded_kernels copies the list under the mutex and reads each event's
 * profiling times outside it, which waits for the commands.
 */
#include "profiler.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <sycl/ext/plexa/device_image.hpp>

namespace xpu {
namespace {

struct PendingRecord {
  std::string name;
  sycl::event event;
  sycl::ext::plexa::launch_info launch;
};

struct Recording {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::vector<PendingRecord> records;
};

Recording& recording() {
  static auto* instance = new Recording();  // never destroyed: events may outlive static teardown
  return *instance;
}

std::string text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

void start_recording() {
  Recording& r = recording();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.records.clear();
  r.on = true;
}

void stop_recording() { recording().on = false; }

bool is_recording() noexcept { return recording().on.load(std::memory_order_relaxed); }

void record_submission(std::string name, const sycl::event& event) {
  Recording& r = recording();
  // Unlocked check: with no recording on, nothing is queried or locked.
  if (!r.on.load(std::memory_order_relaxed)) return;
  PendingRecord record{std::move(name), event, sycl::ext::plexa::get_launch_info(event)};
  std::lock_guard<std::mutex> lock(r.mutex);
  // Checked again under the mutex, so a stop seen here drops the record.
  if (r.on) r.records.push_back(std::move(record));
}

std::vector<KernelRecord> recorded_kernels() {
  std::vector<PendingRecord> pending;
  {
    Recording& r = recording();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Copied out so the mutex is not held while the profiling queries below wait, which would
    // block records of new submissions.
    pending = r.records;
  }
  std::vector<KernelRecord> records;
  records.reserve(pending.size());
  for (const PendingRecord& p : pending) {
    using sycl::info::event_profiling;
    // Only the first two dimensions of each range are kept.
    const auto global = p.launch.range.get_global_range();
    const auto local = p.launch.range.get_local_range();
    records.push_back({p.name,
                       p.launch.kernel_name,
                       {global[0], global[1]},
                       {local[0], local[1]},
                       text_or_empty(p.launch.location.fileName()),
                       text_or_empty(p.launch.location.functionName()),
                       p.launch.location.lineNumber(),
                       p.launch.location.columnNumber(),
                       p.event.get_profiling_info<event_profiling::command_start>(),
                       p.event.get_profiling_info<event_profiling::command_end>()});
  }
  return records;
}

}  // namespace xpu
