"""Seeded random calls of both operators with good, bad and edge inputs, each operand a view inside
a larger storage of sentinels (NaN), run in guarded memory (guarded_memory.py).

Every case knows its outcome in advance: either the operator's RuntimeError, whose message starts
with the expected text (naming the argument), or a result equal to the reference: bit for bit for
the linear kernels (linear_reference.py), within a rounding bound for the framework's linear and
for attention (reference_attention.py). After every call, errors included, each operand's storage
is unchanged, the output fills its own guarded block, and no block was written before its start.
A failing case prints its seed and index; rerun it alone with run_linear_case / run_sdp_case."""
import sys

import numpy as np
import pytest
import torch

import guarded_memory
import linear_reference
from hard_values import canonical_bits
import xpu_platform
import zerbin
from reference_attention import attention as reference_attention
from sentinel_storage import SentinelStorage

CASES_PER_OPERATOR = 150


def describe(case):
    return ", ".join(f"{key} = {value}" for key, value in case.items())


def call_and_check(call, operands, case):
    """Runs `call` on the operands' views; returns its output, or None when it raised the case's
    expected error. Either way every operand storage is unchanged afterwards."""
    expected_error = case.get("error")
    try:
        output = call(*(operand.view for operand in operands))
    except RuntimeError as error:
        assert expected_error is not None, f"unexpected error: {error}"
        assert str(error).startswith(expected_error), f"error {str(error)!r}"
        output = None
    else:
        assert expected_error is None, f"no error, expected {expected_error!r}"
        xpu_platform.synchronize()
        if output.numel():
            guarded_memory.assert_alone_in_its_block(output)
    for operand in operands:
        operand.assert_unchanged()
    return output


def draw(faults, seed, index):
    """The random generator of case `index` and its fault: each fault of the list in turn."""
    return np.random.default_rng([seed, index]), faults[index % len(faults)]


def padding(rng, misaligned=False):
    """Sentinel elements before a view: even for Half data (4-byte aligned), odd to misalign."""
    return 2 * int(rng.integers(0, 40)) + (1 if misaligned else 0)


# ---------------------------------------------------------------------------------------------
# forward(input, weights)

TORCH_TYPES = {"half": torch.float16, "float": torch.float32, "double": torch.float64,
               "bfloat16": torch.bfloat16, "int": torch.int32}
NUMPY_TYPES = {"half": np.float16, "float": np.float32, "double": np.float64}


def linear_values(rng, shape, kind):
    """float32 values (binary16 inputs round them to nearest even): normal at a random scale, with
    zeros, infinities, NaNs, subnormal binary16 values and values that overflow binary16 sums."""
    scale = rng.choice([1.0, 1 / 64, 8.0, 2.0 ** -20])
    values = (rng.standard_normal(shape) * scale).astype(np.float32)
    if kind == "specials" and values.size:
        flat = values.reshape(-1)
        picks = rng.integers(0, flat.size, size=min(flat.size, 6))
        flat[picks] = rng.choice(np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 6e-8, 300.0],
                                          np.float32), size=picks.size)
    return values


# Each fault comes up once in every len(LINEAR_FAULTS) cases, "none" (a call to serve) most often.
LINEAR_FAULTS = ["none"] * 10 + [
    "input on cpu", "weights on cpu", "input not contiguous", "weights not contiguous",
    "3-d input", "1-d input", "1-d weights",
    # These need a call that would run a kernel (at most 8 rows, in_features 4096 or 11008).
    "misaligned input", "misaligned weights", "other device", "bfloat16", "int",
    "weights of another type", "weights layout", "features not a multiple of 4"]
KERNEL_PATH_FAULTS = LINEAR_FAULTS[17:]


