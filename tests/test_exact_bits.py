"""Every kernel's exact output bits on seeded hard operands (subnormals, ties, overflow, NaN,
infinities), so that a faster engine or kernel cannot change a result bit.

- Linear: against the reference model of the summation orders (linear_reference.py), which
  rounds every operation as IEEE binary16 and so is independent of the device's binary16 layer,
  and against digests of the outputs that the kernels gave when these cases were made
  (exact_bits_digests.json), for shapes whose model would take long.
- Attention: against the numpy model of the three kernels' arithmetic (attention_kernel_model.py),
  which includes the device's exponential and the recomputation of outputs out of range.
A NaN counts as equal to any NaN.

Each case runs twice: with work-groups run as loops over their work-items where a kernel offers
that, and with every work-group run as fibers.

`python3 tests/test_exact_bits.py` rewrites the linear digests from the build on
ZERBIN_BUILD_DIR; only an intended change of results may do that.
"""
import functools
import json
import os

import numpy as np
import pytest
import torch

import xpu_platform
import zerbin
import attention_kernel_model
import linear_reference as reference
from hard_values import canonical_bits, digest, hard_values

DIGESTS_FILE = os.path.join(os.path.dirname(__file__), "exact_bits_digests.json")

# id: (in_features, out_features, input profile, weights profile). The weights of the subnormal
# cases are scaled by 2^-8, so that products and partial sums underflow.
LINEAR_CASES = {
    "4096x64-typical": (4096, 64, "typical", "typical"),
    "4096x64-subnormal": (4096, 64, "subnormal", "typical"),
    "4096x64-ties": (4096, 64, "ties", "ties"),
    "4096x64-overflow": (4096, 64, "typical", "overflow"),
    "4096x64-specials": (4096, 64, "specials", "specials"),
    "11008x64-typical": (11008, 64, "typical", "typical"),
    "11008x64-subnormal": (11008, 64, "subnormal", "typical"),
    "11008x64-ties": (11008, 64, "ties", "ties"),
    "11008x64-overflow": (11008, 64, "typical", "overflow"),
    "11008x64-specials": (11008, 64, "specials", "specials"),
}
# Digests only: shapes whose reference would take long, run as the benchmarks run them.
LINEAR_DIGEST_CASES = {
    "4096x11008-specials": (4096, 11008, "specials", "specials"),
    "11008x4096-overflow": (11008, 4096, "typical", "overflow"),
}
LINEAR_ROWS = (1, 3, 4, 5, 8)
# Few enough NaN and infinities that most outputs stay finite and some do not.
SPECIAL_RATES = {"input": 2e-5, "weights": 1e-4}

# id: (dtype, batch, heads, kv_len, q profile, k profile, v profile). q is scaled by 1/16: typical
# scores stay far from overflowing the weights, and the "overflow" keys (with a typical or an
# "overflow" query) reach weights out of binary32's range and binary16 scores past 65504, so that
# whole heads take the recomputation with the largest score subtracted.
ATTENTION_CASES = {}
for _dtype, _lengths in ((np.float16, (8, 100, 128, 129, 1000)), (np.float32, (1, 100, 1000))):
    for _kv_len in _lengths:
        for _profiles in (("typical", "typical", "typical"), ("ties", "ties", "ties"),
                          ("typical", "subnormal", "subnormal"), ("typical", "typical", "specials"),
                          ("typical", "overflow", "typical"), ("overflow", "overflow", "typical")):
            _name = f"{np.dtype(_dtype).name}-{_kv_len}-{_profiles[2]}-{_profiles[1]}"
            if _profiles[0] == "overflow":
                _name += f"-{_profiles[0]}-query"
            ATTENTION_CASES[_name] = (_dtype, 1, 32, _kv_len) + _profiles
ATTENTION_CASES["float16-200-b2-typical"] = (np.float16, 2, 32, 200, "typical", "typical", "typical")

