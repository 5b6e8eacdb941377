#include "group_runner.hpp"

#include <pthread.h>

#include <cstring>
#include <new>
#include <string>

#include <sycl/device.hpp>
#include <sycl/exception.hpp>
#include <sycl/nd_item.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

// Thrown at a barrier to unwind a work-item whose group has failed. Deliberately not a
// std::exception, so kernels that catch std::exception let it pass.
struct group_abandoned {};

constexpr size_t slm_alignment = 64;

std::string describe(size_t d0, size_t d1) {
  return "{" + std::to_string(d0) + ", " + std::to_string(d1) + "}";
}

// The sanitizer must be told the bounds of the stack it returns to when a fiber switches back to
// run(): the worker thread's own stack.
stack_note thread_stack() {
  stack_note note;
#if defined(PLEXA_SANITIZE_FIBERS)
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* bottom = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &bottom, &size);
    note.bottom = bottom;
    note.size = size;
    pthread_attr_destroy(&attributes);
  }
#endif
  return note;
}

// The switch after next will pop registers from this saved stack pointer and return into the
// kernel frame above it. With a group's stacks larger than L1 those lines have been evicted since
// that work-item last ran; fetching them while the next work-item runs takes the misses off the
// switch's critical path. Only the two lines the switch itself reads: each prefetch holds one of
// the core's few line-fill slots, which the kernel's own streaming loads need (eight lines made
// both the linear and the attention kernels slower).
inline void prefetch_stack(const void* resume) {
  constexpr int lines = 2;
  for (int line = 0; line < lines; ++line) {
    __builtin_prefetch(static_cast<const char*>(resume) + 64 * line, 1, 3);
  }
}

}  // namespace

/// The cold part of a work-item slot: a fiber that runs one work-item after another, for every
/// group of the worker.
struct group_runner::fiber {
  explicit fiber(size_t index)
      : stack_memory(work_item_stack_bytes, work_item_stack_guard_bytes) {
#if defined(PLEXA_SANITIZE_FIBERS)
    stack.bottom = stack_memory.bottom();
    stack.size = stack_memory.size();
#endif
    // Stacks are page-aligned, so their hot top lines would all fall into the same cache sets and
    // evict each other at every switch; starting each a different number of lines down spreads
    // them over the sets.
    const size_t stagger = (index * 5 % 64) * 64;
    top = static_cast<char*>(stack_memory.top()) - stagger;
  }

  fiber_stack stack_memory;
  void* top = nullptr;  ///< where the fiber's first frame goes
  stack_note stack;
  size_t local_id[2] = {0, 0};
};

group_runner::group_runner() : overflow_watch_(device().max_work_group_size()) {
  const size_t slm_capacity = device().local_mem_size();
  slm_ = static_cast<unsigned char*>(::operator new(slm_capacity, std::align_val_t(slm_alignment)));
  slot_storage_.resize(device().max_work_group_size());
  slots_ = slot_storage_.data();
  context_.slm = slm_;
  context_.runtime = this;
  context_.barrier = &group_runner::barrier_entry;
  scheduler_stack_ = thread_stack();
}

group_runner::~group_runner() { ::operator delete(slm_, std::align_val_t(slm_alignment)); }

void group_runner::fiber_main(void* runner_pointer) {
  arrived_on_new_stack();
  group_runner& runner = *static_cast<group_runner*>(runner_pointer);
  // A fiber is first entered to run its own slot's work-item.
  const size_t self = runner.current_;
  // The fiber never returns: between work-items it waits in leave() for the next one.
  for (;;) {
    runner.run_item(self);
    runner.slots_[self].state = item_state::idle;
    runner.leave(self);
  }
}

void group_runner::barrier_entry(void* runner) { static_cast<group_runner*>(runner)->barrier(); }

void group_runner::barrier() {
  if (abandoning_) throw group_abandoned();
  const size_t self = current_;
  slots_[self].state = item_state::at_barrier;
  ++arrived_;
  leave(self);
  if (abandoning_) throw group_abandoned();
}

void group_runner::leave(size_t self) {
  size_t next = self + 1;
  if (!failed_ && next == group_size_ && arrived_ == group_size_) {
    // End of a phase with everyone at the barrier: release it.
    arrived_ = 0;
    next = 0;
  }
  if (failed_ || next == group_size_) {
    // Anything else at the end of a phase, or a failure, is for run() to sort out.
    switch_stack(&slots_[self].resume, scheduler_resume_, fibers_[self]->stack, scheduler_stack_);
    return;
  }
  current_ = next;
  slots_[next].state = item_state::running;
  prefetch_stack(slots_[next + 1 < group_size_ ? next + 1 : 0].resume);
  // A group of one passes its barriers without switching.
  if (next != self) {
    switch_stack(&slots_[self].resume, slots_[next].resume, fibers_[self]->stack,
                 fibers_[next]->stack);
  }
}

