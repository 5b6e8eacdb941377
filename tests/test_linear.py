"""The linear operator: zerbin.forward on the XPU device.

Kernel results are compared bit for bit with the reference model of the kernels' binary16
summation orders (linear_reference.py); results of the framework's linear with a float64 product.
"""
import contextlib
import functools
import sys

import numpy as np
import pytest
import torch

import guarded_memory
import xpu_platform
import xpu_test_kernels
import zerbin
import linear_reference as reference
from conftest import assert_check_failure, errors_seen_by_a_user
from sentinel_storage import SentinelStorage
from tensor_builders import misaligned, xpu  # noqa: F401  (used by the evaluated calls)


def to_xpu(array):
    return torch.from_numpy(np.ascontiguousarray(array)).to("xpu")


def run(x, weights):
    """zerbin.forward on the XPU device, synchronised, as a numpy array."""
    if not isinstance(weights, torch.Tensor):
        weights = to_xpu(weights)
    output = zerbin.forward(to_xpu(x), weights)
    xpu_platform.synchronize()
    return output.cpu().numpy()


def assert_bits_equal(actual, expected):
    assert actual.shape == expected.shape
    mismatched = np.flatnonzero(actual.view(np.uint16) != expected.view(np.uint16))
    assert mismatched.size == 0, (
        f"{mismatched.size} of {actual.size} values differ, first at flat index {mismatched[0]}: "
        f"{actual.flat[mismatched[0]]} instead of {expected.flat[mismatched[0]]}")


@functools.lru_cache(maxsize=None)
def random_case(k, n):
    """Eight input rows, the weights on the device in the operator's layout, and the reference
    output of all eight rows. Rows are independent, so M rows compare with the first M."""
    rng = np.random.default_rng(k * 100003 + n)
    x = rng.standard_normal((8, k)).astype(np.float16)
    weights = rng.standard_normal((n, k)).astype(np.float16)
    if k == 4096:
        return x, to_xpu(reference.pack_weights(weights)), reference.linear_dim4096(x, weights)
    return x, to_xpu(weights), reference.linear_dim11008(x, weights)


@pytest.mark.parametrize("m", range(1, 9))
@pytest.mark.parametrize("k, n", [(4096, 16), (4096, 48), (4096, 4096), (4096, 11008),
                                  (11008, 4), (11008, 12), (11008, 4096)])
def test_kernel_matches_the_summation_order_bit_for_bit(k, n, m):
    x, weights, expected = random_case(k, n)
    assert_bits_equal(run(x[:m], weights), expected[:m])


def rows_stay_inside_input_and_output(k, feature_counts):
    """Runs in guarded memory (guarded_memory.py). For M = 1..8 the input is rows 2 .. M+1 of a
    storage whose rows 0 and 1 are NaN and which ends with row M+1, where an inaccessible page
    begins: reading a row before the input poisons the result, reading one after it faults. The
    operator's output ends at an inaccessible page (M·N·2 bytes a multiple of 64) or holds the
    untouched fill up to one. Every output bit is the reference's; the input storage is unchanged.
    Returns the number of calls made."""
    calls = 0
    for n in feature_counts:
        x, weights, expected = random_case(k, n)
        for m in range(1, 9):
            print(f"in_features {k}, N = {n}, M = {m}", file=sys.stderr, flush=True)
            source = SentinelStorage(torch.from_numpy(x[:m]), before=2 * k)
            guarded_memory.assert_ends_its_block(source.view)
            output = zerbin.forward(source.view, weights)
            xpu_platform.synchronize()
            guarded_memory.assert_alone_in_its_block(output)
            assert_bits_equal(output.cpu().numpy(), expected[:m])
            source.assert_unchanged()
            calls += 1
    return calls


@pytest.mark.parametrize("k, feature_counts", [(4096, (32, 48)), (11008, (12, 32))],
                         ids=["in_features 4096", "in_features 11008"])
def test_kernels_read_only_the_input_rows_and_write_only_the_output(k, feature_counts):
    calls = guarded_memory.run_guarded(rows_stay_inside_input_and_output, k, feature_counts)
    assert calls == 8 * len(feature_counts)


def constant_case(x_value, weight_value):
    return np.full((1, 4096), x_value, np.float16), np.full((16, 4096), weight_value, np.float16)