# The kernel that serves each key count: name → (element type, kv_len).
ATTENTION_KERNELS = {
    "single-pass half": (np.float16, 100),
    "blocked half": (np.float16, 300),
    "blocked float": (np.float32, 300),
}
POISONED_ROW, POISONED_COLUMN = 7, 37


@pytest.fixture(params=(True, False), ids=("loops", "fibers"))
def work_group_loops(request):
    xpu_platform.set_work_group_loops(request.param)
    yield request.param
    xpu_platform.set_work_group_loops(True)


def seed_of(name, part):
    return int.from_bytes(f"{name}/{part}".encode()[-8:], "little")


@functools.lru_cache(maxsize=None)
def linear_operands(name):
    """(x [8, K], weights [N, K]) of a case, float16."""
    k, n, x_profile, w_profile = {**LINEAR_CASES, **LINEAR_DIGEST_CASES}[name]
    x = hard_values(x_profile, (8, k), seed_of(name, "x"), special_rate=SPECIAL_RATES["input"])
    weights = hard_values(w_profile, (n, k), seed_of(name, "w"),
                          special_rate=SPECIAL_RATES["weights"],
                          scale=2.0 ** -8 if x_profile == "subnormal" else 1.0)
    return x, weights


@functools.lru_cache(maxsize=None)
def linear_weights_on_device(name):
    k = linear_operands(name)[1].shape[1]
    weights = linear_operands(name)[1]
    if k == 4096:
        weights = reference.pack_weights(weights)
    return torch.from_numpy(np.ascontiguousarray(weights)).to("xpu")


def run_linear(name, m):
    x = torch.from_numpy(linear_operands(name)[0][:m].copy()).to("xpu")
    output = zerbin.forward(x, linear_weights_on_device(name))
    xpu_platform.synchronize()
    return output.cpu().numpy()


@functools.lru_cache(maxsize=None)
def linear_reference_output(name):
    x, weights = linear_operands(name)
    if x.shape[1] == 4096:
        return reference.linear_dim4096(x, weights)
    return reference.linear_dim11008(x, weights)


def attention_operands(name):
    dtype, batch, heads, kv_len, q_profile, k_profile, v_profile = ATTENTION_CASES[name]
    q = hard_values(q_profile, (batch, heads, 1, 128), seed_of(name, "q"), dtype) / dtype(16)
    k = hard_values(k_profile, (batch, heads, kv_len, 128), seed_of(name, "k"), dtype)
    # About every other output meets a NaN or an infinity.
    v = hard_values(v_profile, (batch, heads, kv_len, 128), seed_of(name, "v"), dtype,
                    special_rate=0.5 / kv_len)
    return q, k, v


def run_attention_on(q, k, v):
    output = zerbin.sdp_forward(*(torch.from_numpy(t).to("xpu") for t in (q, k, v)))
    xpu_platform.synchronize()
    return output.cpu().numpy()


def run_attention(name):
    return run_attention_on(*attention_operands(name))


def all_digests():
    digests = {}
    for name in {**LINEAR_CASES, **LINEAR_DIGEST_CASES}:
        for m in LINEAR_ROWS:
            digests[f"linear/{name}/m{m}"] = digest(run_linear(name, m))
    return digests


@functools.lru_cache(maxsize=None)
def recorded_digests():
    with open(DIGESTS_FILE) as file:
        return json.load(file)


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    differ = np.flatnonzero(canonical_bits(actual) != canonical_bits(expected))
    assert differ.size == 0, (
        f"{differ.size} of {actual.size} values differ, first at flat index {differ[0]}: "
        f"{actual.flat[differ[0]]} instead of {expected.flat[differ[0]]}")


@pytest.mark.parametrize("m", LINEAR_ROWS)
@pytest.mark.parametrize("name", LINEAR_CASES)
@pytest.mark.usefixtures("work_group_loops")
def test_linear_matches_the_summation_order_on_hard_values(name, m):
    assert_same_bits(run_linear(name, m), linear_reference_output(name)[:m])


