"""Reference model of the linear kernels' binary16 summation orders.

Every + and × below is one numpy float16 operation, which numpy rounds as IEEE binary16 (round to
nearest, ties to even): an oracle independent of the emulated device's binary16 layer.
"""
import numpy as np

F16 = np.float16

# Overflow to infinity and inf - inf = NaN are results the models must produce, not faults.
_binary16_results = np.errstate(over="ignore", invalid="ignore")


def pack_weights(weights):
    """[N, 4096] row-major weights → the packed layout [N/16, 4096, 16] (blocks of 16 features)."""
    n, k = weights.shape
    return np.ascontiguousarray(weights.reshape(n // 16, 16, k).transpose(0, 2, 1))


def _chain(values, indices):
    total = values[..., indices[0]]
    for i in indices[1:]:
        total = total + values[..., i]
    return total


@_binary16_results
def linear_dim4096(x, weights):
    """x [M, 4096] and weights [N, 4096] (unpacked), float16 → [M, N] float16.

    Work-item L of a group sums its 64 positions left to right from zero; the 64 partials meet as
    ((even chain 0..30) + (odd chain 1..31)) + ((even chain 32..62) + (odd chain 33..63)).
    """
    m, n = x.shape[0], weights.shape[0]
    xs = x.astype(F16).reshape(m, 1, 64, 64)
    ws = weights.astype(F16).reshape(1, n, 64, 64)
    partials = np.zeros((m, n, 64), F16)
    for kk in range(64):
        partials = partials + ws[..., kk] * xs[..., kk]
    first = _chain(partials, range(0, 32, 2)) + _chain(partials, range(1, 32, 2))
    second = _chain(partials, range(32, 64, 2)) + _chain(partials, range(33, 64, 2))
    return first + second


@_binary16_results
def linear_dim11008(x, weights):
    """x [M, 11008] and weights [N, 11008], float16 → [M, N] float16.

    Work-item w (of 11) owns the 128-position blocks w + 11·i (i < 8, the eighth only for w < 9);
    lane j sums positions 128·(w + 11i) + 16·s + j in the order i, s. Its 16 lanes fold pairwise
    (j with j+8, then +4, +2, +1) and the 11 partials plus a zero pad entry e11 meet as
    (((e0+e4)+e8) + ((e2+e6)+e10)) + (((e1+e5)+e9) + ((e3+e7)+e11)).
    """
    m, n = x.shape[0], weights.shape[0]
    x = x.astype(F16)
    weights = weights.astype(F16)
    lanes = np.zeros((m, n, 11, 16), F16)
    for i in range(8):
        owners = 9 if i == 7 else 11
        for s in range(8):
            positions = (128 * (np.arange(owners)[:, None] + 11 * i) + 16 * s
                         + np.arange(16)[None, :])
            lanes[:, :, :owners] = (lanes[:, :, :owners]
                                    + weights[None, :, positions] * x[:, None, positions])
    eight = lanes[..., :8] + lanes[..., 8:]
    four = eight[..., :4] + eight[..., 4:]
    two = four[..., :2] + four[..., 2:]
    e = two[..., 0] + two[..., 1]
    pad = np.zeros((m, n), F16)
    return ((((e[..., 0] + e[..., 4]) + e[..., 8]) + ((e[..., 2] + e[..., 6]) + e[..., 10]))
            + (((e[..., 1] + e[..., 5]) + e[..., 9]) + ((e[..., 3] + e[..., 7]) + pad)))
