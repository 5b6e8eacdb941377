#pragma once
// Operands as the kernels read them: as raw memory, with no lazy negation or conjugation.
#include <ATen/ATen.h>

/// `operand` itself, or, for a lazily negated or conjugated view (whose memory holds other values
/// than it shows), a copy on its device with the values it shows and its sizes and strides, so
/// that every shape and stride check made on `operand` holds for the copy too. The copy is
/// queued on the device's current stream and the call does not wait for it. Device memory dropped
/// after a kernel's submission outlives the kernel, so the caller needs to hold the copy only
/// until its kernel is submitted.
inline at::Tensor plain_operand(const at::Tensor& operand) {
  if (!operand.is_neg() && !operand.is_conj()) return operand;
  at::Tensor plain = at::empty_strided(operand.sizes(), operand.strides(), operand.options());
  plain.copy_(operand);
  return plain;
}
