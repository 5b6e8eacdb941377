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

}  // namespace

/// A work-item slot: a fiber that runs one work-item after another, for every group of the worker.
struct group_runner::work_item : context_slot {
  work_item(group_runner* owner, size_t index) : stack_memory(work_item_stack_bytes) {
    runner = owner;
    stack.bottom = stack_memory.bottom();
    stack.size = stack_memory.size();
    // Stacks are page-aligned, so their hot top lines would all fall into the same cache sets and
    // evict each other at every switch; starting each a different number of lines down spreads
    // them over the sets.
    const size_t stagger = (index * 5 % 64) * 64;
    context =
        boost::context::detail::make_fcontext(static_cast<char*>(stack_memory.top()) - stagger,
                                              stack_memory.size() - stagger, &fiber_main);
  }

  fiber_stack stack_memory;
  item_state state = item_state::idle;
  size_t local_id[2] = {0, 0};
};

group_runner::group_runner() {
  const size_t slm_capacity = device().local_mem_size();
  slm_ = static_cast<unsigned char*>(::operator new(slm_capacity, std::align_val_t(slm_alignment)));
  context_.slm = slm_;
  context_.runtime = this;
  context_.barrier = &group_runner::barrier_entry;
  scheduler_.stack = thread_stack();
  scheduler_.runner = this;
}

group_runner::~group_runner() { ::operator delete(slm_, std::align_val_t(slm_alignment)); }

void group_runner::switch_to(context_slot& from, context_slot& to) {
  // Whoever switches back to `from` hands over its own suspended context with its slot.
  transfer_t back = switch_stack(to.context, &from, from.stack, to.stack);
  static_cast<context_slot*>(back.data)->context = back.fctx;
}

void group_runner::fiber_main(transfer_t from) {
  context_slot* caller = static_cast<context_slot*>(from.data);
  caller->context = from.fctx;
  arrived_on_new_stack();
  group_runner* runner = caller->runner;
  work_item& self = *runner->items_[runner->current_];
  // The fiber never returns: between work-items it waits in leave() for the next one.
  for (;;) {
    runner->run_current_item(self);
    self.state = item_state::idle;
    runner->leave(self);
  }
}

void group_runner::barrier_entry(void* runner) { static_cast<group_runner*>(runner)->barrier(); }

void group_runner::barrier() {
  if (abandoning_) throw group_abandoned();
  work_item& item = *items_[current_];
  item.state = item_state::at_barrier;
  ++arrived_;
  leave(item);
  if (abandoning_) throw group_abandoned();
}

group_runner::context_slot& group_runner::next_after_current() {
  if (failed_) return scheduler_;
  size_t next = current_ + 1;
  if (next == group_size_) {
    // End of a phase: release the barrier if everyone arrived; anything else is for run().
    if (arrived_ != group_size_) return scheduler_;
    arrived_ = 0;
    next = 0;
  }
  current_ = next;
  items_[next]->state = item_state::running;
  return *items_[next];
}

void group_runner::leave(work_item& item) {
  context_slot& next = next_after_current();
  // A group of one passes its barriers without switching.
  if (&next != &item) switch_to(item, next);
}

void group_runner::run_current_item(work_item& item) noexcept {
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
  const work_item& item = *items_[current_];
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
  while (items_[current_]->state != item_state::idle) ++current_;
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
    if (items_[i]->state != item_state::at_barrier) continue;
    current_ = i;
    items_[i]->state = item_state::running;
    switch_to(scheduler_, *items_[i]);
  }
  abandoning_ = false;
}

bool group_runner::prepare_items(launch& l) {
  try {
    while (items_.size() < group_size_)
      items_.push_back(std::make_unique<work_item>(this, items_.size()));
  } catch (const std::bad_alloc&) {
    l.record_error(std::make_exception_ptr(
        exception(errc::memory_allocation,
                  "no memory for the work-item stacks of kernel " + l.request.kernel_name)));
    return false;
  }
  // Consecutive groups mostly share their shape; the local ids are rewritten only when it changes.
  if (l.local_range[0] != prepared_shape_[0] || l.local_range[1] != prepared_shape_[1]) {
    for (size_t i = 0; i < group_size_; ++i) {
      items_[i]->local_id[0] = i / l.local_range[1];
      items_[i]->local_id[1] = i % l.local_range[1];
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

  failed_ = false;
  arrived_ = 0;
  current_ = 0;
  items_[0]->state = item_state::running;
  switch_to(scheduler_, *items_[0]);
  // Back here when the group ended, failed, or ended a phase with only some at the barrier.
  if (!failed_ && arrived_ != 0) report_divergent_barrier();
  if (failed_) abandon_waiting_items();

  ext::plexa::detail::set_current_work_group(nullptr);
  launch_ = nullptr;
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
