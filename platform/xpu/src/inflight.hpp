#pragma once
// Memory released while submitted kernels may still use it: kept until they have run.
//
// The queue of every XPU stream notes each submission here before its kernel can run
// (streams.cpp). A release waits for every submission noted before it: a caller may drop its
// tensors right after a launch, and the kernel still reads and writes valid memory.
#include <cstddef>

#include <sycl/event.hpp>

namespace xpu {

/// Notes a submitted command. Cheap; does not wait. Thread-safe. Raises std::bad_alloc when the
/// registry cannot grow; then nothing is noted (and the queue withdraws the submission).
void track_submission(const sycl::event& event);

/// Calls `release(context)` once every command noted before this call has run: at once (on the
/// calling thread) when none is pending, otherwise from a later call into this registry (an
/// allocation, a release, a noted submission or a synchronisation). Thread-safe; never throws.
void release_after_submissions(void* context, void (*release)(void*)) noexcept;

/// Runs the releases whose commands have all run. Cheap when nothing is deferred. Thread-safe.
void reclaim_released_memory() noexcept;

/// Blocks until every release deferred before this call has run: waits for the commands they
/// wait for (their errors stay with their queues), then runs the releases that are due.
/// Thread-safe; must not be called from inside a kernel.
void wait_for_deferred_releases();

/// How many releases still wait for their commands.
size_t deferred_release_count() noexcept;

/// How many noted submissions the registry still holds (pending ones, and completed ones not yet
/// swept out from behind a pending one).
size_t noted_submission_count() noexcept;

}  // namespace xpu
