"""XPU tensors: copies between devices, operators through the CPU fallback, matrix products."""
import numpy as np
import pytest
import torch

import xpu_platform  # noqa: F401  (registers the XPU device)

DEVICES = ["xpu:0", "xpu:1"]


def layouts(base):
    """The same values in several layouts: contiguous, transposed, strided slice, expanded."""
    return {
        "contiguous": base,
        "transposed": base.t(),
        "stepped": base[::2, 1::3],
        "expanded": base[:1].expand(4, -1),
    }


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64, torch.int64])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "stepped", "expanded"])
def test_values_survive_cpu_xpu0_xpu1_cpu(dtype, layout):
    base = (torch.randn(6, 9, dtype=torch.float64) * 100).to(dtype)
    source = layouts(base)[layout]
    on0 = source.to("xpu:0")
    on1 = on0.to("xpu:1")
    back = on1.cpu()
    assert (on0.device, on1.device) == (torch.device("xpu:0"), torch.device("xpu:1"))
    assert on1.dtype == dtype and back.shape == source.shape
    assert torch.equal(back, source)


@pytest.mark.parametrize("device", DEVICES)
def test_copy_into_existing_views_writes_only_the_view(device):
    target = torch.zeros(4, 6, device=device)
    target[1:3, ::2] = torch.arange(6.0).view(2, 3)
    target[:, 5].copy_(torch.full((4,), 9.0, device=device))
    expected = torch.zeros(4, 6)
    expected[1:3, ::2] = torch.arange(6.0).view(2, 3)
    expected[:, 5] = 9.0
    assert torch.equal(target.cpu(), expected)


def test_empty_tensors_and_scalars_round_trip():
    assert torch.empty(0, 3, device="xpu:1").cpu().shape == (0, 3)
    assert torch.tensor(2.5).to("xpu:1").cpu().item() == 2.5
    assert torch.empty(0, device="xpu:0").sum().item() == 0.0


@pytest.mark.parametrize(
    "name, op",
    [
        ("add", lambda a, b: a + b),
        ("matmul_float", lambda a, b: a @ b.t()),
        ("sum_dim", lambda a, b: a.sum(dim=1)),
        ("compare", lambda a, b: a > b),
        ("index", lambda a, b: a[torch.tensor([2, 0], device=a.device)]),
        ("mask", lambda a, b: a[a > 0]),
        ("cat", lambda a, b: torch.cat([a, b], dim=1)),
        ("max_dim", lambda a, b: a.max(dim=0).indices),
        ("where", lambda a, b: torch.where(a > b, a, b)),
    ],
)
@pytest.mark.parametrize("device", DEVICES)
def test_operators_without_xpu_kernels_run_through_the_fallback(name, op, device):
    a_cpu, b_cpu = torch.randn(3, 5), torch.randn(3, 5)
    got = op(a_cpu.to(device), b_cpu.to(device))
    expected = op(a_cpu, b_cpu)
    assert got.device == torch.device(device)
    assert got.dtype == expected.dtype
    assert torch.equal(got.cpu(), expected)


@pytest.mark.parametrize("device", DEVICES)
def test_in_place_and_out_results_are_the_callers_tensors(device):
    a = torch.arange(6.0, device=device).view(2, 3)
    a_before = a
    a.mul_(2).add_(1)
    assert a is a_before
    out = torch.empty(0, device=device)  # the CPU kernel must grow it
    result = torch.add(a, a, out=out)
    assert result is out and out.shape == (2, 3) and out.device == torch.device(device)
    expected = torch.arange(6.0).view(2, 3) * 2 + 1
    assert torch.equal(a.cpu(), expected)
    assert torch.equal(out.cpu(), expected * 2)


@pytest.mark.parametrize("device", DEVICES)
def test_factories_create_on_the_requested_device(device):
    assert torch.equal(torch.arange(5, device=device).cpu(), torch.arange(5))
    assert torch.equal(torch.full((2, 2), 7.0, device=device).cpu(), torch.full((2, 2), 7.0))
    assert torch.zeros(3, device=device, dtype=torch.float16).device == torch.device(device)
    assert torch.randn(4, device=device).device == torch.device(device)


def test_views_share_memory_with_their_base():
    base = torch.zeros(4, 6, device="xpu:0")
    base.view(6, 4)[2].fill_(3.0)
    base.t()[0].zero_()
    base.unfold(1, 2, 2)[3, 1, 0] = 5.0
    expected = torch.zeros(4, 6)
    expected.view(6, 4)[2] = 3.0
    expected.t()[0] = 0.0
    expected[3, 2] = 5.0
    assert torch.equal(base.cpu(), expected)


