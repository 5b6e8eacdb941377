"""zerbin.sdp_forward: checks and messages, kernel choice, results against an independent
reference, in-place views, and the refusals of inputs the kernels cannot serve."""
import contextlib

import numpy as np
import pytest
import torch

import xpu_platform
import xpu_test_kernels
import zerbin
from conftest import assert_check_failure, errors_seen_by_a_user
from reference_attention import attention as reference_attention

SOURCE = "sdp_xpu_kernel_fp16_plexa"


def randn(*shape, dtype=torch.float16, generator=None):
    return torch.randn(*shape, generator=generator).to(dtype)


def operands(batch, heads, kv_len, dtype, seed=0):
    """q [B, H, 1, 128], k and v [B, H, kv_len, 128] on the CPU."""
    generator = torch.Generator().manual_seed(seed)
    q = randn(batch, heads, 1, 128, dtype=dtype, generator=generator)
    k = randn(batch, heads, kv_len, 128, dtype=dtype, generator=generator)
    v = randn(batch, heads, kv_len, 128, dtype=dtype, generator=generator)
    return q, k, v


def run(q, k, v):
    """sdp_forward on XPU copies of CPU tensors (or on XPU tensors as they are); the output on the
    CPU once the stream has run the kernel."""
    on_device = [t if t.device.type == "xpu" else t.to("xpu") for t in (q, k, v)]
    output = zerbin.sdp_forward(*on_device)
    xpu_platform.synchronize()
    return output.cpu()


@contextlib.contextmanager
def recording():
    """Records the kernel launches of the block, also when it raises: yields a list that holds
    the records once the block has ended and the device has run them."""
    xpu_platform.synchronize()
    records = []
    xpu_platform.profiler_start()
    try:
        yield records
    finally:
        xpu_platform.profiler_stop()
        records.extend(xpu_platform.profiler_records())


def assert_close_to_reference(output, q, k, v):
    expected, bound = reference_attention(q.numpy(), k.numpy(), v.numpy())
    error = np.abs(output.double().numpy() - expected)
    worst = np.unravel_index(np.argmax(error / bound), error.shape)
    assert np.all(error <= bound), (
        f"output {tuple(worst)} = {output[worst].item()!r}, reference {expected[worst]!r}, "
        f"bound {bound[worst]:.3g}")


# ---------------------------------------------------------------------------------------------
# The two shape checks of the front end: messages, order and location.

# name: (call as a user makes it, message, line)
SHAPE_CHECKS = {
    "q_len 2": ("zerbin.sdp_forward(xpu(1, 32, 2, 128), xpu(1, 32, 16, 128), xpu(1, 32, 16, 128))",
                "q_len must be 1 for this kernel impl", 630),
    # q_len is tested before the head dimension.
    "q_len 2, head dim 64": ("zerbin.sdp_forward(xpu(1, 32, 2, 64), xpu(1, 32, 16, 128), "
                             "xpu(1, 32, 16, 128))", "q_len must be 1 for this kernel impl", 630),
    "head dim 64": ("zerbin.sdp_forward(xpu(1, 32, 1, 64), xpu(1, 32, 16, 128), "
                    "xpu(1, 32, 16, 128))", "hidden dim must be 128 for this kernel impl", 631),
    "head dim 256": ("zerbin.sdp_forward(xpu(1, 32, 1, 256), xpu(1, 32, 16, 128), "
                     "xpu(1, 32, 16, 128))", "hidden dim must be 128 for this kernel impl", 631),
}


@pytest.fixture(scope="module")
def user_errors():
    return errors_seen_by_a_user({name: call for name, (call, _, _) in SHAPE_CHECKS.items()})


@pytest.mark.parametrize("name", SHAPE_CHECKS)
def test_shape_checks_in_order(name, user_errors):
    _, message, line = SHAPE_CHECKS[name]
    assert_check_failure(user_errors[name], message, "sdp_xpu_forward", SOURCE, line)


