"""Reference for single-query attention, independent of the operator's code.

The scores follow the kernels' exact summation order in the element type of q (numpy float16 or
float32, each operation rounded once; attention_kernel_model.py), so that the reference sees the
very weights the kernels compute; everything after the score (exponential, weighted sums,
division) is float64.
"""
import numpy as np

from attention_kernel_model import HEAD_DIM, scaled_scores


def weights(scaled):
    """[B, H, n] float64 softmax weights 2^(x - max x) of the scaled scores x, largest 1, and the
    distances max x - x: the shift cancels in the attention and keeps large or very negative
    scores within range."""
    scaled = scaled.astype(np.float64)
    distance = scaled.max(axis=-1, keepdims=True) - scaled
    return np.exp2(-distance), distance


def attention(q, k, v):
    """(output [B, H × 128] float64, bound [B, H × 128]): the attention of one query per head and
    a bound on the difference of a correct kernel from it, for the kernel's own element type.

    The bound, per output element with n keys and A = Σ w·|v| / Σ w (A >= |output|):
    - binary32 sums of n terms in order each carry at most n·2^-24 relative to the sum of their
      magnitudes, for the weighted sum and the weight sum alike: 2n·2^-24·A;
    - the product w·v, the reciprocal and the final product: 3·2^-24·A;
    - the exponential is within 1 ulp (2^-23) of 2^x on each weight, which moves the ratio by at
      most 2·2^-23·A;
    - a binary16 output is rounded to nearest: 2^-11·|output|, or 2^-25 absolute below 2^-14.
    A head whose total weight or weighted sums leave binary32's normal range is recomputed with
    its largest scaled score m subtracted and its weights scaled by 2^-L (2^L >= n, exact):
    - x_j - m is rounded in binary32 by at most 2^-24·|x_j - m|, which moves weight j by
      ln 2·2^-24·|x_j - m| relative and the output by that weight times |v_j| + |output|;
    - weights below 2^-126 carry an absolute error of at most 2^-150 against a largest weight of
      2^-L: n·2^(L-150)·(max |v| + |output|) relative to the total.
    """
    q, k, v = (np.asarray(t) for t in (q, k, v))
    w, distance = weights(scaled_scores(q, k))
    values = v.astype(np.float64)
    magnitudes = np.abs(values)

    def weighted_sums(row_weights, rows):  # Σ_j row_weights_j·rows_j per head: [B, H, 128]
        return np.matmul(row_weights[..., None, :], rows)[..., 0, :]

    total = w.sum(axis=-1)[..., None]
    output = weighted_sums(w, values) / total
    magnitude = weighted_sums(w, magnitudes) / total
    n = k.shape[2]
    bound = (2 * n + 7) * 2.0 ** -24 * magnitude
    moved = (weighted_sums(w * distance, magnitudes)
             + (w * distance).sum(axis=-1)[..., None] * np.abs(output))
    largest_value = magnitudes.max(axis=-2)
    shift = int(np.ceil(np.log2(n))) if n > 1 else 0
    bound = bound + np.log(2) * 2.0 ** -24 * moved / total
    bound = bound + n * 2.0 ** (shift - 150) * (largest_value + np.abs(output))
    if q.dtype == np.float16:
        bound = bound + np.maximum(np.abs(output) * 2.0 ** -11, 2.0 ** -25)
    batch, heads = q.shape[:2]
    return output.reshape(batch, heads * HEAD_DIM), bound.reshape(batch, heads * HEAD_DIM)
