"""Linear operator benchmark: zerbin.forward on the emulated XPU device against DRAM bandwidth.

For M = 1, 4 and 8 rows on the layer shapes 4096 → 4096 and 4096 → 11008 (packed weights) and
11008 → 4096, each call takes the next of several weight copies totalling at least 512 MiB and twice
the last-level cache, so that the weights come from memory as the consecutive layers of a model do.
Printed per case: the time per call after synchronisation, the weight bandwidth it implies and its
ratio to a read bandwidth probe run in this process (the better of one before and one after the
cases, printed with the host's load); the host time of one call (until it returns, not waiting for
the kernel); and torch's float32 linear on the CPU over the same shapes and rotation, timed after
all of zerbin's. Last, the host time of a call made after the device has gone idle.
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
SHAPES = [  # (in_features, out_features, packed)
    (4096, 4096, True),
    (4096, 11008, True),
    (11008, 4096, False),
]
ROWS = (1, 4, 8)
CALLS = int(os.environ.get("ZERBIN_BENCH_CALLS", "32"))


def rotation(make_one, bytes_each):
    """Distinct copies of one tensor, at least ROTATION_BYTES in all."""
    first = make_one()
    count = max(2, -(-ROTATION_BYTES // bytes_each))
    return [first] + [first.clone() for _ in range(count - 1)]


def xpu_weights(k, n, packed):
    weights = (torch.randn(n, k) / k ** 0.5).half()
    if packed:
        weights = weights.reshape(n // 16, 16, k).transpose(1, 2).contiguous()
    return weights.to("xpu")


def time_zerbin(x, copies):
    """(seconds per call after synchronisation, median host seconds per call)."""
    # One pass over the whole rotation first: the copies were just written, and writing back the
    # dirty cache lines they left would otherwise slow whichever case is timed first.
    for weights in copies:
        zerbin.forward(x, weights)
    xpu_platform.synchronize()
    host = []
    start = time.perf_counter()
    for i in range(CALLS):
        before = time.perf_counter()
        zerbin.forward(x, copies[i % len(copies)])
        host.append(time.perf_counter() - before)
    xpu_platform.synchronize()
    return (time.perf_counter() - start) / CALLS, statistics.median(host)


def time_torch_cpu(x, copies):
    for weights in copies:
        torch.nn.functional.linear(x, weights)
    start = time.perf_counter()
    for i in range(CALLS):
        torch.nn.functional.linear(x, copies[i % len(copies)])
    return (time.perf_counter() - start) / CALLS


def host_after_idle(call, pause=0.01, calls=100):
    """(median, 90th percentile) host seconds of `call` made `pause` seconds after the device
    went idle, when the workers have gone to sleep."""
    host = []
    for _ in range(calls):
        xpu_platform.synchronize()
        time.sleep(pause)
        before = time.perf_counter()
        call()
        host.append(time.perf_counter() - before)
    xpu_platform.synchronize()
    host.sort()
    return host[len(host) // 2], host[len(host) * 9 // 10]


def host_after_idle_note():
    """The host time of a call to a device whose workers sleep, beside a CPU add after the same
    pause: a thread that slept pays for waking up (tens to hundreds of microseconds on a virtual
    machine) whatever it calls; the call itself must not add the kernel's run to that."""
    weights = xpu_weights(4096, 4096, True)
    x = torch.randn(1, 4096).half().to("xpu")
    cpu_x = torch.randn(1, 4096)
    zerbin_host = host_after_idle(lambda: zerbin.forward(x, weights))
    cpu_host = host_after_idle(lambda: cpu_x + cpu_x)
    return (f"host us 10 ms after the device went idle, median / 90th percentile: 4096->4096 M=1 "
            f"{zerbin_host[0] * 1e6:.0f} / {zerbin_host[1] * 1e6:.0f}; a CPU add "
            f"{cpu_host[0] * 1e6:.0f} / {cpu_host[1] * 1e6:.0f}")


def main():
    loads = [os.getloadavg()[0]]
    before = read_bandwidth()
    zerbin_rows = []
    for k, n, packed in SHAPES:
        weight_bytes = k * n * 2
        copies = rotation(lambda: xpu_weights(k, n, packed), weight_bytes)
        for m in ROWS:
            x = torch.randn(m, k).half().to("xpu")
            per_call, host = time_zerbin(x, copies)
            zerbin_rows.append((k, n, packed, m, per_call, weight_bytes / per_call, host))
        del copies
    after = read_bandwidth()
    loads.append(os.getloadavg()[0])
    host_after_idle_line = host_after_idle_note()
    # torch's CPU cases last: its BLAS threads keep spinning for a while after each call, and
    # would share the CPUs with the workers and the host thread of whatever case came next.
    rows = []
    for k, n, packed in SHAPES:
        weight_bytes = k * n * 2
        cpu_copies = rotation(lambda: torch.randn(n, k) / k ** 0.5, weight_bytes * 2)
        for row in zerbin_rows:
            if row[:3] != (k, n, packed):
                continue
            m, per_call, bandwidth, host = row[3:]
            cpu_per_call = time_torch_cpu(torch.randn(m, k), cpu_copies)
            label = f"{k}->{n}" + (" packed" if packed else "")
            rows.append((label, m, per_call, bandwidth, host,
                         cpu_per_call, weight_bytes * 2 / cpu_per_call))
        del cpu_copies
    probe = max(before, after)
    print(probe_note(before, after, loads))
    print(f"(rotation over >= {ROTATION_BYTES >> 20} MiB of weights, {CALLS} calls per case)")
    print(f"{'shape':>16} {'M':>2} | {'zerbin ms':>9} {'GB/s':>6} {'probe':>6} {'host us':>8} |"
          f" {'torch f32 ms':>12} {'GB/s':>6}")
    for label, m, per_call, bandwidth, host, cpu_per_call, cpu_bandwidth in rows:
        print(f"{label:>16} {m:>2} | {per_call * 1e3:9.2f} {bandwidth / 1e9:6.1f}"
              f" {bandwidth / probe:6.0%} {host * 1e6:8.0f} |"
              f" {cpu_per_call * 1e3:12.2f} {cpu_bandwidth / 1e9:6.1f}")
    print(host_after_idle_line)
    record_results(probe, [(f"{label} M={m}", per_call, bandwidth)
                           for label, m, per_call, bandwidth, *_ in rows])


if __name__ == "__main__":
    main()