# ---------------------------------------------------------------------------------------------
# Kernel choice, launch ranges, source locations and the device images.

@pytest.mark.parametrize("dtype, kv_len, function, global_size, local_size, line, column", [
    # 1 to 7 keys run on the blocked kernel: the single-pass one needs 8 work-items to write all
    # 128 outputs.
    (torch.float16, 1, "sdp_xpu_kernel_fp16", (40 * 64, 1), (64, 1), 530, 13),
    (torch.float16, 7, "sdp_xpu_kernel_fp16", (40 * 64, 1), (64, 1), 530, 13),
    (torch.float16, 8, "sdp_xpu_kernel_fp16", (40 * 8, 1), (8, 1), 516, 13),
    (torch.float16, 128, "sdp_xpu_kernel_fp16", (40 * 128, 1), (128, 1), 516, 13),
    (torch.float16, 129, "sdp_xpu_kernel_fp16", (40 * 64, 1), (64, 1), 530, 13),
    (torch.float32, 8, "sdp_xpu_kernel_fp32", (40 * 64, 1), (64, 1), 563, 11),
    (torch.float32, 128, "sdp_xpu_kernel_fp32", (40 * 64, 1), (64, 1), 563, 11),
], ids=("half-1", "half-7", "half-8", "half-128", "half-129", "float-8", "float-128"))
def test_kernel_choice_and_launch(dtype, kv_len, function, global_size, local_size, line, column):
    """Line 516 is the single-pass kernel, 530 the blocked binary16 one, 563 the binary32 one."""
    q, k, v = (t.to("xpu") for t in operands(1, 40, kv_len, dtype))
    with recording() as records:
        zerbin.sdp_forward(q, k, v)
    assert len(records) == 1
    record = records[0]
    assert record["name"] == "nexor_kernel"
    assert (record["global_range"], record["local_range"]) == (global_size, local_size)
    assert (record["file"], record["function"], record["line"], record["column"]) == (
        SOURCE, function, line, column)


def test_device_images_carry_the_launched_kernels():
    """One binary16 image (fp16 aspect) with both binary16 kernels and one binary32 image (no
    aspect) with the binary32 kernel, under the names the launches use."""
    launched = {}
    for dtype, kv_len, kernel in ((torch.float16, 8, "single_pass"),
                                  (torch.float16, 129, "blocked"),
                                  (torch.float32, 8, "fp32")):
        q, k, v = (t.to("xpu") for t in operands(1, 1, kv_len, dtype))
        with recording() as records:
            zerbin.sdp_forward(q, k, v)
        launched[kernel] = records[0]["kernel_name"]

    def image_of(name):
        return next(image for image in xpu_platform.device_images()
                    if any(entry["name"] == name for entry in image["kernels"]))

    def kernels(image):
        return {entry["name"]: entry["slm_bytes"] for entry in image["kernels"]}

    half_image = image_of(launched["single_pass"])
    assert kernels(half_image) == {launched["single_pass"]: 33280, launched["blocked"]: 16640}
    assert half_image["required_aspects"] == ["fp16"]
    float_image = image_of(launched["fp32"])
    assert kernels(float_image) == {launched["fp32"]: 33024}
    assert float_image["required_aspects"] == []
    for image in (half_image, float_image):
        assert image["explicit_simd"] and image["required_sub_group_size"] == 1
        assert image["optimisation_level"] == 2


# ---------------------------------------------------------------------------------------------
# Results.

KV_LENGTHS = (1, 7, 8, 9, 64, 127, 128, 129, 192, 200, 255, 256, 257, 2048, 4096, 4100)
HEAD_SHAPES = ((1, 40), (2, 32))  # (B, H): any H with one batch entry, 32 heads with more