void group_runner::run_item(size_t self) noexcept {
  const fiber& item = *fibers_[self];
  const nd_item<2> nd(id<2>(group_id_[0], group_id_[1]),
                      range<2>(launch_->group_range[0], launch_->group_range[1]),
                      id<2>(item.local_id[0], item.local_id[1]),
                      range<2>(launch_->local_range[0], launch_->local_range[1]));
  try {
    launch_->request.body->run(nd);
  } catch (const group_abandoned&) {
    // The group failed elsewhere; this work-item has been unwound.
  } catch (...) {
    record_item_error(std::current_exception());
  }
}

void group_runner::record_item_error(std::exception_ptr error) {
  failed_ = true;
  const fiber& item = *fibers_[current_];
  const std::string where = " (kernel " + launch_->request.kernel_name + ", work-group " +
                            describe(group_id_[0], group_id_[1]) + ", work-item " +
                            describe(item.local_id[0], item.local_id[1]) + ")";
  try {
    std::rethrow_exception(error);
  } catch (const exception& e) {
    launch_->record_error(std::make_exception_ptr(exception(e.code(), e.what() + where)));
  } catch (const std::exception& e) {
    launch_->record_error(std::make_exception_ptr(exception(errc::kernel, e.what() + where)));
  } catch (...) {
    launch_->record_error(std::make_exception_ptr(exception(
        errc::kernel, "the kernel threw an exception that is not a std::exception" + where)));
  }
}

void group_runner::report_divergent_barrier() {
  current_ = 0;
  while (slots_[current_].state != item_state::idle) ++current_;
  record_item_error(std::make_exception_ptr(exception(
      errc::kernel, "divergent barrier: a work-item ended while " + std::to_string(arrived_) +
                        " of the " + std::to_string(group_size_) +
                        " work-items of its group wait at a barrier")));
}

void group_runner::abandon_waiting_items() {
  // Each waiting work-item resumes in barrier(), which throws to unwind it; as the group has
  // failed, it then switches straight back here.
  abandoning_ = true;
  for (size_t i = 0; i < group_size_; ++i) {
    if (slots_[i].state != item_state::at_barrier) continue;
    current_ = i;
    slots_[i].state = item_state::running;
    switch_stack(&scheduler_resume_, slots_[i].resume, scheduler_stack_, fibers_[i]->stack);
  }
  abandoning_ = false;
}

bool group_runner::prepare_items(launch& l) {
  try {
    while (fibers_.size() < group_size_) {
      const size_t index = fibers_.size();
      fibers_.push_back(std::make_unique<fiber>(index));
      overflow_watch_.watch(fibers_[index]->stack_memory);
      slots_[index].resume = prepare_stack(fibers_[index]->top, &group_runner::fiber_main, this);
    }
  } catch (const std::bad_alloc&) {
    l.record_error(std::make_exception_ptr(
        exception(errc::memory_allocation,
                  "no memory for the work-item stacks of kernel " + l.request.kernel_name)));
    return false;
  }
  // Consecutive groups mostly share their shape; the local ids are rewritten only when it changes.
  if (l.local_range[0] != prepared_shape_[0] || l.local_range[1] != prepared_shape_[1]) {
    for (size_t i = 0; i < group_size_; ++i) {
      fibers_[i]->local_id[0] = i / l.local_range[1];
      fibers_[i]->local_id[1] = i % l.local_range[1];
    }
    prepared_shape_[0] = l.local_range[0];
    prepared_shape_[1] = l.local_range[1];
  }
  return true;
}

void group_runner::run(launch& l, size_t group_index) noexcept {
  launch_ = &l;
  group_size_ = l.group_size;
  group_id_[0] = group_index / l.group_range[1];
  group_id_[1] = group_index % l.group_range[1];
  if (!prepare_items(l)) return;
  context_.slm_bytes = l.request.slm_bytes;
#if defined(PLEXA_CHECKED_SLM)
  // All-ones bytes read as NaN in binary16 and binary32: a kernel that reads SLM it never wrote
  // gets visibly wrong results instead of the previous group's data.
  std::memset(slm_, 0xFF, l.request.slm_bytes);
#endif
  ext::plexa::detail::set_current_work_group(&context_);
  overflow_watch_.set_kernel(l.request.kernel_name.c_str());

  failed_ = false;
  arrived_ = 0;
  current_ = 0;
  slots_[0].state = item_state::running;
  switch_stack(&scheduler_resume_, slots_[0].resume, scheduler_stack_, fibers_[0]->stack);
  // Back here when the group ended, failed, or ended a phase with only some at the barrier.
  if (!failed_ && arrived_ != 0) report_divergent_barrier();
  if (failed_) abandon_waiting_items();

  overflow_watch_.set_kernel(nullptr);
  ext::plexa::detail::set_current_work_group(nullptr);
  launch_ = nullptr;
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