def test_set_makes_a_tensor_a_view_of_another_storage():
    source = torch.arange(6.0, device="xpu:1")
    target = torch.zeros(2, device="xpu:1")
    target.set_(source.storage(), 1, (2,), (2,))
    source[3] = 30.0
    assert torch.equal(target.cpu(), torch.tensor([1.0, 30.0]))
    target.set_(source)
    assert target.data_ptr() == source.data_ptr() and target.shape == (6,)
    target.set_()
    assert target.shape == (0,) and target.device == torch.device("xpu:1")
    with pytest.raises(RuntimeError, match="source must be a storage of xpu:0"):
        torch.zeros(1, device="xpu:0").set_(source.storage(), 0, (1,), (1,))


@pytest.mark.parametrize(
    "op",
    [lambda a, b: a @ b, lambda a, b: torch.cat([a, b]), lambda a, b: torch.where(a > 0, a, b)],
    ids=["mm", "cat", "where"],
)
def test_mixing_tensors_of_two_xpu_devices_is_refused(op):
    with pytest.raises(RuntimeError, match="found at least two devices, xpu:0 and xpu:1"):
        op(torch.ones(3, 3, device="xpu:0"), torch.ones(3, 3, device="xpu:1"))


@pytest.mark.parametrize("device", ["xpu:2", "xpu:7"])
def test_allocation_on_a_device_that_does_not_exist_is_refused(device):
    with pytest.raises(RuntimeError, match="must be an XPU device index from 0 to 1"):
        torch.empty(3, device=device)


def half_round(x):
    return x.astype(np.float16).astype(np.float64)


# Inputs are binary16 values, so Float and Half runs see the same numbers. Float products must be
# within float accumulation error of the float64 product; Half products, accumulated in float and
# rounded once, within one more binary16 rounding.
MATRIX_PRODUCTS = [
    ("linear_2d", lambda x, w, b: torch.nn.functional.linear(x[0], w),
     lambda x, w, b: x[0] @ w.T),
    ("linear_3d_bias", lambda x, w, b: torch.nn.functional.linear(x, w, b),
     lambda x, w, b: x @ w.T + b),
    ("matmul_batched", lambda x, w, b: torch.matmul(x, w.t()), lambda x, w, b: x @ w.T),
    ("mm", lambda x, w, b: torch.mm(x[1], w.t()), lambda x, w, b: x[1] @ w.T),
    ("addmm", lambda x, w, b: torch.addmm(b, x[0], w.t(), beta=0.5, alpha=2.0),
     lambda x, w, b: 0.5 * b + 2.0 * (x[0] @ w.T)),
    ("bmm", lambda x, w, b: torch.bmm(x, x.transpose(1, 2)), lambda x, w, b: x @ x.transpose(0, 2, 1)),
]


@pytest.mark.parametrize("name, op, reference", MATRIX_PRODUCTS, ids=[m[0] for m in MATRIX_PRODUCTS])
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
@pytest.mark.parametrize("device", DEVICES)
def test_matrix_products_against_float64(name, op, reference, dtype, device):
    rng = np.random.default_rng(7)
    x64 = half_round(rng.standard_normal((3, 12, 256)))
    w64 = half_round(rng.standard_normal((40, 256)))
    b64 = half_round(rng.standard_normal(40))
    x, w, b = (torch.from_numpy(a).to(dtype).to(device) for a in (x64, w64, b64))
    got = op(x, w, b)
    expected = reference(x64, w64, b64)
    assert got.device == torch.device(device) and got.dtype == dtype
    assert got.shape == expected.shape
    error = np.abs(got.cpu().double().numpy() - expected)
    # Float accumulation of at most 257 terms: 257 unit roundoffs of the sum of the magnitudes.
    accumulation = 257 * 2.0**-24 * reference(np.abs(x64), np.abs(w64), np.abs(b64))
    rounding = (np.abs(expected) + accumulation) * 2.0**-11 if dtype == torch.float16 else 0.0
    assert np.all(error <= accumulation + rounding), f"max error {error.max()}"


def test_half_products_round_once_from_float():
    x = torch.randn(9, 64).half()
    w = torch.randn(17, 64).half()
    got = torch.nn.functional.linear(x.to("xpu:0"), w.to("xpu:0")).cpu()
    once = torch.nn.functional.linear(x.float(), w.float()).half()
    assert torch.equal(got, once)


# Lazy views: conjugation and negation held as bits of the tensor, not in its memory. Each view is
# (element type of the base, the view of a tensor).
LAZY_VIEWS = {
    "conj": (torch.complex64, lambda t: t.conj()),
    "neg": (torch.float32, lambda t: t._neg_view()),
    "neg half": (torch.float16, lambda t: t._neg_view()),
    "neg of conj": (torch.complex128, lambda t: t.conj()._neg_view()),
}