def linear_case(seed, index):
    """A forward call: sizes, element type, layout and at most one fault, and the outcome."""
    rng, fault = draw(LINEAR_FAULTS, seed, index)
    if fault == "features not a multiple of 4":
        path = "11008"
    elif fault in KERNEL_PATH_FAULTS:
        path = str(rng.choice(["4096", "11008"]))
    else:
        path = str(rng.choice(["4096", "11008", "4096", "11008", "framework"]))
    case = {"seed": seed, "index": index, "fault": fault,
            "dtype": str(rng.choice(["half"] * 6 + ["float", "double"]))}
    if path == "framework":
        case.update(k=int(rng.choice([64, 1000, 4095, 4096, 11008])), m=int(rng.integers(0, 11)),
                    n=int(rng.choice([3, 16, 40])), packed=False)
        if case["k"] in (4096, 11008):
            case["m"] = int(rng.integers(9, 12))  # more rows than the kernels serve
    else:
        k = int(path)
        n = int(rng.choice([16, 32, 48]) if k == 4096 else rng.choice([4, 8, 12, 20]))
        case.update(k=k, m=int(rng.integers(0, 9)), n=n, packed=k == 4096)
    kernel_path = case["m"] <= 8 and case["k"] in (4096, 11008)
    # Infinities and NaNs where the kernels' own summation order is modelled bit for bit.
    case["values"] = str(rng.choice(["normal", "normal", "specials"]) if kernel_path else "normal")
    if fault == "input not contiguous" and case["m"] < 2:
        case["m"] = 2
    if fault == "misaligned input" and case["m"] < 1:
        case["m"] = 1  # an empty tensor has no data address to misalign
    if fault in ("misaligned input", "misaligned weights", "weights of another type"):
        case["dtype"] = "half"
    if fault in ("bfloat16", "int"):
        case["dtype"] = fault
    case["error"] = {
        "none": None,
        "input on cpu": "input must be a XPU tensor",
        "weights on cpu": "weights must be a XPU tensor",
        "input not contiguous": "input must be contiguous",
        "weights not contiguous": "weights must be contiguous",
        "3-d input": "input must be two-dimensional [M, K]",
        "1-d input": "input must be two-dimensional [M, K]",
        "1-d weights": ("weights must be packed as [N/16, 4096, 16]" if case["k"] == 4096
                        else "weights must be [N, 11008]"),
        "misaligned input": "input data must be 4-byte aligned",
        "misaligned weights": "weights data must be 4-byte aligned",
        "other device": "input and weights must be on the same XPU device",
        "bfloat16": "\"qlinear_forward_xpu\" not implemented for 'BFloat16'",
        "int": "\"qlinear_forward_xpu\" not implemented for 'Int'",
        "weights of another type": "expected scalar type",
        "weights layout": ("weights must be packed as [N/16, 4096, 16]" if case["k"] == 4096
                           else "weights must be [N, 11008]"),
        "features not a multiple of 4": "weights must have a multiple of 4 output features",
    }[fault]
    if fault in ("3-d input", "1-d weights") and not kernel_path:
        case["error"] = framework_linear_error(case)
    return case


def framework_linear_error(case):
    """The first line of what torch's linear on the CPU raises for the case's shapes: the
    framework's linear receives the operands as they are."""
    m, k, n = case["m"], case["k"], case["n"]
    x = torch.zeros((m, k, 1) if case["fault"] == "3-d input" else (m, k))
    w = torch.zeros(n * k) if case["fault"] == "1-d weights" else torch.zeros(n, k)
    try:
        torch.nn.functional.linear(x, w)
    except RuntimeError as error:
        return str(error).splitlines()[0]
    raise AssertionError(f"torch's linear serves {describe(case)}")


