"""Model of the attention kernels' arithmetic, bit for bit, written from their algorithm.

Every + and × below is one numpy operation in the type the kernel uses for it (float16 or
float32, each rounded once as IEEE does), in the kernel's order; the base-2 exponential is the
device's own routine (a fixed sequence of binary64 operations), written again here. So the model
gives the kernels' exact output bits without running any of their code, and a change of any
summation order shows as changed bits.

The three kernels share their arithmetic and differ only in how they group the keys:
- the single-pass binary16 kernel (8 to 128 keys) stages P = kv_len rounded up to 8 rows and sums
  the weights in 8 lanes, one block of 8 rows after the other;
- the blocked binary16 and binary32 kernels (any other kv_len, and every binary32 call) walk key
  blocks of 64 rows and sum the weights in 16 lanes, four slices of 16 per block.
Rows past kv_len weigh 0 and hold zeros. Every output lane d of a head is then

    (Σ_j w_j·v_j[d] in key order) · (1 / total),   w_j = 2^(scale · score_j),

rounded to the element type, except where that is unsound: when the total weight is not a normal
binary32 number, the whole head, otherwise each lane whose weighted sum is infinite or NaN, takes
the shifted recomputation (shifted_outputs below).
"""
import numpy as np

F16 = np.float16
F32 = np.float32
F64 = np.float64

SCORE_SCALE = F32(0.12750419974327087)  # bits 0x3E029076
HEAD_DIM = 128
SINGLE_PASS_KEYS = range(8, 129)  # binary16 key counts the single-pass kernel serves

# Overflow to infinity, 0·inf and inf - inf are results the model must produce, not faults.
_ieee_results = np.errstate(over="ignore", invalid="ignore", divide="ignore", under="ignore")


@_ieee_results
def exp2(x):
    """2^x of a float32 array, as the device computes it: x = n + r with n = x rounded to an
    integer (by adding and subtracting 1.5·2^23 in binary32, after clamping x to [-151, 129]),
    e^(r ln 2) from its Taylor series to degree 9 in binary64 (Estrin's pairing), times 2^n
    (exact), rounded once to binary32. NaN stays NaN."""
    x = np.asarray(x, F32)
    clamped = np.where(x < F32(-151), F32(-151), np.where(x > F32(129), F32(129), x))
    clamped = np.where(x == x, clamped, F32(0))
    shifter = F32(12582912.0)
    n = (clamped + shifter) - shifter
    t = (clamped.astype(F64) - n.astype(F64)) * 0.6931471805599453094
    t2 = t * t
    t4 = t2 * t2
    t8 = t4 * t4
    p01 = 1.0 + t
    p23 = 1.0 / 2 + t * (1.0 / 6)
    p45 = 1.0 / 24 + t * (1.0 / 120)
    p67 = 1.0 / 720 + t * (1.0 / 5040)
    p89 = 1.0 / 40320 + t * (1.0 / 362880)
    series = ((p01 + t2 * p23) + t4 * (p45 + t2 * p67)) + t8 * p89
    result = (series * np.ldexp(1.0, n.astype(np.int64))).astype(F32)
    return np.where(x == x, result, x + x)


def fold_by_halves(lanes):
    """Sums the last axis (16, 8, ... lanes) as the kernels fold: lane j + lane j + half, halving
    until one lane is left."""
    while lanes.shape[-1] > 1:
        half = lanes.shape[-1] // 2
        lanes = lanes[..., :half] + lanes[..., half:]
    return lanes[..., 0]


@_ieee_results
def scores(q, k):
    """q [B, H, 1, 128], k [B, H, n, 128] (both float16 or both float32) → [B, H, n] scores in
    that type: 16 lanes accumulate slices 0..7 of the element-wise products, then fold by halves."""
    products = (q * k).reshape(k.shape[:3] + (8, 16))
    lanes = np.zeros(k.shape[:3] + (16,), k.dtype)
    for i in range(8):
        lanes = lanes + products[..., i, :]
    return fold_by_halves(lanes)