def lazy_view_case(name):
    """A base on the CPU, whose lazy view's values differ from the base's, and the view."""
    dtype, view = LAZY_VIEWS[name]
    base = torch.randn(5, 6, dtype=torch.complex128 if dtype.is_complex else torch.float64)
    return base.to(dtype), view


@pytest.mark.parametrize("name", LAZY_VIEWS)
def test_lazy_views_keep_their_values_in_copies(name):
    base, view = lazy_view_case(name)
    expected = view(base).resolve_conj().resolve_neg()
    on0 = base.to("xpu:0")
    assert torch.equal(view(on0).cpu(), expected)
    assert torch.equal(view(on0).to("xpu:1").cpu(), expected)
    within = torch.empty(base.shape, dtype=base.dtype, device="xpu:0")
    within.copy_(view(on0))
    assert torch.equal(within.cpu(), expected)
    # Written through a view: the memory holds what the view inverts to.
    target = torch.zeros(base.shape, dtype=base.dtype, device="xpu:0")
    view(target).copy_(base.to("xpu:0"))
    assert torch.equal(view(target.cpu()), base)


@pytest.mark.parametrize("name", LAZY_VIEWS)
def test_lazy_views_keep_their_values_in_the_fallback(name):
    base, view = lazy_view_case(name)
    other = torch.randn(6, 4, dtype=torch.float64).to(base.dtype)
    on0, other0 = base.to("xpu:0"), other.to("xpu:0")
    # add materialises the view first; mm reaches the host kernel with the view as it is.
    assert torch.equal((view(on0) + 1).cpu(), view(base) + 1)
    product = (view(on0) @ other0).cpu()
    reference = view(base).to(torch.complex128 if base.is_complex() else torch.float64) @ \
        other.to(torch.complex128 if base.is_complex() else torch.float64)
    torch.testing.assert_close(product.to(reference.dtype), reference,
                               rtol=2e-3 if base.dtype == torch.float16 else 1e-5, atol=1e-2)


# Copies within one device run as a kernel; each must give the bits of PyTorch's copy on the CPU.
def all_half_bits():
    return torch.arange(-32768, 32768, dtype=torch.int32).to(torch.int16).view(torch.float16)


def random_bits(dtype, count, seed):
    """Values of `dtype` with random bit patterns: NaNs with payloads, infinities, subnormals."""
    integer = {torch.float32: np.uint32, torch.float64: np.uint64}[dtype]
    bits = np.random.default_rng(seed).integers(0, np.iinfo(integer).max, count, dtype=integer,
                                                endpoint=True)
    return torch.from_numpy(bits.view(torch.empty(0, dtype=dtype).numpy().dtype))


def rounding_cases():
    # 1 + 2^-11 + 2^-40 rounds to 1 + 2^-10 as one binary16 rounding, but to 1 through binary32
    # (PyTorch's conversion): the copy must take the same way. Then ties, and beyond 65504.
    return torch.tensor([1 + 2**-11 + 2**-40, 1 + 2**-11, 1 + 3 * 2**-11, 65504, 65520, -65519.99,
                         2**-25, 2**-24 * 1.5, 1e300, float("nan")], dtype=torch.float64)


# name: (source on the CPU, element type of the copy)
CONVERSIONS = {
    "half to float": (all_half_bits, torch.float32),
    "half to double": (all_half_bits, torch.float64),
    "half to bfloat16": (all_half_bits, torch.bfloat16),
    "float to half": (lambda: random_bits(torch.float32, 1 << 18, 1), torch.float16),
    "float to bfloat16": (lambda: random_bits(torch.float32, 1 << 18, 2), torch.bfloat16),
    "float to double": (lambda: random_bits(torch.float32, 1 << 18, 3), torch.float64),
    "double to half": (
        lambda: torch.cat([rounding_cases(), random_bits(torch.float64, 1 << 18, 4)]),
        torch.float16),
    "double to float": (lambda: random_bits(torch.float64, 1 << 18, 5), torch.float32),
    "int to half": (lambda: torch.arange(-70000, 70000, 7, dtype=torch.int32), torch.float16),
    "float to long": (lambda: torch.randn(10000) * 1e6, torch.int64),
    "float to bool": (lambda: torch.tensor([0.0, -0.0, 1e-45, float("nan"), 2.0]), torch.bool),
    "same type": (lambda: random_bits(torch.float64, 10000, 6), torch.float64),
}