def linear_operands(case, rng):
    """(input, weights) as SentinelStorages, and the float32 values of input [M, K] and of the
    weights [N, K] before any layout."""
    m, k, n, fault = case["m"], case["k"], case["n"], case["fault"]
    if fault == "features not a multiple of 4":
        n = case["n"] = n + 2
    x = linear_values(rng, (m, k), case["values"])
    w = linear_values(rng, (n, k), case["values"])
    dtype = TORCH_TYPES[case["dtype"]]
    x_tensor = torch.from_numpy(x).to(dtype)
    packed = case["packed"] != (fault == "weights layout")
    if packed:
        layout = torch.from_numpy(linear_reference.pack_weights(w)) if n % 16 == 0 else (
            torch.from_numpy(w).reshape(n, 1, k).expand(n, 16, k).contiguous())
    else:
        layout = torch.from_numpy(w)
    w_dtype = torch.float32 if fault == "weights of another type" else dtype
    w_tensor = layout.to(w_dtype)
    if fault == "3-d input":
        x_tensor = x_tensor.reshape(m, k, 1)
    if fault == "1-d input":
        x_tensor = x_tensor.reshape(-1)
    if fault == "1-d weights":
        w_tensor = w_tensor.reshape(-1)
    x_strides = (1, m) if fault == "input not contiguous" else None
    w_strides = None
    if fault == "weights not contiguous":
        w_strides = tuple(reversed(torch.empty(tuple(reversed(w_tensor.shape))).stride()))
    input_device = {"input on cpu": "cpu", "other device": "xpu:1"}.get(fault, "xpu")
    weights_device = "cpu" if fault == "weights on cpu" else "xpu"
    source = SentinelStorage(x_tensor, x_strides, before=padding(rng, fault == "misaligned input"),
                             after=padding(rng), device=input_device)
    weights = SentinelStorage(w_tensor, w_strides,
                              before=padding(rng, fault == "misaligned weights"),
                              after=padding(rng), device=weights_device)
    return source, weights, x, w


def linear_expected(case, x, w):
    """The kernels' result bit for bit: the binary16 reference of the binary16-rounded operands,
    in the case's element type."""
    x16, w16 = x.astype(np.float16), w.astype(np.float16)
    model = (linear_reference.linear_dim4096 if case["k"] == 4096
             else linear_reference.linear_dim11008)
    return model(x16, w16).astype(NUMPY_TYPES[case["dtype"]])


def assert_close_to_float64_linear(output, case, x, w):
    """The framework's linear: within the rounding bound of a sum of K products in the element
    type (any order), plus the final rounding of a binary16 result."""
    dtype = TORCH_TYPES[case["dtype"]]
    xs = torch.from_numpy(x).to(dtype).double().numpy()
    ws = torch.from_numpy(w).to(dtype).double().numpy()
    exact = xs @ ws.T
    magnitude = np.abs(xs) @ np.abs(ws).T
    unit = {torch.float16: 2.0 ** -24, torch.float32: 2.0 ** -24, torch.float64: 2.0 ** -53}[dtype]
    bound = (case["k"] + 2) * unit * magnitude
    if dtype == torch.float16:
        bound = bound + np.maximum(np.abs(exact) * 2.0 ** -11, 2.0 ** -24)
    actual = output.cpu().double().numpy()
    assert np.all(np.abs(actual - exact) <= bound), "beyond the rounding bound"


def run_linear_case(seed, index):
    case = linear_case(seed, index)
    print(describe(case), file=sys.stderr, flush=True)
    rng = np.random.default_rng([seed, index, 1])
    source, weights, x, w = linear_operands(case, rng)
    output = call_and_check(zerbin.forward, (source, weights), case)
    if output is None:
        return "error"
    assert output.shape == (case["m"], case["n"]) and output.dtype == TORCH_TYPES[case["dtype"]]
    if case["m"] <= 8 and case["k"] in (4096, 11008):
        with np.errstate(invalid="ignore", over="ignore"):  # infinities meeting in the sums
            expected = linear_expected(case, x, w)
        assert np.array_equal(canonical_bits(output.cpu().numpy()), canonical_bits(expected)), (
            "differs from the kernels' binary16 reference")
        return "kernel"
    assert_close_to_float64_linear(output, case, x, w)
    return "framework"


# ---------------------------------------------------------------------------------------------
# sdp_forward(q, k, v)

KV_LENGTHS = [1, 2, 7, 8, 9, 63, 64, 65, 127, 128, 129, 200, 255, 256, 257, 300]