@_ieee_results
def scaled_scores(q, k):
    """[B, H, n] binary32 exponents of the weights on the kernels' own path: the score in the
    element type, times the scale in binary32."""
    return scores(q, k).astype(F32) * SCORE_SCALE


@_ieee_results
def recomputation_scaled_scores(q, k):
    """The exponents as the recomputation takes them: a binary16 score that is not finite is
    taken from the same sums in binary32 instead."""
    scaled = scaled_scores(q, k)
    if q.dtype == F16:
        wide = scaled_scores(q.astype(F32), k.astype(F32))
        scaled = np.where(np.isfinite(scaled), scaled, wide)
    return scaled


def normal(x):
    """Where a float32 array holds a normal number (not zero, subnormal, infinite or NaN)."""
    exponent = np.asarray(x, F32).view(np.uint32) & 0x7F800000
    return (exponent != 0) & (exponent != 0x7F800000)


@_ieee_results
def shifted_outputs(q, k, v):
    """[B, H, 128] float32: the outputs recomputed with the largest scaled score m subtracted,
    w_j = 2^(x_j - m) · 2^-L with 2^L >= n the smallest such power, the weighted sums and the total
    in key order, then the weighted sums times 1 / total. NaN scores never count as the largest."""
    scaled = recomputation_scaled_scores(q, k)
    n = k.shape[2]
    largest = np.full(scaled.shape[:2], -np.inf, F32)
    for j in range(n):
        largest = np.where(scaled[..., j] > largest, scaled[..., j], largest)
    share = F32(2.0 ** -((n - 1).bit_length() if n > 1 else 0))
    values = v.astype(F32)
    weighted = np.zeros(values.shape[:2] + (HEAD_DIM,), F32)
    total = np.zeros(scaled.shape[:2], F32)
    for j in range(n):
        w = exp2(scaled[..., j] - largest) * share
        weighted = weighted + w[..., None] * values[..., j, :]
        total = total + w
    return weighted * (F32(1) / total)[..., None]


def kernel_name(q, k):
    """The kernel that serves these operands."""
    if q.dtype == F32:
        return "blocked float"
    return "single-pass half" if k.shape[2] in SINGLE_PASS_KEYS else "blocked half"


@_ieee_results
def kernel_sums(q, k, v):
    """(weighted sums [B, H, 128], total weights [B, H]), float32, as the kernel that serves q, k
    and v (numpy arrays) accumulates them on its own path."""
    batch, heads, n = k.shape[:3]
    single_pass = kernel_name(q, k) == "single-pass half"
    block, weight_lanes = (8, 8) if single_pass else (64, 16)
    rows = -(-n // block) * block

    weights = np.zeros((batch, heads, rows), F32)
    weights[..., :n] = exp2(scaled_scores(q, k))
    values = np.zeros((batch, heads, rows, HEAD_DIM), F32)
    values[..., :n, :] = v.astype(F32)

    weighted = np.zeros((batch, heads, HEAD_DIM), F32)
    for r in range(rows):
        weighted = weighted + weights[..., r, None] * values[..., r, :]
    lanes = np.zeros((batch, heads, weight_lanes), F32)
    for slot in range(0, rows, weight_lanes):
        lanes = lanes + weights[..., slot:slot + weight_lanes]
    return weighted, fold_by_halves(lanes)


@_ieee_results
def attention(q, k, v):
    """q [B, H, 1, 128], k and v [B, H, n, 128], all float16 or all float32 (numpy arrays) →
    [B, H·128] in that type: the output bits of the kernel that serves them."""
    q, k, v = (np.asarray(t) for t in (q, k, v))
    batch, heads = k.shape[:2]
    weighted, total = kernel_sums(q, k, v)
    output = weighted * (F32(1) / total)[..., None]
    recompute = ~normal(total)[..., None] | ~np.isfinite(weighted)
    if recompute.any():
        output = np.where(recompute, shifted_outputs(q, k, v), output)
    return output.astype(q.dtype).reshape(batch, heads * HEAD_DIM)