def same_bits(a, b):
    a, b = a.resolve_neg(), b.resolve_neg()
    assert a.dtype == b.dtype and a.shape == b.shape
    if a.dtype == torch.bool or not a.dtype.is_floating_point:
        return torch.equal(a, b)
    as_integer = {2: torch.int16, 4: torch.int32, 8: torch.int64}[a.element_size()]
    return torch.equal(a.contiguous().view(as_integer), b.contiguous().view(as_integer))


@pytest.mark.parametrize("name", CONVERSIONS)
def test_copies_within_a_device_give_the_bits_of_the_host_copy(name):
    make_source, dtype = CONVERSIONS[name]
    source = make_source()
    assert same_bits(source.to("xpu:1").to(dtype).cpu(), source.to(dtype))
    # A negated view negates in the element type of the copy, as the host copy does.
    if source.is_floating_point() and dtype.is_floating_point:
        assert same_bits(source.to("xpu:1")._neg_view().to(dtype).cpu(),
                         source._neg_view().to(dtype))


@pytest.mark.parametrize("layout", ["contiguous", "transposed", "stepped", "expanded"])
def test_copies_within_a_device_between_layouts(layout):
    base = torch.randn(8, 12, dtype=torch.float64)
    source = layouts(base)[layout]
    on_device = layouts(base.to("xpu:0"))[layout]
    # Into a fresh tensor, and into a strided view of a larger one whose other elements stay.
    assert same_bits(on_device.to(torch.float16).cpu(), source.to(torch.float16))
    target = torch.zeros(source.shape[1] * 2, source.shape[0], dtype=torch.float32,
                         device="xpu:0")
    target[::2].t().copy_(on_device)
    expected = torch.zeros(target.shape, dtype=torch.float32)
    expected[::2].t().copy_(source)
    assert same_bits(target.cpu(), expected)
    # A source broadcast to the target's shape.
    rows = torch.empty(3, *source.shape, dtype=torch.float16, device="xpu:0")
    rows.copy_(on_device)
    assert same_bits(rows.cpu(), source.to(torch.float16).expand(3, -1, -1))


# Copies and operators whose source and target share memory: each must do what it does on the
# CPU, refusing a partial overlap with PyTorch's error or giving the CPU's values. Each case acts
# on b = arange(40.).
OVERLAPS = {
    "copy one element on": lambda b: b[1:9].copy_(b[0:8]),
    "copy three elements on": lambda b: b[3:7].copy_(b[0:4]),
    "copy one element back": lambda b: b[0:8].copy_(b[1:9]),
    "copy with another element type": lambda b: b.view(torch.int32)[1:9].copy_(b[0:8]),
    "copy between other strides of the same elements":
        lambda b: b[0:8].view(2, 4).copy_(b[0:8].view(4, 2).t()),
    "copy into an expanded target": lambda b: b[0:4].expand(3, 4).copy_(b[8:20].view(3, 4)),
    "copy from an expanded source": lambda b: b[1:5].copy_(b[0:1].expand(4)),
    "copy interleaved elements": lambda b: b[0::2].copy_(b[1::2]),
    "copy onto itself": lambda b: b.copy_(b),
    "copy a view onto itself": lambda b: b[2:6].copy_(b[2:6]),
    "copy between disjoint views": lambda b: b[0:8].copy_(b[8:16]),
    "add out= one element on": lambda b: torch.add(b[0:8], 1, out=b[1:9]),
    "in-place add of a shifted view": lambda b: b[1:9].add_(b[0:8]),
    "in-place add into an expanded target": lambda b: b[0:4].expand(3, 4).add_(1),
    "mul out= onto its input": lambda b: torch.mul(b[0:8], 2, out=b[0:8]),
    "cat out= over one of its inputs": lambda b: torch.cat([b[0:4], b[8:12]], out=b[2:10]),
    "index_select out= over its input": lambda b: torch.index_select(
        b[0:8], 0, torch.tensor([1, 0, 3], device=b.device), out=b[1:4]),
    "copy of a negated view onto itself": lambda b: b[0:8].copy_(b[0:8]._neg_view()),
    "add out= into a disjoint view": lambda b: torch.add(b[0:8], 1, out=b[8:16]),
}


@pytest.mark.parametrize("name", OVERLAPS)
def test_overlapping_copies_and_operators_behave_as_on_the_cpu(name):
    def outcome(device):
        b = torch.arange(40.0, device=device)
        try:
            OVERLAPS[name](b)
            error = None
        except RuntimeError as e:
            error = str(e).splitlines()[0]
        return error, b.cpu()

    error, values = outcome("xpu:0")
    expected_error, expected_values = outcome("cpu")
    assert error == expected_error
    assert torch.equal(values, expected_values)
