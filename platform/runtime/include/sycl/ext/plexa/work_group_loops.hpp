#pragma once
// The process-wide switch for work-groups run as loops (see <sycl/ext/plexa/group_loops.hpp>).

namespace sycl {
inline namespace _V1 {
namespace ext::plexa {

/// Lets kernels run their work-groups as loops (true, the default) or makes every group run as
/// fibers (false), so that tests can compare both ways. Thread-safe; groups already running keep
/// the way they started in.
void set_work_group_loops(bool allowed);
/// The current setting.
bool work_group_loops();

}  // namespace ext::plexa
}  // namespace _V1
}  // namespace sycl
