/*
 * Defines the one SYCL error category, named "sycl", and builds error codes and exceptions on it.
 * sycl_category returns a function-local static, so every code made by make_error_code refers to
 * the same category object and codes compare equal across calls.
 */
#include <sycl/exception.hpp>

namespace sycl {
inline namespace _V1 {

namespace {

class sycl_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::success: return "success";
      case errc::runtime: return "runtime error";
      case errc::kernel: return "kernel error";
      case errc::accessor: return "accessor error";
      case errc::nd_range: return "invalid nd_range";
      case errc::event: return "event error";
      case errc::kernel_argument: return "invalid kernel argument";
      case errc::build: return "build error";
      case errc::invalid: return "invalid object";
      case errc::memory_allocation: return "memory allocation failed";
      case errc::platform: return "platform error";
      case errc::profiling: return "profiling error";
      case errc::feature_not_supported: return "feature not supported";
      case errc::kernel_not_supported: return "kernel not supported by the device";
      case errc::backend_mismatch: return "backend mismatch";
    }
    // Reached for integers outside the enumeration: code 99, for example, gives "unknown sycl
    // error 99".
    return "unknown sycl error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& sycl_category() noexcept {
  // Initialised once on first use, thread-safely by the rules for static locals; every error_code
  // keeps a reference to this object, which lives until the program ends.
  static const sycl_error_category category;
  return category;
}

std::error_code make_error_code(errc code) noexcept {
  return std::error_code(static_cast<int>(code), sycl_category());
}

exception::exception(std::error_code code, const std::string& message)
    : code_(code), message_(message) {}

}  // namespace _V1
}  // namespace sycl
