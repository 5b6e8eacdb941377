#include "stack_overflow_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

// Room for the handler, or for whichever handler it passes a fault on to (Python's faulthandler
// writes a traceback from it).
constexpr size_t signal_stack_bytes = 64 * 1024;

// The calling thread's watch. Initial-exec, so the handler reads it with one load off the thread
// pointer: the general model may allocate on a thread's first access, which a handler must not.
__thread stack_overflow_watch* thread_watch __attribute__((tls_model("initial-exec"))) = nullptr;

// What SIGSEGV did before the handler was installed; written once, before.
struct sigaction previous_action;

// Everything below runs in the signal handler: write(2), no allocation, no stdio.
void write_text(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

void write_decimal(size_t value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  write_text(p);
}

[[noreturn]] void report_overflow(const char* kernel_name, size_t stack_bytes) {
  write_text("plexa: fatal error: stack overflow in kernel ");
  write_text(kernel_name);
  write_text(": a work-item needed more than its ");
  write_decimal(stack_bytes / 1024);
  write_text(" KiB of stack\n");
  abort();
}

// Hands the fault to what was there before, as if this handler had not been installed.
void pass_on(int signal, siginfo_t* info, void* context) {
  if (previous_action.sa_flags & SA_SIGINFO) {
    previous_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
    return;
  }
  // The default action (a fault cannot be ignored): restore it and let the signal arrive again
  // once the handler returns, or the faulting instruction fault again.
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  raise(signal);
}

void on_segv(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (const stack_overflow_watch* watch = thread_watch) {
    size_t stack_bytes = 0;
    if (const char* kernel = watch->kernel_overflowing_at(info->si_addr, &stack_bytes)) {
      report_overflow(kernel, stack_bytes);
    }
  }
  pass_on(signal, info, context);
  errno = saved_errno;
}

void install_handler() {
  sigaction(SIGSEGV, nullptr, &previous_action);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &on_segv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace

stack_overflow_watch::stack_overflow_watch(size_t max_stacks) {
  static const bool installed = (install_handler(), true);
  (void)installed;
  stacks_.reserve(max_stacks);

  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    try {
      signal_stack_ = std::make_unique<fiber_stack>(signal_stack_bytes, 0);
      stack_t ours;
      ours.ss_sp = signal_stack_->bottom();
      ours.ss_size = signal_stack_->size();
      ours.ss_flags = 0;
      if (sigaltstack(&ours, nullptr) != 0) signal_stack_.reset();
    } catch (const std::bad_alloc&) {
      // Without one an overflow still ends the process, by the default action of SIGSEGV.
    }
  }
  thread_watch = this;
}

stack_overflow_watch::~stack_overflow_watch() {
  if (thread_watch == this) thread_watch = nullptr;
  if (signal_stack_) {
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
}

void stack_overflow_watch::watch(const fiber_stack& stack) {
  stacks_.push_back({reinterpret_cast<uintptr_t>(stack.guard_begin()),
                     reinterpret_cast<uintptr_t>(stack.bottom()), stack.size()});
}

const char* stack_overflow_watch::kernel_overflowing_at(const void* address,
                                                        size_t* stack_bytes) const noexcept {
  if (kernel_name_ == nullptr) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (const guarded_stack& s : stacks_) {
    if (at >= s.guard_begin && at < s.guard_end) {
      *stack_bytes = s.size;
      return kernel_name_;
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
