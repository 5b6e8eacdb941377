#pragma once
// A child process forked after the workers started has none of them: it must not wait for work
// that only they would run.

// Runtime internals stay inside the library, so calls between them are direct.
#pragma GCC visibility push(hidden)

namespace sycl {
inline namespace _V1 {
namespace detail {

/// Called by the worker pool once its workers run. From then on a child forked from this process
/// marks itself (a fork handler) as one that has no workers. Thread-safe.
void note_workers_started() noexcept;

/// Raises sycl::exception (errc::runtime), saying to start such children by spawning, in a child
/// process forked after the workers started; does nothing elsewhere. Reads one flag and touches
/// no lock, since a lock held by a parent's thread at the fork stays held in the child.
void refuse_in_forked_child();

}  // namespace detail
}  // namespace _V1
}  // namespace sycl

#pragma GCC visibility pop
