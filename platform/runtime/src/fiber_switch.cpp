#include "fiber_switch.hpp"

#include <cstdint>

#if !defined(__x86_64__)
#error "the fiber switch is written for x86-64 (System V calling convention)"
#endif

// The switch pushes the six callee-saved registers, swaps stack pointers, pops them on the other
// side and continues where that side called it.
//
// How it continues matters more than the rest: the continuation address is loaded from a stack
// that has usually dropped out of L1, and only a correctly predicted jump lets the CPU run ahead
// while that load is served. When both sides called the switch from the same place (work-items
// passing the same barrier, the common case) a `ret` is predicted by the return stack and keeps
// it balanced. When they did not (a work-item ending while the next resumes at a barrier, or
// starting while the last waits at one) the return stack would predict the wrong place, so an
// indirect jump is taken instead, which the branch predictor learns from the pattern of switches.
//
// A fresh stack starts in plexa_fiber_start, which finds the entry function and its argument in
// two of the popped registers. Its CFI marks it as the outermost frame, so unwinders and debuggers
// stop there.
asm(R"(
  .text
  .p2align 4
  .globl plexa_switch_stacks
  .hidden plexa_switch_stacks
  .type plexa_switch_stacks, @function
plexa_switch_stacks:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsp, %r8
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  movq (%rsp), %rax
  cmpq 48(%r8), %rax
  jne 1f
  ret
1:
  addq $8, %rsp
  jmpq *%rax
  .size plexa_switch_stacks, .-plexa_switch_stacks

  .p2align 4
  .type plexa_fiber_start, @function
plexa_fiber_start:
  .cfi_startproc
  .cfi_undefined %rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
  .size plexa_fiber_start, .-plexa_fiber_start
)");

extern "C" __attribute__((visibility("hidden"))) void plexa_fiber_start();

namespace sycl {
inline namespace _V1 {
namespace detail {

void* prepare_stack(void* top, void (*entry)(void*), void* argument) {
  // From the saved stack pointer up: r15, r14, r13, r12, rbx, rbp as the switch pops them, then
  // the address its `ret` goes to. The frame sits 8 bytes below a 16-byte boundary so that the
  // stack is aligned again at plexa_fiber_start's call, as the ABI asks.
  auto* frame = reinterpret_cast<uintptr_t*>(static_cast<char*>(top) - 72);
  frame[0] = 0;                                              // r15
  frame[1] = 0;                                              // r14
  frame[2] = reinterpret_cast<uintptr_t>(entry);             // r13
  frame[3] = reinterpret_cast<uintptr_t>(argument);          // r12
  frame[4] = 0;                                              // rbx
  frame[5] = 0;                                              // rbp
  frame[6] = reinterpret_cast<uintptr_t>(&plexa_fiber_start);  // return address
  frame[7] = 0;
  frame[8] = 0;
  return frame;
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
