#pragma once
// Operands as the kernels read them: as raw memory, with no lazy negation or conjugation.
#include <ATen/ATen.h>

/// Whether the memory of `operand` holds the values it shows: no lazy negative or conjugate bit.
inline bool is_plain(const at::Tensor& operand) { return !operand.is_neg() && !operand.is_conj(); }

/// `operand` itself when it is plain and contiguous; otherwise a copy on its device into fresh
/// contiguous memory, with the values and sizes it shows. An expanded operand (a zero stride)
/// becomes dense too, so every element of the copy has its own memory to be written to. The copy
/// is queued on the device's current stream and the call does not wait for it. Device memory
/// dropped after a kernel's submission outlives the kernel, so the caller needs to hold the copy
/// only until its kernel is submitted.
inline at::Tensor dense_operand(const at::Tensor& operand) {
  if (is_plain(operand) && operand.is_contiguous()) return operand;
  at::Tensor dense = at::empty(operand.sizes(), operand.options());
  dense.copy_(operand);
  return dense;
}

/// `operand` itself when it is plain, otherwise dense_operand(operand): the strides of a lazily
/// negated or conjugated operand are those of the copy, not its own.
inline at::Tensor plain_operand(const at::Tensor& operand) {
  return is_plain(operand) ? operand : dense_operand(operand);
}