@pytest.mark.parametrize("dtype", (torch.float16, torch.float32), ids=("half", "float"))
@pytest.mark.parametrize("batch, heads", HEAD_SHAPES, ids=("B1H40", "B2H32"))
@pytest.mark.parametrize("kv_len", KV_LENGTHS)
def test_matches_reference(kv_len, batch, heads, dtype):
    q, k, v = operands(batch, heads, kv_len, dtype, seed=kv_len)
    output = run(q, k, v)
    assert output.dtype == dtype and output.shape == (batch, heads * 128)
    assert_close_to_reference(output, q, k, v)


@pytest.mark.parametrize("kv_len", (7, 9, 128, 129, 200))
def test_views_of_a_larger_cache_read_in_place(kv_len):
    """k and v cut from a [B, H, capacity, 128] cache whose rows past kv_len hold NaN give exactly
    the result of their contiguous copies."""
    batch, heads, capacity = 2, 32, 256
    q, k, v = operands(batch, heads, kv_len, torch.float16, seed=3)
    k_cache = torch.full((batch, heads, capacity, 128), float("nan"), dtype=torch.float16)
    v_cache = k_cache.clone()
    k_cache[:, :, :kv_len] = k
    v_cache[:, :, :kv_len] = v
    k_cache, v_cache = k_cache.to("xpu"), v_cache.to("xpu")
    from_views = run(q, k_cache[:, :, :kv_len], v_cache[:, :, :kv_len])
    from_copies = run(q, k, v)
    assert torch.equal(from_views, from_copies)
    assert not torch.isnan(from_views).any()


def cache_view(t, capacity=256):
    """`t` [B, H, kv_len, 128] as a view of the first kv_len rows of a larger cache on the XPU."""
    cache = torch.full((*t.shape[:2], capacity, 128), float("nan"), dtype=t.dtype)
    cache[:, :, :t.shape[2]] = t
    return cache.to("xpu")[:, :, :t.shape[2]]


def expanded_view(t):
    """`t` [B, H, kv_len, 128] as its first batch entry on the XPU, expanded to B entries (batch
    stride 0)."""
    return t[:1].to("xpu").expand_as(t)


@pytest.mark.parametrize("dtype, layout", [(torch.float16, "contiguous"), (torch.float16, "cache"),
                                           (torch.float16, "expanded"),
                                           (torch.float32, "contiguous")])
@pytest.mark.parametrize("negated", [0, 1, 2], ids=["q", "k", "v"])
def test_negative_views_are_read_with_their_values(negated, dtype, layout):
    """Each operand as a lazily negated view gives the bits of the same values held in memory;
    with k and v in a larger cache or expanded, for q, k and v each."""
    operands_cpu = operands(2, 32, 77, dtype, seed=11)
    view = {"cache": cache_view, "expanded": expanded_view}.get(layout)

    def place(i, t):
        return t.to("xpu") if i == 0 or view is None else view(t)

    on_device = [place(i, t) for i, t in enumerate(operands_cpu)]
    materialised = list(on_device)
    materialised[negated] = place(negated, -operands_cpu[negated])
    on_device[negated] = on_device[negated]._neg_view()
    assert torch.equal(run(*on_device), run(*materialised))


@pytest.mark.parametrize("dtype, kv_len", [
    (torch.float16, 9), (torch.float16, 200), (torch.float32, 65),
])
def test_equal_keys_give_the_mean_of_the_values(dtype, kv_len):
    q, k, v = operands(1, 4, kv_len, dtype, seed=5)
    k = k[:, :, :1].expand(-1, -1, kv_len, -1).contiguous()
    output = run(q, k, v).double()
    mean = v.double().mean(dim=2).reshape(1, 4 * 128)
    _, bound = reference_attention(q.numpy(), k.numpy(), v.numpy())
    assert np.all(np.abs(output.numpy() - mean.numpy()) <= bound)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