def order_case():
    # Weights 32 at positions 0..63 and 1/64 elsewhere: the partial of work-item 0 is 2048 and every
    # other partial 1. The kernel's order gives 2096; left to right gives 2048, exact 2112.
    x, weights = constant_case(1, 1 / 64)
    weights[:, :64] = 32
    return x, weights


@pytest.mark.parametrize("rows", [1, 5])
@pytest.mark.parametrize("case, expected", [
    pytest.param(lambda: constant_case(1, 1), 4096.0, id="ones"),
    pytest.param(lambda: constant_case(16, 1), np.inf, id="overflow to infinity"),
    pytest.param(order_case, 2096.0, id="summation order"),
])
def test_worked_examples(case, expected, rows):
    x, weights = case()
    output = run(np.repeat(x, rows, axis=0), reference.pack_weights(weights))
    assert output.shape == (rows, 16)
    assert (output == np.float16(expected)).all()


@pytest.mark.parametrize("k, weights_shape", [(4096, (16, 4096, 16)), (11008, (12, 11008))])
def test_no_rows_give_an_empty_output(k, weights_shape):
    output = zerbin.forward(torch.zeros(0, k).half().to("xpu"),
                            torch.zeros(weights_shape).half().to("xpu"))
    xpu_platform.synchronize()
    n = weights_shape[0] * (16 if len(weights_shape) == 3 else 1)
    assert output.shape == (0, n) and output.dtype == torch.half and output.device.type == "xpu"


def float64_linear(x, weights):
    return x.double() @ weights.double().T


@pytest.mark.parametrize("m, k, dtype", [
    pytest.param(9, 4096, torch.float32, id="9 rows"),
    pytest.param(9, 11008, torch.float32, id="9 rows in_features 11008"),
    pytest.param(9, 4096, torch.float16, id="9 rows binary16"),
    pytest.param(3, 1000, torch.float32, id="in_features without a kernel"),
])
def test_framework_linear_serves_what_the_kernels_do_not(m, k, dtype):
    x = torch.randn(m, k).to(dtype)
    weights = (torch.randn(40, k) / k ** 0.5).to(dtype)
    output = zerbin.forward(x.to("xpu"), weights.to("xpu"))
    xpu_platform.synchronize()
    assert output.shape == (m, 40) and output.dtype == dtype and output.device.type == "xpu"
    torch.testing.assert_close(output.cpu().double(), float64_linear(x, weights),
                               rtol=2e-3, atol=2e-3 * k ** 0.5)


def outcome(call):
    """What `call` gives: ("result", its value) or ("error", the first line of its message)."""
    try:
        return "result", call()
    except RuntimeError as error:
        return "error", str(error).splitlines()[0]


# Calls that the kernels do not serve reach the framework's linear with the operands as they are,
# whatever their ranks: every one gets what torch's linear gives on the CPU, result or error.
# name: (input shape, weights shape)
FRAMEWORK_CALLS = {
    "3-d input of 9 rows": ((9, 3, 64), (40, 64)),
    "1-d weights": ((9, 64), (64,)),
    "3-d input, in_features without a kernel": ((2, 3, 64), (40, 64)),
    "3-d input whose size 1 is no in_features of a kernel": ((2, 3, 4096), (16, 4096)),
    "packed weights, 9 rows": ((9, 4096), (2, 4096, 16)),
    "0-d weights, 9 rows": ((9, 64), ()),
    "in_features differ": ((9, 64), (40, 32)),
}


