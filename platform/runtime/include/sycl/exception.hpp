/*
 * Declares the SYCL error codes, the category they belong to and the exception that carries a code
 * with its message. The is_error_code_enum specialisation lets an errc convert implicitly to
 * std::error_code, so both exception constructors end up with a code in sycl_category.
 */
#pragma once
// SYCL 2020 errors: an exception with an errc code in the SYCL error category.
#include <exception>
#include <string>
#include <system_error>

namespace sycl {
inline namespace _V1 {

// Values are fixed integers; the category's message() maps each one to its text and any other
// integer to a generic unknown-error text.
enum class errc : int {
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

const std::error_category& sycl_category() noexcept;
std::error_code make_error_code(errc code) noexcept;

class exception : public std::exception {
 public:
  exception(std::error_code code, const std::string& message);
  exception(errc code, const std::string& message) : exception(make_error_code(code), message) {}

  const std::error_code& code() const noexcept { return code_; }
  const std::error_category& category() const noexcept { return code_.category(); }
  // The pointer is into message_, so it stays valid only while the exception object lives.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::error_code code_;
  std::string message_;
};

}  // namespace _V1
}  // namespace sycl

namespace std {
template <>
struct is_error_code_enum<sycl::errc> : true_type {};
}  // namespace std
