"""zerbin.sdp_forward where the weights 2^x of the scores leave binary32's range: equal large or
very negative scores, keys far above the others, weighted sums past binary32 and scores past
binary16. The outputs are finite, within the bound of a float64 softmax, and have the bits of the
kernels' arithmetic (attention_kernel_model.py); NaN and infinite inputs still give NaN or
infinite outputs."""
import numpy as np
import pytest
import torch

import attention_kernel_model
from reference_attention import attention as reference_attention
from test_exact_bits import assert_same_bits
from test_sdp import assert_close_to_reference, run

# name: (q's element type, kv_len) that selects each kernel.
KERNELS = {
    "single-pass half": (torch.float16, 100),
    "blocked half": (torch.float16, 300),
    "blocked float": (torch.float32, 300),
}
HEADS = 2
DOMINANT = 37  # the key that stands out, where a case has one


def assert_kernels_arithmetic(output, q, k, v):
    expected = attention_kernel_model.attention(q.numpy(), k.numpy(), v.numpy())
    assert_same_bits(output.numpy(), expected)


def standard(generator, *shape):
    return torch.randn(*shape, generator=generator, dtype=torch.float64)


def equal_large_scores(n, generator):
    """Every key scores 1568 (scaled about 200): every weight overflows; the mean of v."""
    q = torch.full((1, HEADS, 1, 128), 3.5, dtype=torch.float64)
    k = torch.full((1, HEADS, n, 128), 3.5, dtype=torch.float64)
    return q, k, standard(generator, 1, HEADS, n, 128)


def equal_very_negative_scores(n, generator):
    """Every key scores -1568: every weight underflows to 0; the mean of v."""
    q, k, v = equal_large_scores(n, generator)
    return -q, k, v


def one_dominant_key(n, generator):
    """One key scaled about 200 above keys of ordinary scores: its value row."""
    q = torch.full((1, HEADS, 1, 128), 3.5, dtype=torch.float64)
    k = standard(generator, 1, HEADS, n, 128)
    k[:, :, DOMINANT] = 3.5
    return q, k, standard(generator, 1, HEADS, n, 128)


def dominant_key_with_large_values(n, generator):
    """One key of weight about 2^122 among ordinary ones, values about 1000: the total is normal,
    the weighted sums overflow."""
    q = torch.ones(1, HEADS, 1, 128, dtype=torch.float64)
    k = standard(generator, 1, HEADS, n, 128)
    k[:, :, DOMINANT] = 7.5
    return q, k, 1000 * standard(generator, 1, HEADS, n, 128)


def large_scores_a_few_units_apart(n, generator):
    """Scaled scores of 122 ± 1: each weight fits, their total overflows; a true blend."""
    q = torch.ones(1, HEADS, 1, 128, dtype=torch.float64)
    k = 7.5 + 0.5 * standard(generator, 1, HEADS, n, 128)
    return q, k, standard(generator, 1, HEADS, n, 128)