@pytest.mark.parametrize("name", FRAMEWORK_CALLS)
def test_framework_linear_serves_calls_of_any_rank_as_on_the_cpu(name):
    input_shape, weights_shape = FRAMEWORK_CALLS[name]
    generator = torch.Generator().manual_seed(5)
    # Small integers: every summation order gives the same exact sums.
    x = torch.randint(-8, 8, input_shape, generator=generator).float()
    weights = torch.randint(-8, 8, weights_shape, generator=generator).float()
    expected = outcome(lambda: torch.nn.functional.linear(x, weights))
    got = outcome(lambda: zerbin.forward(x.to("xpu"), weights.to("xpu")).cpu())
    assert got[0] == expected[0], got[1]
    if expected[0] == "error":
        assert got[1] == expected[1]
    else:
        assert torch.equal(got[1], expected[1])


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("k, n", [(4096, 48), (11008, 12)])
def test_float_and_double_compute_in_binary16(dtype, k, n):
    # The kernels compute on binary16 copies of input and weights (rounded to nearest even) and
    # the result comes back in the input's element type. The values are binary32 ones, so that
    # double data rounds to binary16 alike whether or not it passes binary32 on the way.
    rng = np.random.default_rng(7)
    x = rng.standard_normal((3, k)).astype(np.float32)
    weights = rng.standard_normal((n, k)).astype(np.float32)
    x16, weights16 = x.astype(np.float16), weights.astype(np.float16)
    if k == 4096:
        expected, layout = reference.linear_dim4096(x16, weights16), reference.pack_weights(weights)
    else:
        expected, layout = reference.linear_dim11008(x16, weights16), weights
    output = zerbin.forward(torch.from_numpy(x).to(dtype).to("xpu"),
                            torch.from_numpy(layout).to(dtype).to("xpu"))
    xpu_platform.synchronize()
    assert output.dtype == dtype and output.shape == (3, n)
    assert torch.equal(output.cpu(), torch.from_numpy(expected).to(dtype))


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
@pytest.mark.parametrize("negated", [0, 1], ids=["input", "weights"])
@pytest.mark.parametrize("k, n", [(4096, 48), (11008, 12)])
def test_negative_views_are_read_with_their_values(k, n, negated, dtype):
    x, weights, _ = random_case(k, n)
    operands = [to_xpu(x[:3]).to(dtype), weights.to(dtype)]
    materialised = list(operands)
    materialised[negated] = (-operands[negated].cpu()).to("xpu")
    operands[negated] = operands[negated]._neg_view()
    output = zerbin.forward(*operands)
    xpu_platform.synchronize()
    assert torch.equal(output.cpu(), zerbin.forward(*materialised).cpu())


@pytest.mark.parametrize("rows", [3, 9], ids=["kernel", "framework"])
@pytest.mark.parametrize("negated", [0, 1], ids=["input", "weights"])
def test_expanded_negative_views_are_served_as_their_values(negated, rows):
    """An operand expanded from one row (stride 0) and lazily negated gets what the same values
    without the lazy bit get."""
    x, weights, _ = random_case(11008, 12)
    operands = [to_xpu(np.resize(x, (rows, 11008))), weights]
    row = operands[negated][:1]
    negated_view, materialised = list(operands), list(operands)
    negated_view[negated] = (-row).expand_as(operands[negated])._neg_view()
    materialised[negated] = row.expand_as(operands[negated])
    got = outcome(lambda: zerbin.forward(*negated_view).cpu())
    expected = outcome(lambda: zerbin.forward(*materialised).cpu())
    assert got[0] == expected[0] and (got[1] == expected[1] if got[0] == "error"
                                      else torch.equal(got[1], expected[1]))


# ---------------------------------------------------------------------------------------------
# Launches: kernel names, ranges, records.

KERNEL_NAMES = {
    ("double", 4096): "_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_"
                      "V17handlerEE_clES9_EUlNS7_7nd_itemILi2EEEE_",
    ("double", 11008): "_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_"
                       "V17handlerEE0_clES9_EUlNS7_7nd_itemILi2EEEE_",
    ("float", 4096): "_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_"
                     "V17handlerEE_clES9_EUlNS7_7nd_itemILi2EEEE_",
    ("float", 11008): "_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_yyyN3c106DeviceEENKUlRN4sycl3_"
                      "V17handlerEE0_clES9_EUlNS7_7nd_itemILi2EEEE_",
    ("half", 4096): "_ZTSZZ23qlinear_xpu_kernel_fp16IN3c104HalfEEvPKT_S4_PS2_yyyNS0_6DeviceEENKUlRN4"
                    "sycl3_V17handlerEE_clESA_EUlNS8_7nd_itemILi2EEEE_",
    ("half", 11008): "_ZTSZZ23qlinear_xpu_kernel_fp16IN3c104HalfEEvPKT_S4_PS2_yyyNS0_6DeviceEENKUlRN4"
                     "sycl3_V17handlerEE0_clESA_EUlNS8_7nd_itemILi2EEEE_",
}
DTYPE_NAMES = {torch.float16: "half", torch.float32: "float", torch.float64: "double"}