# As LINEAR_FAULTS.
SDP_FAULTS = ["none"] * 12 + [
    "q on cpu", "k on cpu", "q_len 2", "head dim 64", "q three dims", "k two dims", "kv_len 0",
    "k heads", "v shape", "k type", "q bfloat16", "q double", "k device",
    # Layout and address faults need data: an empty tensor counts as contiguous and has no data
    # address.
    "q not contiguous", "k rows strided", "v strides", "q misaligned", "k misaligned",
    "v misaligned", "float k view", "40 heads with 2 entries"]
FAULTS_WITH_DATA = SDP_FAULTS[25:]


def sdp_case(seed, index):
    """An sdp_forward call: sizes, element type, layout and at most one fault, and the outcome."""
    rng, fault = draw(SDP_FAULTS, seed, index)
    batch = int(rng.choice([1, 1, 1, 1, 2, 2] + ([] if fault in FAULTS_WITH_DATA else [0])))
    if fault == "40 heads with 2 entries":
        batch = 2
    dtype = str(rng.choice(["half", "half", "float"]))
    if fault.endswith("misaligned"):
        dtype = "half"
    if fault == "float k view":
        dtype = "float"
    case = {"seed": seed, "index": index, "fault": fault, "dtype": dtype, "batch": batch,
            "heads": 32 if batch != 1 else int(rng.choice([1, 2, 3, 5, 8, 32, 40])),
            "kv_len": int(rng.choice(KV_LENGTHS) if rng.random() < 0.7
                          else rng.integers(1, 301)),
            "q_len": 1, "head_dim": 128, "cache": 0}
    if dtype == "half" and rng.random() < 0.5:
        case["cache"] = int(rng.integers(1, 64))  # k and v read in place from a longer cache
    if fault == "q_len 2":
        case["q_len"] = 2
    if fault == "head dim 64":
        case["head_dim"] = 64
    if fault == "kv_len 0":
        case["kv_len"] = 0
    if fault == "float k view":
        case["cache"] = int(rng.integers(1, 64))
        if batch == 1:
            case["heads"] = max(case["heads"], 2)  # so that the cache's head stride is used
    if fault == "40 heads with 2 entries":
        case["heads"] = 40
    if fault == "v strides":
        case["cache"] = 0
        case["kv_len"] = max(case["kv_len"], 2)  # so that v's row stride is used
    case["error"] = {
        "none": None,
        "q on cpu": "q must be a XPU tensor",
        "k on cpu": "k must be a XPU tensor",
        "q_len 2": "q_len must be 1 for this kernel impl",
        "head dim 64": "hidden dim must be 128 for this kernel impl",
        "q three dims": "q must be [B, H, 1, 128]",
        "k two dims": "k must be [B, H, kv_len, 128]",
        "kv_len 0": "kv_len must be at least 1",
        "k heads": "k must be [B, H, kv_len, 128]",
        "v shape": "v must have k's shape",
        "k type": "k must have q's element type",
        "q bfloat16": "\"sdp_xpu_forward\" not implemented for 'BFloat16'",
        "q double": "\"sdp_xpu_forward\" not implemented for 'Double'",
        "q not contiguous": "q must be contiguous",
        "k rows strided": "k rows must be 128 contiguous elements",
        "v strides": "v must have k's strides",
        "k device": "k must be on q's device",
        "q misaligned": "q data must be 4-byte aligned",
        "k misaligned": "k data must be 4-byte aligned",
        "v misaligned": "v data must be 4-byte aligned",
        "float k view": "k must be contiguous for Float attention",
        "40 heads with 2 entries": "q must have 32 heads when B > 1",
    }[fault]
    return case


def cache_strides(shape, capacity):
    """Strides of [B, H, kv_len, 128] rows inside a [B, H, capacity, 128] cache."""
    b, h, _, d = shape
    return (h * capacity * d, capacity * d, d, 1)