def test_linear_hard_cases_reach_every_kind_of_result():
    """The cases are only as good as what they provoke: subnormal, infinite and NaN outputs."""
    outputs = np.concatenate([linear_reference_output(name).ravel() for name in LINEAR_CASES])
    outputs = outputs.astype(np.float32)
    magnitudes = np.abs(outputs)
    assert np.any(np.isnan(outputs))
    assert np.any(np.isinf(outputs))
    assert np.any((magnitudes > 0) & (magnitudes < np.float16(2.0 ** -14)))
    assert np.any(np.isfinite(outputs) & (magnitudes > 1000))


@pytest.mark.parametrize("m", LINEAR_ROWS)
@pytest.mark.parametrize("name", {**LINEAR_CASES, **LINEAR_DIGEST_CASES})
@pytest.mark.usefixtures("work_group_loops")
def test_linear_bits_as_recorded(name, m):
    assert digest(run_linear(name, m)) == recorded_digests()[f"linear/{name}/m{m}"]


@pytest.mark.parametrize("name", ATTENTION_CASES)
@pytest.mark.usefixtures("work_group_loops")
def test_attention_matches_the_kernels_arithmetic_on_hard_values(name):
    expected = attention_kernel_model.attention(*attention_operands(name))
    assert_same_bits(run_attention(name), expected)


def test_attention_hard_cases_take_every_path():
    """Heads recomputed whole and single outputs recomputed beside ones of the kernels' own path,
    binary16 scores past 65504, and NaN, infinite and subnormal outputs."""
    whole_heads = single_lanes = wide_scores = 0
    outputs = []
    for name in ATTENTION_CASES:
        q, k, v = attention_operands(name)
        output = attention_kernel_model.attention(q, k, v)
        outputs.append(output.astype(np.float32).ravel())
        weighted, total = attention_kernel_model.kernel_sums(q, k, v)
        total_in_range = attention_kernel_model.normal(total)
        whole_heads += np.count_nonzero(~total_in_range)
        single_lanes += np.count_nonzero(total_in_range[..., None] & ~np.isfinite(weighted))
        if q.dtype == np.float16:
            wide_scores += np.count_nonzero(~np.isfinite(attention_kernel_model.scores(q, k)))
    assert whole_heads and single_lanes and wide_scores
    outputs = np.concatenate(outputs)
    assert np.any(np.isnan(outputs)) and np.any(np.isinf(outputs))
    assert np.any((outputs != 0) & (np.abs(outputs) < np.float16(2.0 ** -14)))


@pytest.mark.parametrize("special", [np.inf, -np.inf, np.nan], ids=("+inf", "-inf", "nan"))
@pytest.mark.parametrize("kernel", ATTENTION_KERNELS)
@pytest.mark.usefixtures("work_group_loops")
def test_a_non_finite_value_changes_only_its_own_output(kernel, special):
    """One value element of every head is NaN or infinite: that output of each head is not
    finite, and every other output keeps the bits it has without it."""
    dtype, kv_len = ATTENTION_KERNELS[kernel]
    name = f"{kernel}/{special}"
    q = hard_values("typical", (1, 32, 1, 128), seed_of(name, "q"), dtype)
    k = hard_values("typical", (1, 32, kv_len, 128), seed_of(name, "k"), dtype)
    v = hard_values("typical", (1, 32, kv_len, 128), seed_of(name, "v"), dtype)
    clean = run_attention_on(q, k, v).reshape(32, 128)
    v[:, :, POISONED_ROW, POISONED_COLUMN] = special
    output = run_attention_on(q, k, v)
    assert_same_bits(output, attention_kernel_model.attention(q, k, v))
    output = output.reshape(32, 128)
    assert not np.isfinite(output[:, POISONED_COLUMN]).any()
    others = np.arange(128) != POISONED_COLUMN
    assert_same_bits(output[:, others], clean[:, others])


if __name__ == "__main__":
    with open(DIGESTS_FILE, "w") as file:
        json.dump(all_digests(), file, indent=1, sort_keys=True)
        file.write("\n")