def test_device_images_carry_the_six_kernels():
    linear = [image for image in xpu_platform.device_images()
              if any("qlinear_xpu_kernel_fp16" in kernel["name"] for kernel in image["kernels"])]
    found = {(tuple(image["required_aspects"]), kernel["name"], kernel["slm_bytes"])
             for image in linear for kernel in image["kernels"]}
    slm = {4096: 16384, 11008: 384}
    aspects = {"half": ("fp16",), "float": ("fp16",), "double": ("fp16", "fp64")}
    assert found == {(aspects[t], name, slm[k]) for (t, k), name in KERNEL_NAMES.items()}
    assert len(linear) == 2
    for image in linear:
        assert image["explicit_simd"] and image["required_sub_group_size"] == 1
        assert image["optimisation_level"] == 2


@contextlib.contextmanager
def recording():
    """Records the kernel submissions made inside the block; yields a function that returns the
    records so far."""
    xpu_platform.synchronize()
    xpu_platform.profiler_start()
    try:
        yield xpu_platform.profiler_records
    finally:
        xpu_platform.profiler_stop()


@pytest.mark.parametrize("m, k, n, dtype, global_range, local_range", [
    (1, 4096, 4096, torch.float16, (16384, 1), (64, 1)),
    (8, 4096, 4096, torch.float16, (16384, 1), (64, 1)),
    (2, 4096, 11008, torch.float16, (44032, 1), (64, 1)),
    (0, 4096, 48, torch.float16, (192, 0), (64, 1)),
    (1, 11008, 4096, torch.float16, (11264, 4), (11, 4)),
    (8, 11008, 4096, torch.float32, (11264, 4), (11, 4)),
    (0, 11008, 12, torch.float64, (33, 4), (11, 4)),
])
def test_one_launch_per_call_with_its_range_and_location(m, k, n, dtype, global_range,
                                                         local_range):
    x = torch.zeros(m, k, dtype=dtype, device="xpu")
    shape = (n // 16, 4096, 16) if k == 4096 else (n, 11008)
    weights = torch.zeros(shape, dtype=dtype, device="xpu")
    with recording() as records:
        zerbin.forward(x, weights)
        (record,) = records()
    assert record["name"] == "nexor_kernel"
    assert record["kernel_name"] == KERNEL_NAMES[(DTYPE_NAMES[dtype], k)]
    assert (record["global_range"], record["local_range"]) == (global_range, local_range)
    assert (record["file"], record["function"], record["line"], record["column"]) == (
        "linear_xpu_kernel_fp16_plexa", "qlinear_xpu_kernel_fp16", 423 if k == 4096 else 434, 25)


@pytest.mark.parametrize("m, k", [(9, 4096), (2, 1000)])
def test_framework_linear_launches_no_kernel(m, k):
    x, weights = torch.randn(m, k, device="xpu"), torch.randn(32, k, device="xpu")
    with recording() as records:
        zerbin.forward(x, weights)
        assert records() == []


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64])
def test_call_returns_before_the_kernel_has_run(dtype):
    """With the stream held by a kernel that waits for the host, the call still returns: the
    kernel, and for Float and Double the binary16 copies of the operands and the conversion of
    the result, are queued work."""
    x, weights, expected = random_case(4096, 48)
    x, weights = to_xpu(x).to(dtype), weights.to(dtype)
    flag = torch.zeros(1, dtype=torch.int32, device="xpu")
    seen = torch.zeros(1, dtype=torch.int32, device="xpu")
    xpu_test_kernels.wait_for_flag(flag, seen, timeout_ms=10000)
    output = zerbin.forward(x, weights)
    xpu_test_kernels.open_gate(flag)  # a call that waited for the stream met the timeout first
    xpu_platform.synchronize()
    assert seen.cpu().item() == 1, "the call waited for the held stream"
    assert torch.equal(output.cpu(), torch.from_numpy(expected).to(dtype))


# ---------------------------------------------------------------------------------------------
# Refused calls: each raises before anything is allocated or launched.

