"""The attention part of one decoding step on the emulated XPU device.

One query per head against key/value caches of 1, 128, 129 and 2048 keys for 32 heads, in Half and
in Float. The caches live in one [1, 32, 2048, 128] buffer per type and are read in place as views
of its first keys, as a decoder's growing cache is. Each result is checked against the reference of
tests/reference_attention.py (the kernels' score chain, float64 after it) within its error bound;
printed are the largest error, its ratio to the bound and the time per call after
synchronisation. main() returns whether every check passed.
"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("ZERBIN_BUILD_DIR", os.path.join(here, "..", "build")))
sys.path.insert(0, os.path.join(here, "..", "tests"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import xpu_platform  # noqa: E402
import zerbin  # noqa: E402

from reference_attention import attention as reference_attention  # noqa: E402

HEADS = 32
CAPACITY = 2048
KV_LENGTHS = (1, 128, 129, 2048)
CALLS = 5


def check(q, k_cache, v_cache, kv_len):
    """Runs one attention call over the first kv_len keys, prints its line, returns whether it is
    within the reference's bound."""
    q_xpu = q.to("xpu")
    k, v = k_cache[:, :, :kv_len], v_cache[:, :, :kv_len]
    if q.dtype == torch.float32:
        k, v = k.contiguous(), v.contiguous()  # the binary32 kernel reads dense caches
    output = zerbin.sdp_forward(q_xpu, k, v)
    xpu_platform.synchronize()
    start = time.perf_counter()
    for _ in range(CALLS):
        zerbin.sdp_forward(q_xpu, k, v)
    xpu_platform.synchronize()
    seconds = (time.perf_counter() - start) / CALLS

    expected, bound = reference_attention(q.numpy(), k.cpu().numpy(), v.cpu().numpy())
    error = np.abs(output.cpu().double().numpy() - expected)
    ratio = (error / bound).max()
    ok = output.shape == (1, HEADS * 128) and ratio <= 1.0
    name = str(q.dtype).removeprefix("torch.")
    print(f"attention {name:>7} {kv_len:5d} keys, {HEADS} heads: max error {error.max():.2e} "
          f"({ratio:.0%} of its bound), {seconds * 1e3:8.2f} ms/call{'' if ok else '  FAILED'}")
    return ok


def main():
    generator = torch.Generator().manual_seed(1)
    print("single-query attention on the emulated XPU device against the reference")
    ok = True
    for dtype in (torch.float16, torch.float32):
        q = torch.randn(1, HEADS, 1, 128, generator=generator).to(dtype)
        k_cache = torch.randn(1, HEADS, CAPACITY, 128, generator=generator).to(dtype).to("xpu")
        v_cache = torch.randn(1, HEADS, CAPACITY, 128, generator=generator).to(dtype).to("xpu")
        for kv_len in KV_LENGTHS:
            ok &= check(q, k_cache, v_cache, kv_len)
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
