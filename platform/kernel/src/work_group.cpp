#include <sycl/ext/plexa/detail/work_group.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext::plexa::detail {

namespace {
thread_local work_group_context* current_context = nullptr;
}

work_group_context* current_work_group() noexcept { return current_context; }
void set_current_work_group(work_group_context* context) noexcept { current_context = context; }

}  // namespace ext::plexa::detail
}  // namespace _V1
}  // namespace sycl
