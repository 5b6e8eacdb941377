"""DRAM read bandwidth, measured in the calling process.

The buffer is far larger than the caches; each pass splits it between threads that OR-reduce their
own part (numpy releases the interpreter lock inside the reduction), so the pass time is bounded by
how fast the memory system delivers the bytes. The best of several passes is the probe's figure.
"""
import json
import os
import threading
import time

import numpy as np


def last_level_cache_bytes():
    """Size of CPU 0's largest cache as the kernel reports it (0 when it does not)."""
    largest = 0
    root = "/sys/devices/system/cpu/cpu0/cache"
    for index in (os.listdir(root) if os.path.isdir(root) else ()):
        try:
            with open(os.path.join(root, index, "size")) as f:
                text = f.read().strip()
        except OSError:
            continue
        scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
        digits = text.rstrip("KMG")
        if digits.isdigit():
            largest = max(largest, int(digits) * scale)
    return largest


def rotation_bytes():
    """How many bytes of weights or caches a benchmark rotates over so that each call reads them
    from DRAM: at least 512 MiB and twice the last-level cache (some hosts report hundreds of MiB
    of it, which a 512 MiB rotation would partly hit). ZERBIN_BENCH_ROTATION_MIB overrides it."""
    override = os.environ.get("ZERBIN_BENCH_ROTATION_MIB")
    if override:
        return int(override) << 20
    return max(512 << 20, 2 * last_level_cache_bytes())


def read_bandwidth(total_bytes=None, threads=None, passes=5):
    """Best read bandwidth in bytes per second over `passes` passes of `threads` threads
    (default: one per CPU) reading a fresh buffer of `total_bytes` (default: at least 1 GiB and
    the benchmarks' rotation)."""
    total_bytes = total_bytes or max(1 << 30, rotation_bytes())
    threads = threads or os.cpu_count() or 1
    buffer = np.ones(total_bytes // 8, np.uint64)
    parts = np.array_split(buffer, threads)
    best = 0.0
    for _ in range(passes):
        workers = [threading.Thread(target=np.bitwise_or.reduce, args=(part,)) for part in parts]
        start = time.perf_counter()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        best = max(best, buffer.nbytes / (time.perf_counter() - start))
    return best


def probe_note(before, after, loads):
    """The line that states the probe a benchmark's ratios use: the better of the probes run
    before and after its cases (a busy host depresses either), both probes, and the host's
    1-minute load average at the start and the end, flagged when other work shared the CPUs."""
    cpus = os.cpu_count() or 1
    busy = "  HOST BUSY: figures are depressed" if max(loads) > 0.5 * cpus else ""
    return (f"read bandwidth probe: {max(before, after) / 1e9:.1f} GB/s (before {before / 1e9:.1f}, "
            f"after {after / 1e9:.1f}); load average {loads[0]:.1f} -> {loads[1]:.1f} on {cpus} "
            f"CPUs{busy}")


def record_results(probe, rows):
    """Writes a benchmark's cases as JSON to the file named by ZERBIN_BENCH_RESULTS, when set:
    the probe's bytes per second and, per case, its label, seconds per call and bytes per second.
    bench/run reads them back to put two builds side by side."""
    path = os.environ.get("ZERBIN_BENCH_RESULTS")
    if not path:
        return
    with open(path, "w") as f:
        json.dump({"probe": probe, "cases": [{"case": case, "seconds": seconds, "bandwidth": rate}
                                             for case, seconds, rate in rows]}, f)


if __name__ == "__main__":
    print(f"DRAM read bandwidth: {read_bandwidth() / 1e9:.1f} GB/s")
