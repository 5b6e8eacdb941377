#pragma once
// Runs the work-items of one work-group as fibers on the calling worker thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <sycl/ext/plexa/detail/work_group.hpp>

#include "fiber_stack.hpp"
#include "fiber_switch.hpp"
#include "launch.hpp"
#include "stack_overflow_watch.hpp"

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// One per worker thread, used only by it. Owns the worker's shared local memory and one fiber
/// (with its stack) per work-item slot, created on first need and reused by every later group, so
/// running a group allocates nothing in steady state.
///
/// Work-items switch only at barrier(), and directly to the next work-item of the group, so a
/// barrier costs each work-item one switch. The work-items run in phases: each runs until its next
/// barrier or its end; when every work-item has arrived at the barrier, the next phase starts with
/// the first again; when all have ended, or some ended while others wait (a divergent barrier), or
/// one failed, control returns to run().
class group_runner {
 public:
  group_runner();
  ~group_runner();
  group_runner(const group_runner&) = delete;
  group_runner& operator=(const group_runner&) = delete;

  /// Runs work-group `group_index` (row-major over the group range) of `l` to its end. A kernel
  /// exception or a divergent barrier is recorded with l.record_error; the group's waiting
  /// work-items are then unwound. Never throws.
  void run(launch& l, size_t group_index) noexcept;

 private:
  enum class item_state : uint8_t { idle, running, at_barrier };

  /// What a barrier reads and writes of a work-item slot, apart from everything else: the slots
  /// of a group lie side by side, four to a cache line.
  struct item_slot {
    void* resume = nullptr;  ///< where the slot's fiber continues, while it is suspended
    item_state state = item_state::idle;
  };
  /// The rest of a slot: its fiber's stack and its work-item's local id.
  struct fiber;

  static void fiber_main(void* runner);
  static void barrier_entry(void* runner);
  void barrier();
  void leave(size_t item);
  void run_item(size_t item) noexcept;
  void record_item_error(std::exception_ptr error);
  void report_divergent_barrier();
  void abandon_waiting_items();
  bool prepare_items(launch& l);

  // Read at every barrier, so together at the front.
  item_slot* slots_ = nullptr;
  size_t current_ = 0;  ///< the work-item running, or last run
  size_t arrived_ = 0;  ///< work-items at the barrier in this phase
  size_t group_size_ = 0;
  bool failed_ = false;
  bool abandoning_ = false;
  void* scheduler_resume_ = nullptr;  ///< where run() continues while a work-item runs

  std::vector<item_slot> slot_storage_;
  std::vector<std::unique_ptr<fiber>> fibers_;
  stack_note scheduler_stack_;
  unsigned char* slm_ = nullptr;
  ext::plexa::detail::work_group_context context_;
  size_t prepared_shape_[2] = {0, 0};  ///< the local range the items' local ids were set for
  stack_overflow_watch overflow_watch_;  ///< makes an overflow of the fibers' stacks fatal

  // The group being run.
  launch* launch_ = nullptr;
  size_t group_id_[2] = {0, 0};
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