def test_returns_before_the_kernel_has_run(dtype):
    """With the stream held by a kernel that waits for the host, the call still returns: it hands
    the kernel to the queue; the output holds the result once the stream is synchronised."""
    q, k, v = operands(2, 32, 300, dtype, seed=7)
    flag = torch.zeros(1, dtype=torch.int32, device="xpu")
    seen = torch.zeros(1, dtype=torch.int32, device="xpu")
    on_device = [t.to("xpu") for t in (q, k, v)]
    xpu_test_kernels.wait_for_flag(flag, seen, timeout_ms=10000)
    output = zerbin.sdp_forward(*on_device)
    xpu_test_kernels.open_gate(flag)  # a call that waited for the stream met the timeout first
    xpu_platform.synchronize()
    assert seen.cpu().item() == 1, "the call waited for the held stream"
    assert_close_to_reference(output.cpu(), q, k, v)


def test_empty_batch_launches_nothing():
    q = torch.zeros(0, 32, 1, 128, dtype=torch.float16, device="xpu")
    k = torch.zeros(0, 32, 16, 128, dtype=torch.float16, device="xpu")
    with recording() as records:
        output = zerbin.sdp_forward(q, k, k)
    assert output.shape == (0, 32 * 128) and records == []


# ---------------------------------------------------------------------------------------------
# Inputs the kernels cannot serve: a RuntimeError naming the argument, before any launch.

def half(*shape):
    return torch.zeros(*shape, dtype=torch.float16, device="xpu")


def odd_offset(*shape):
    """A Half tensor whose data starts 2 bytes past a 4-byte boundary."""
    flat = half(int(np.prod(shape)) + 1)
    return flat[1:].view(*shape)


def odd_batch_stride():
    """k [2, 32, 16, 128] whose batch entries are an odd number of elements apart."""
    storage = half(2 * 32 * 16 * 128 + 1)
    return storage.as_strided((2, 32, 16, 128), (32 * 16 * 128 + 1, 16 * 128, 128, 1))


def untouched(kv_len, dtype):
    """k and v [1, 1, kv_len, 128], allocated and never written."""
    k = torch.empty(1, 1, kv_len, 128, dtype=dtype, device="xpu")
    return k, k


def q_half():
    return half(1, 32, 1, 128)


def k_half(keys=16):
    return half(1, 32, keys, 128)


def cache_half():
    return half(1, 32, 64, 128)


