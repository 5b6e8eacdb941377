#pragma once
// Everything an explicit-SIMD kernel may use: register vectors, memory transfers, SLM, barriers
// and math. Kernels include this header and <sycl/nd_item.hpp>, nothing of the host runtime.
#include <sycl/ext/plexa/group_loops.hpp>
#include <sycl/ext/plexa/math.hpp>
#include <sycl/ext/plexa/memory.hpp>
#include <sycl/ext/plexa/multiply_add.hpp>
#include <sycl/ext/plexa/simd.hpp>
#include <sycl/half.hpp>
#include <sycl/nd_item.hpp>
