#pragma once
// Runs the work-items of one work-group as fibers on the calling worker thread.
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include <sycl/ext/plexa/detail/work_group.hpp>

#include "fiber_stack.hpp"
#include "fiber_switch.hpp"
#include "launch.hpp"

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
  enum class item_state { idle, running, at_barrier };

  /// Somewhere the thread can switch to: run()'s stack or a work-item's fiber.
  struct context_slot {
    fcontext_t context = nullptr;  ///< where it continues, while it is suspended
    stack_note stack;
    group_runner* runner = nullptr;
  };
  struct work_item;

  static void fiber_main(transfer_t from);
  static void barrier_entry(void* runner);
  void barrier();
  void leave(work_item& item);
  context_slot& next_after_current();
  static void switch_to(context_slot& from, context_slot& to);
  void run_current_item(work_item& item) noexcept;
  void record_item_error(std::exception_ptr error);
  void report_divergent_barrier();
  void abandon_waiting_items();
  bool prepare_items(launch& l);

  unsigned char* slm_ = nullptr;
  ext::plexa::detail::work_group_context context_;
  std::vector<std::unique_ptr<work_item>> items_;
  context_slot scheduler_;
  size_t prepared_shape_[2] = {0, 0};  ///< the local range the items' local ids were set for

  // The group being run.
  launch* launch_ = nullptr;
  size_t group_size_ = 0;
  size_t group_id_[2] = {0, 0};
  size_t current_ = 0;  ///< the work-item running, or last run
  size_t arrived_ = 0;  ///< work-items at the barrier in this phase
  bool failed_ = false;
  bool abandoning_ = false;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
