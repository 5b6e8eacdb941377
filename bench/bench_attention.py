"""Attention operator benchmark: zerbin.sdp_forward on the emulated XPU device against DRAM
bandwidth.

One query per head, B = 1, 32 heads, kv_len 128, 1024 and 4096, Half and Float. Each call takes the
next of several (k, v) copies totalling at least 512 MiB and twice the last-level cache, so that
the caches come from memory as the layers of a model do. Printed per case: the time per call after
synchronisation, the k + v bandwidth it implies and its ratio to a read bandwidth probe run in this
process (the better of one before and one after the cases, printed with the host's load); the host
time of one call (until it returns, not waiting for the kernel); and torch's float32 attention
(softmax of the scaled scores times v) on the CPU over the same shapes and rotation, timed after
all of zerbin's.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("ZERBIN_BUILD_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build")))
sys.path.insert(0, os.path.dirname(__file__))

import torch  # noqa: E402
import xpu_platform  # noqa: E402
import zerbin  # noqa: E402

from probe import probe_note, read_bandwidth, record_results, rotation_bytes  # noqa: E402

ROTATION_BYTES = rotation_bytes()
HEADS = 32
KV_LENGTHS = (128, 1024, 4096)
DTYPES = (torch.float16, torch.float32)
CALLS = int(os.environ.get("ZERBIN_BENCH_CALLS", "32"))


def nbytes(t):
    return t.numel() * t.element_size()


def rotation(kv_len, dtype, device):
    """Distinct (k, v) pairs of [1, HEADS, kv_len, 128], at least ROTATION_BYTES in all."""
    k = torch.randn(1, HEADS, kv_len, 128).to(dtype)
    v = torch.randn(1, HEADS, kv_len, 128).to(dtype)
    count = max(2, -(-ROTATION_BYTES // (nbytes(k) + nbytes(v))))
    return [(k.to(device), v.to(device))] + [(k.to(device).clone(), v.to(device).clone())
                                             for _ in range(count - 1)]


def time_zerbin(q, pairs):
    """(seconds per call after synchronisation, median host seconds per call)."""
    # One pass over the whole rotation first: the caches were just written, and writing back the
    # dirty cache lines they left would otherwise slow whichever case is timed first.
    for pair in pairs:
        zerbin.sdp_forward(q, *pair)
    xpu_platform.synchronize()
    host = []
    start = time.perf_counter()
    for i in range(CALLS):
        before = time.perf_counter()
        zerbin.sdp_forward(q, *pairs[i % len(pairs)])
        host.append(time.perf_counter() - before)
    xpu_platform.synchronize()
    return (time.perf_counter() - start) / CALLS, statistics.median(host)


def torch_attention(q, k, v):
    scores = torch.matmul(q, k.transpose(-1, -2)) * (128 ** -0.5)
    return torch.matmul(torch.softmax(scores, dim=-1), v)


def time_torch_cpu(q, pairs):
    for pair in pairs:
        torch_attention(q, *pair)
    start = time.perf_counter()
    for i in range(CALLS):
        torch_attention(q, *pairs[i % len(pairs)])
    return (time.perf_counter() - start) / CALLS


def main():
    loads = [os.getloadavg()[0]]
    before = read_bandwidth()
    zerbin_rows = []
    for dtype in DTYPES:
        q = torch.randn(1, HEADS, 1, 128).to(dtype).to("xpu")
        for kv_len in KV_LENGTHS:
            pairs = rotation(kv_len, dtype, "xpu")
            kv_bytes = nbytes(pairs[0][0]) + nbytes(pairs[0][1])
            per_call, host = time_zerbin(q, pairs)
            del pairs
            zerbin_rows.append((dtype, kv_len, per_call, kv_bytes / per_call, host))
    after = read_bandwidth()
    loads.append(os.getloadavg()[0])
    # torch's CPU cases last: its BLAS threads keep spinning for a while after each call, and
    # would share the CPUs with the workers and the host thread of whatever case came next.
    torch_cpu = {}  # kv_len: (seconds per call, k + v bytes)
    for kv_len in KV_LENGTHS:
        pairs = rotation(kv_len, torch.float32, "cpu")
        torch_cpu[kv_len] = (time_torch_cpu(torch.randn(1, HEADS, 1, 128), pairs),
                             nbytes(pairs[0][0]) + nbytes(pairs[0][1]))
        del pairs
    rows = []
    for dtype, kv_len, per_call, bandwidth, host in zerbin_rows:
        cpu_per_call, cpu_bytes = torch_cpu[kv_len]
        rows.append((str(dtype).removeprefix('torch.'), kv_len, per_call, bandwidth, host,
                     cpu_per_call, cpu_bytes / cpu_per_call))
    probe = max(before, after)
    print(probe_note(before, after, loads))
    print(f"(B = 1, {HEADS} heads, rotation over >= {ROTATION_BYTES >> 20} MiB of k and v, "
          f"{CALLS} calls per case)")
    print(f"{'type':>7} {'kv_len':>6} | {'zerbin ms':>9} {'GB/s':>6} {'probe':>6} {'host us':>8} |"
          f" {'torch f32 ms':>12} {'GB/s':>6}")
    for dtype_name, kv_len, per_call, bandwidth, host, cpu_per_call, cpu_bandwidth in rows:
        print(f"{dtype_name:>7} {kv_len:>6} | {per_call * 1e3:9.2f}"
              f" {bandwidth / 1e9:6.1f} {bandwidth / probe:6.0%} {host * 1e6:8.0f} |"
              f" {cpu_per_call * 1e3:12.2f} {cpu_bandwidth / 1e9:6.1f}")
    record_results(probe, [(f"{dtype_name} kv_len={kv_len}", per_call, bandwidth)
                           for dtype_name, kv_len, per_call, bandwidth, *_ in rows])


if __name__ == "__main__":
    main()