# case: (q, k, v) maker and the start of the message.
REFUSALS = {
    "q bfloat16": (lambda: (q_half().bfloat16(), k_half().bfloat16(), k_half().bfloat16()),
                   "\"sdp_xpu_forward\" not implemented for 'BFloat16'"),
    "q double": (lambda: (q_half().double(), k_half().double(), k_half().double()),
                 "\"sdp_xpu_forward\" not implemented for 'Double'"),
    "q five dims": (lambda: (half(1, 32, 1, 128, 1), k_half(), k_half()),
                    "q must be [B, H, 1, 128]"),
    # Too few dimensions to read the sizes from: refused where the size queries would raise.
    "q three dims": (lambda: (half(1, 32, 1), k_half(), k_half()),
                     "q must be [B, H, 1, 128], got [1, 32, 1]"),
    "q three dims, no query position": (lambda: (half(1, 32, 128), k_half(), k_half()),
                                        "q must be [B, H, 1, 128], got [1, 32, 128]"),
    "q one dim": (lambda: (half(128), k_half(), k_half()), "q must be [B, H, 1, 128], got [128]"),
    "q zero dims": (lambda: (half(()), k_half(), k_half()), "q must be [B, H, 1, 128], got []"),
    "k two dims": (lambda: (q_half(), half(32, 16), half(32, 16)),
                   "k must be [B, H, kv_len, 128] with q's B = 1 and H = 32, got [32, 16]"),
    # k's dimensions are read before q_len is tested.
    "k two dims, q_len 2": (lambda: (half(1, 32, 2, 128), half(16, 128), half(16, 128)),
                            "k must be [B, H, kv_len, 128] with q's B = 1 and H = 32, got "
                            "[16, 128]"),
    "kv_len 0": (lambda: (q_half(), k_half(0), k_half(0)), "kv_len must be at least 1"),
    "k head dim": (lambda: (q_half(), half(1, 32, 16, 64), half(1, 32, 16, 64)),
                   "k must be [B, H, kv_len, 128] with q's B = 1 and H = 32"),
    "k heads": (lambda: (q_half(), half(1, 8, 16, 128), half(1, 8, 16, 128)),
                "k must be [B, H, kv_len, 128]"),
    "k batch": (lambda: (q_half(), half(2, 32, 16, 128), half(2, 32, 16, 128)),
                "k must be [B, H, kv_len, 128]"),
    "v shape": (lambda: (q_half(), k_half(), k_half(15)), "v must have k's shape"),
    "half q, float k and v": (lambda: (q_half(), k_half().float(), k_half().float()),
                              "k must have q's element type Half, got Float"),
    "v type": (lambda: (q_half().float(), k_half().float(), k_half()),
               "v must have q's element type Float, got Half"),
    "k device": (lambda: (q_half(), k_half().to("xpu:1"), k_half()),
                 "k must be on q's device xpu:0, got xpu:1"),
    "v device": (lambda: (q_half(), k_half(), k_half().to("xpu:1")),
                 "v must be on q's device xpu:0, got xpu:1"),
    "q not contiguous": (lambda: (half(1, 32, 1, 256)[..., :128], k_half(), k_half()),
                         "q must be contiguous"),
    "k rows strided": (lambda: (q_half(), half(1, 32, 16, 256)[..., ::2],
                                half(1, 32, 16, 256)[..., ::2]),
                       "k rows must be 128 contiguous elements"),
    "k transposed": (lambda: (q_half(), half(1, 32, 128, 16).transpose(2, 3),
                              half(1, 32, 128, 16).transpose(2, 3)),
                     "k rows must be 128 contiguous elements"),
    "v strides": (lambda: (q_half(), k_half(), cache_half()[:, :, :16]),
                  "v must have k's strides"),
    "float k view": (lambda: (q_half().float(), cache_half().float()[:, :, :16],
                              cache_half().float()[:, :, :16]),
                     "k must be contiguous for Float attention"),
    "B 2 with 40 heads": (lambda: (half(2, 40, 1, 128), half(2, 40, 16, 128),
                                   half(2, 40, 16, 128)),
                          "q must have 32 heads when B > 1"),
    "q misaligned": (lambda: (odd_offset(1, 32, 1, 128), k_half(), k_half()),
                     "q data must be 4-byte aligned"),
    "k misaligned": (lambda: (q_half(), odd_offset(1, 32, 16, 128), odd_offset(1, 32, 16, 128)),
                     "k data must be 4-byte aligned"),
    "v misaligned": (lambda: (q_half(), k_half(), odd_offset(1, 32, 16, 128)),
                     "v data must be 4-byte aligned"),
    "k odd batch stride": (lambda: (half(2, 32, 1, 128), odd_batch_stride(), odd_batch_stride()),
                           "k stride 0 must be even"),
    # One key past the 32-bit byte offsets (the rows are allocated but never touched).
    "half rows beyond 32 bits": (lambda: (half(1, 1, 1, 128),
                                          *untouched(2 ** 24 + 1, torch.float16)),
                                 "k and v must have their last row within the kernels' 32-bit"),
    "float rows beyond 32 bits": (lambda: (half(1, 1, 1, 128).float(),
                                           *untouched(2 ** 23 + 1, torch.float32)),
                                  "k and v must have their last row within the kernels' 32-bit"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_name_the_argument_before_any_launch(case):
    make, message = REFUSALS[case]
    q, k, v = make()
    with recording() as records, pytest.raises(RuntimeError) as raised:
        zerbin.sdp_forward(q, k, v)
    assert str(raised.value).startswith(message)
    assert records == []
