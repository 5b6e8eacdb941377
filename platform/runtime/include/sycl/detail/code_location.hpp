#pragma once
// Where a submission was made, as the profiler reports it.

namespace sycl {
inline namespace _V1 {
namespace detail {

/// A source location: file, function, line and column. Holds the pointers it is given; callers
/// pass string literals.
class code_location {
 public:
  constexpr code_location(const char* file = nullptr, const char* function = nullptr,
                          unsigned long line = 0, unsigned long column = 0) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}

  static constexpr code_location current(const char* file = __builtin_FILE(),
                                         const char* function = __builtin_FUNCTION(),
                                         unsigned long line = __builtin_LINE(),
                                         unsigned long column = 0) noexcept {
    return code_location(file, function, line, column);
  }

  constexpr const char* fileName() const noexcept { return file_; }
  constexpr const char* functionName() const noexcept { return function_; }
  constexpr unsigned long lineNumber() const noexcept { return line_; }
  constexpr unsigned long columnNumber() const noexcept { return column_; }

 private:
  const char* file_;
  const char* function_;
  unsigned long line_;
  unsigned long column_;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
