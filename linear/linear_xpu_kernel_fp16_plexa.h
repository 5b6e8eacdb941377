#pragma once
// The linear operator: a bias-free linear layer on the XPU device.
#include <ATen/ATen.h>

/// output[m, n] = sum over k of input[m, k] × weight(n, k). Up to 8 rows of in_features 4096
/// (weights packed [N/16, 4096, 16]) or 11008 (weights [N, 11008]) run on the binary16 kernels;
/// every other call with an input of at least two dimensions goes to at::linear as it is, and
/// gets its result or its error. Returns at once; the output is complete when the queue of the
/// weights' current stream has run the kernel. Raises c10::Error for inputs it cannot serve.
at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weights);
