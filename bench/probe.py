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


if __name__ == "__main__":
    print(f"DRAM read bandwidth: {read_bandwidth() / 1e9:.1f} GB/s")