CASES = {
    "equal large scores": equal_large_scores,
    "equal very negative scores": equal_very_negative_scores,
    "one dominant key": one_dominant_key,
    "a dominant key among normal ones, large values": dominant_key_with_large_values,
    "large scores a few units apart": large_scores_a_few_units_apart,
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("kernel", KERNELS)
def test_weights_out_of_range_give_the_softmax(kernel, case):
    dtype, n = KERNELS[kernel]
    q, k, v = (t.to(dtype) for t in CASES[case](n, torch.Generator().manual_seed(n)))
    output = run(q, k, v)
    assert torch.isfinite(output).all()
    assert_close_to_reference(output, q, k, v)
    assert_kernels_arithmetic(output, q, k, v)


@pytest.mark.parametrize("kernel", KERNELS)
def test_recomputation_reads_each_heads_own_rows(kernel):
    """Two batch entries of 32 heads, each head a blend of large scores; binary16 k and v are
    views of a larger cache whose rows past kv_len hold NaN."""
    dtype, n = KERNELS[kernel]
    generator = torch.Generator().manual_seed(3)
    q = torch.ones(2, 32, 1, 128, dtype=torch.float64)
    k = 7.5 + 0.5 * standard(generator, 2, 32, n, 128)
    v = standard(generator, 2, 32, n, 128)
    q, k, v = (t.to(dtype) for t in (q, k, v))
    if dtype == torch.float16:
        caches = [torch.full((2, 32, n + 20, 128), float("nan"), dtype=dtype) for _ in range(2)]
        for cache, rows in zip(caches, (k, v)):
            cache[:, :, :n] = rows
        output = run(q, *(cache.to("xpu")[:, :, :n] for cache in caches))
    else:
        output = run(q, k, v)
    assert torch.isfinite(output).all()
    assert_close_to_reference(output, q, k, v)
    assert_kernels_arithmetic(output, q, k, v)


@pytest.mark.parametrize("kernel", ["single-pass half", "blocked half"])
def test_scores_past_the_binary16_range(kernel):
    """Finite binary16 rows whose scores overflow binary16 (q·k = 73728): head 0 has every key
    there (the mean of v), head 1 one key among ordinary ones (that key's value row)."""
    _, n = KERNELS[kernel]
    generator = torch.Generator().manual_seed(2)
    q = torch.full((1, 2, 1, 128), 24.0, dtype=torch.float16)
    k = standard(generator, 1, 2, n, 128).half()
    k[:, 0] = 24.0
    k[:, 1, DOMINANT] = 24.0
    v = standard(generator, 1, 2, n, 128).half()
    output = run(q, k, v)
    assert_kernels_arithmetic(output, q, k, v)
    output = output.double().reshape(2, 128)
    expected = torch.stack((v[0, 0].double().mean(dim=0), v[0, 1, DOMINANT].double()))
    # The binary32 sums of n keys, the products and the exponential (as in the reference's
    # bound), then the rounding to binary16.
    magnitude = v[0].double().abs().mean(dim=1)
    bound = (2 * n + 7) * 2.0 ** -24 * magnitude + expected.abs() * 2.0 ** -11 + 2.0 ** -25
    assert ((output - expected).abs() <= bound).all()


def poisoned(base, n, dtype):
    """q, k, v of 6 heads: heads 0-4 carry one non-finite input each (NaN in q, +inf in q, NaN in
    key 7, +inf in key 7 raising its score, NaN in value 7), head 5 none. Element 5 of every row
    is where the poison goes; q[5] is positive."""
    generator = torch.Generator().manual_seed(4)
    if base == "random":
        q, k, v = (standard(generator, 1, 6, rows, 128) for rows in (1, n, n))
    else:
        q, k, v = (t.repeat(1, 3, 1, 1) for t in equal_large_scores(n, generator))
    q, k, v = (t.to(dtype) for t in (q, k, v))
    q[..., 5] = 1.0
    q[0, 0, 0, 5] = float("nan")
    q[0, 1, 0, 5] = float("inf")
    k[0, 2, 7, 5] = float("nan")
    k[0, 3, 7, 5] = float("inf")
    v[0, 4, 7, 5] = float("nan")
    return q, k, v


@pytest.mark.parametrize("base", ["random", "equal large scores"])
@pytest.mark.parametrize("kernel", KERNELS)
def test_non_finite_inputs_still_give_non_finite_outputs(kernel, base):
    """A NaN or +inf score makes its head NaN; a NaN value makes its own output NaN and leaves the
    other outputs finite and within their bound."""
    dtype, n = KERNELS[kernel]
    q, k, v = poisoned(base, n, dtype)
    output = run(q, k, v)
    assert_kernels_arithmetic(output, q, k, v)
    output = output.reshape(6, 128)
    assert torch.isnan(output[:4]).all()
    assert torch.isnan(output[4, 5])
    finite = torch.ones(2, 128, dtype=torch.bool)
    finite[0, 5] = False
    assert torch.isfinite(output[4:][finite]).all()
    expected, bound = reference_attention(q[:, 5:].numpy(), k[:, 5:].numpy(), v[:, 5:].numpy())
    assert np.all(np.abs(output[5].double().numpy() - expected[0]) <= bound[0])
