#pragma once
// Fault injection into the submission registry, for the backend's tests only: not part of the
// extension interface (include/xpu), and nothing outside the tests calls it.
#include <cstddef>

namespace xpu::test_support {

/// Makes the next `count` calls of track_submission fail with std::bad_alloc before they note
/// anything, as when the registry cannot grow. Thread-safe.
void fail_next_submission_notes(size_t count) noexcept;

}  // namespace xpu::test_support