def sdp_operands(case, rng):
    dtype = {"half": torch.float16, "float": torch.float32}[case["dtype"]]
    fault = case["fault"]
    b, h, kv_len = case["batch"], case["heads"], case["kv_len"]
    q_values = rng.uniform(-1, 1, (b, h, case["q_len"], case["head_dim"])).astype(np.float32)
    k_values = rng.uniform(-1, 1, (b, h, kv_len, 128)).astype(np.float32)
    v_values = (rng.standard_normal((b, h, kv_len, 128)) * rng.choice([1.0, 100.0, 1e-3])
                ).astype(np.float32)
    q = torch.from_numpy(q_values).to(dtype)
    k = torch.from_numpy(k_values).to(dtype)
    v = torch.from_numpy(v_values).to(dtype)
    if fault == "q three dims":
        q = q.reshape(b, h, case["head_dim"])
    if fault == "k two dims":
        k = k.reshape(-1, 128)
    if fault == "k heads":
        k = torch.cat([k, k[:, :1]], 1)
    if fault == "v shape":
        v = v[:, :, : max(kv_len - 1, 0)] if kv_len > 1 else torch.cat([v, v], 2)
    if fault == "k type":
        k = k.to(torch.float32 if dtype == torch.float16 else torch.float16)
    if fault == "q bfloat16":
        q = q.to(torch.bfloat16)
    if fault == "q double":
        q = q.to(torch.float64)
    kv_strides = (cache_strides(k.shape, kv_len + case["cache"]) if case["cache"] and k.dim() == 4
                  else None)
    q_strides = k_strides = v_strides = None
    if fault == "q not contiguous":
        q_strides = (h * 256, 256, 256, 2)
    if fault == "k rows strided":
        k_strides = v_strides = (h * kv_len * 256, kv_len * 256, 256, 2)
    elif k.dim() == 4:
        k_strides = v_strides = kv_strides
    if fault == "v strides":
        v_strides = (h * kv_len * 256, kv_len * 256, 256, 1)
    devices = {"q on cpu": ("cpu", "xpu", "xpu"), "k on cpu": ("xpu", "cpu", "xpu"),
               "k device": ("xpu", "xpu:1", "xpu")}.get(fault, ("xpu", "xpu", "xpu"))
    operands = tuple(
        SentinelStorage(values, strides, before=padding(rng, fault == f"{name} misaligned"),
                        after=padding(rng), device=device)
        for name, values, strides, device in zip("qkv", (q, k, v), (q_strides, k_strides,
                                                                     v_strides), devices))
    return operands, (q, k, v)


def run_sdp_case(seed, index):
    case = sdp_case(seed, index)
    print(describe(case), file=sys.stderr, flush=True)
    rng = np.random.default_rng([seed, index, 1])
    operands, (q, k, v) = sdp_operands(case, rng)
    output = call_and_check(zerbin.sdp_forward, operands, case)
    if output is None:
        return "error"
    assert output.shape == (case["batch"], case["heads"] * 128) and output.dtype == q.dtype
    if case["batch"] == 0:
        return "empty"
    expected, bound = reference_attention(q.numpy(), k.numpy(), v.numpy())
    error = np.abs(output.cpu().double().numpy() - expected)
    assert np.all(error <= bound), f"{np.count_nonzero(error > bound)} outputs beyond the bound"
    return case["dtype"]


# ---------------------------------------------------------------------------------------------

RUN_CASE = {"forward": run_linear_case, "sdp_forward": run_sdp_case}


def random_calls(operator, seed, count):
    """Runs cases 0 .. count-1 of the operator; {outcome: number of cases}."""
    outcomes = [RUN_CASE[operator](seed, index) for index in range(count)]
    return {outcome: outcomes.count(outcome) for outcome in set(outcomes)}


@pytest.mark.parametrize("operator, kinds", [
    ("forward", {"kernel", "framework", "error"}),
    ("sdp_forward", {"half", "float", "error"}),
], ids=["forward", "sdp_forward"])
def test_random_calls_give_the_expected_error_or_the_reference(operator, kinds):
    outcomes = guarded_memory.run_guarded(random_calls, operator, 2026, CASES_PER_OPERATOR)
    assert sum(outcomes.values()) == CASES_PER_OPERATOR
    # The cases reach every kind of outcome.
    assert kinds <= set(outcomes)