# name: (call, message pattern)
REFUSALS = {
    "2-d weights for 4096": ("zerbin.forward(xpu(1, 4096), xpu(64, 4096))",
                             r"weights must be packed as \[N/16, 4096, 16\] for in_features 4096"),
    "blocks of 8 features": ("zerbin.forward(xpu(1, 4096), xpu(2, 4096, 8))",
                             r"weights must be packed as \[N/16, 4096, 16\]"),
    "blocks of 2048 positions": ("zerbin.forward(xpu(1, 4096), xpu(2, 2048, 16))",
                                 r"weights must be packed as \[N/16, 4096, 16\]"),
    "packed weights for 11008": ("zerbin.forward(xpu(1, 11008), xpu(1, 11008, 16))",
                                 r"weights must be \[N, 11008\] for in_features 11008"),
    "6 features for 11008": ("zerbin.forward(xpu(1, 11008), xpu(6, 11008))",
                             "weights must have a multiple of 4 output features"),
    "3-d input": ("zerbin.forward(xpu(1, 4096, 2), xpu(1, 4096, 16))",
                  r"input must be two-dimensional \[M, K\], got \[1, 4096, 2\]"),
    # Sizes that cannot be read as [M, K].
    "1-d input": ("zerbin.forward(xpu(4096), xpu(1, 4096, 16))",
                  r"input must be two-dimensional \[M, K\], got \[4096\]"),
    "0-d input": ("zerbin.forward(xpu(()), xpu(16, 4096))",
                  r"input must be two-dimensional \[M, K\], got \[\]"),
    "0-d weights for 4096": ("zerbin.forward(xpu(1, 4096), xpu(()))",
                             r"weights must be packed as \[N/16, 4096, 16\] for in_features 4096, "
                             r"got \[\]"),
    "1-d weights for 11008": ("zerbin.forward(xpu(2, 11008), xpu(11008))",
                              r"weights must be \[N, 11008\] for in_features 11008, got \[11008\]"),
    "two devices": ("zerbin.forward(xpu(1, 4096, device='xpu:1'), xpu(1, 4096, 16))",
                    "input and weights must be on the same XPU device"),
    "misaligned input": ("zerbin.forward(misaligned(1, 4096), xpu(1, 4096, 16))",
                         "input data must be 4-byte aligned"),
    "misaligned weights": ("zerbin.forward(xpu(2, 11008), misaligned(4, 11008))",
                           "weights data must be 4-byte aligned"),
    "too many features for 4096": (
        "zerbin.forward(xpu(1, 4096), torch.empty(32769, 4096, 16, dtype=torch.half, "
        "device='xpu'))", "in_features 4096 serves at most 524288"),
    "too many features for 11008": (
        "zerbin.forward(xpu(1, 11008), torch.empty(195084, 11008, dtype=torch.half, "
        "device='xpu'))", "in_features 11008 serves at most 195083"),
}


@pytest.mark.parametrize("name", REFUSALS)
def test_refused_calls(name):
    call, message = REFUSALS[name]
    with recording() as records:
        with pytest.raises(RuntimeError, match=message):
            eval(call)
        assert records() == []


# name: (call, function, file, line, message)
FAILURES = {
    "bfloat16": ("zerbin.forward(xpu(1, 4096, dtype=torch.bfloat16), "
                 "xpu(1, 4096, 16, dtype=torch.bfloat16))",
                 "operator()", "linear_xpu_kernel_fp16_plexa", 459,
                 "\"qlinear_forward_xpu\" not implemented for 'BFloat16'"),
    "int": ("zerbin.forward(xpu(1, 11008, dtype=torch.int32), xpu(4, 11008, dtype=torch.int32))",
            "operator()", "linear_xpu_kernel_fp16_plexa", 459,
            "\"qlinear_forward_xpu\" not implemented for 'Int'"),
}


@pytest.fixture(scope="module")
def user_errors():
    calls = {name: call for name, (call, *_) in FAILURES.items()}
    calls["half input, float weights"] = (
        "zerbin.forward(xpu(1, 4096), xpu(1, 4096, 16, dtype=torch.float32))")
    return errors_seen_by_a_user(calls)


@pytest.mark.parametrize("name", FAILURES)
def test_element_types_without_kernel_fail_in_the_dispatch(name, user_errors):
    call, function, file, line, message = FAILURES[name]
    assert_check_failure(user_errors[name], message, function, file, line)
    with recording() as records:
        with pytest.raises(RuntimeError, match=message):
            eval(call)
        assert records() == []


def test_weights_of_another_element_type_fail_in_the_framework(user_errors):
    text = user_errors["half input, float weights"]
    assert text.startswith("expected scalar type Half but found Float")
