/*
 * Keeps one work_group_context pointer per thread, null until set_current_work_group stores a
 * value for the calling thread.
 */
#include <sycl/ext/plexa/detail/work_group.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa::detail {

__thread work_group_context* thread_work_group = nullptr;

void set_current_work_group(work_group_context* context) noexcept { thread_work_group = context; }

}  // namespace ext::plexa::detail
}  // namespace _V1
}  // namespace sycl
