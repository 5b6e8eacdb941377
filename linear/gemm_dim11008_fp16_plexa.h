#pragma once
// The binary16 linear kernel for in_features 11008 (row-major weights), device side.
#include <sycl/nd_item.hpp>

/// Body of the in_features 11008 kernel, called once per work-item. output[m][n] = sum over k of
/// weights[n][k] × input[m][k] for m < rows and n < 4·G, every product and sum in binary16.
///
/// Launch: global {11·G, 4}, work-group {11, 4}, G = N / 4 groups along dimension 0; 384 bytes
/// of shared local memory. weights is [N][11008], input [rows][11008], output [rows][N], all
/// binary16 at 4-byte-aligned addresses; N a multiple of 4 and 22016·N below 2^32; rows at most 8
/// in practice (any non-negative value works). Reads no input row at or beyond `rows` and writes
/// nothing but output rows below `rows`. Checks nothing: the caller keeps these limits.
void gemmCommonDim11008Fp16NoReshape(unsigned char* weights, unsigned char* input,
                                     unsigned char* output, int rows, sycl::nd_item<2>& item);
