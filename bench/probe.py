"""DRAM read bandwidth, measured in the calling process.

The buffer is far larger than the caches; each pass splits it between threads that OR-reduce their
own part (numpy releases the interpreter lock inside the reduction), so the pass time is bounded by
how fast the memory system delivers the bytes. The best of several passes is the probe's figure.
"""
import os
import threading
import time

import numpy as np


def read_bandwidth(total_bytes=1 << 30, threads=None, passes=5):
    """Best read bandwidth in bytes per second over `passes` passes of `threads` threads
    (default: one per CPU) reading a fresh buffer of `total_bytes`."""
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


if __name__ == "__main__":
    print(f"DRAM read bandwidth: {read_bandwidth() / 1e9:.1f} GB/s")
