#pragma once
// What the emulated device's queues add to SYCL's: their bound on launches in flight, and queues
// that announce each submission to an observer before it can run.
#include <cstddef>
#include <functional>

#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/queue.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// How many submitted launches a queue holds before submit() blocks: about what a GPU driver's
/// launch queue holds. A host loop that never waits runs this far ahead of the device and no
/// further, so what it keeps alive for pending launches (their records, and the memory released
/// while they are pending) stays bounded, while the lead still covers far more than any host
/// stall: a thousand launches are milliseconds of device time for the smallest kernels and
/// seconds for large ones.
inline constexpr size_t max_launches_in_flight = 1024;

/// Once a submitter blocks, it resumes when the queue has run down to this many launches: it
/// then submits a run of launches in one go instead of waking for every launch the device ends,
/// and the device still has hundreds queued meanwhile.
inline constexpr size_t resume_launches_in_flight = max_launches_in_flight * 3 / 4;

/// Called by an observed queue with the event of each submission, on the submitting thread, after
/// the command group and its checks and before the launch can start. When it throws, the
/// submission is withdrawn, nothing of it runs, and submit() raises what it threw.
using submission_observer = std::function<void(const event&)>;

/// A new in-order queue on `dev` that hands every submission to `observer` first (see
/// submission_observer). Copies of the queue share the observer.
queue make_observed_queue(const device& dev, submission_observer observer);

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
