"""Scaling benchmark: one worker against all, and time against N and kv_len.

The engine starts one worker per CPU the process may run on when the first kernel is launched, so
a process restricted to one CPU before that (here os.sched_setaffinity in a fresh interpreter;
`taskset -c 0 python3 ...` does the same) runs every work-group on one worker. Each case runs in
its own interpreter, once on one CPU and once on all, with the same rotation of weights or caches as
the other benchmarks. Printed: first the host's own ceiling (bench_host_scaling, a register-only
loop of multiply-adds on one thread and on all: work bound by arithmetic cannot scale further on
this host); then the time per call of each case on one worker and on all, and their ratio; then
the time per output feature (linear, M = 1) and per key (attention) over growing sizes, which stays
flat while the time is linear in them.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))

from probe import rotation_bytes  # noqa: E402

ROTATION_BYTES = rotation_bytes()
CALLS = int(os.environ.get("ZERBIN_BENCH_CALLS", "32"))

# Runs in a fresh interpreter: argv = build dir, cpu count (0 = all), case kind, sizes...
_CASE = r"""
import os, sys, time
build, cpus, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if cpus:
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
sys.path.insert(0, build)
import torch, xpu_platform, zerbin
rotation, calls = int(sys.argv[-2]), int(sys.argv[-1])
if kind == "linear":
    k, n, m = (int(a) for a in sys.argv[4:7])
    w = (torch.randn(n, k) / k ** 0.5).half()
    if k == 4096:
        w = w.reshape(n // 16, 16, k).transpose(1, 2).contiguous()
    w = w.to("xpu")
    copies = [w] + [w.clone() for _ in range(max(2, -(-rotation // (k * n * 2))) - 1)]
    x = torch.randn(m, k).half().to("xpu")
    call = lambda i: zerbin.forward(x, copies[i % len(copies)])
    count = len(copies)
else:
    dtype = torch.float16 if sys.argv[4] == "half" else torch.float32
    kv_len = int(sys.argv[5])
    k = torch.randn(1, 32, kv_len, 128).to(dtype).to("xpu")
    v = torch.randn(1, 32, kv_len, 128).to(dtype).to("xpu")
    pair_bytes = 2 * k.numel() * k.element_size()
    pairs = [(k, v)] + [(k.clone(), v.clone())
                        for _ in range(max(2, -(-rotation // pair_bytes)) - 1)]
    q = torch.randn(1, 32, 1, 128).to(dtype).to("xpu")
    call = lambda i: zerbin.sdp_forward(q, *pairs[i % len(pairs)])
    count = len(pairs)
for i in range(count):
    call(i)
xpu_platform.synchronize()
start = time.perf_counter()
for i in range(calls):
    call(i)
xpu_platform.synchronize()
print((time.perf_counter() - start) / calls)
"""

BUILD_DIR = os.environ.get("ZERBIN_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "build"))


def seconds_per_call(cpus, kind, *sizes, calls=CALLS):
    result = subprocess.run(
        [sys.executable, "-c", _CASE, BUILD_DIR, str(cpus), kind, *map(str, sizes),
         str(ROTATION_BYTES), str(calls)], capture_output=True, text=True, check=True)
    return float(result.stdout.split()[-1])


def host_ceiling():
    """The line bench_host_scaling prints, or why there is none."""
    program = os.path.join(BUILD_DIR, "bench", "bench_host_scaling")
    if not os.path.exists(program):
        return "bench_host_scaling not built"
    return subprocess.run([program], capture_output=True, text=True, check=True).stdout.strip()


def main():
    cpus = len(os.sched_getaffinity(0))
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; {cpus} usable")
    print(f"host ceiling, {host_ceiling()}")
    print(f"{'case':>28} | {'1 worker ms':>11} {f'{cpus} workers ms':>14} {'ratio':>6}")
    for label, kind, sizes in (("linear 4096->4096 M=8", "linear", (4096, 4096, 8)),
                               ("linear 4096->11008 M=8", "linear", (4096, 11008, 8)),
                               ("linear 11008->4096 M=8", "linear", (11008, 4096, 8)),
                               ("attention half 4096 keys", "attention", ("half", 4096)),
                               ("attention float 4096 keys", "attention", ("float", 4096))):
        one = seconds_per_call(1, kind, *sizes, calls=max(4, CALLS // 4))
        every = seconds_per_call(0, kind, *sizes)
        print(f"{label:>28} | {one * 1e3:11.2f} {every * 1e3:14.2f} {one / every:6.1f}")

    print(f"{'linear 4096->N, M=1':>28} | {'N':>6} {'ms':>8} {'us per 1024 N':>14}")
    for n in (2048, 4096, 8192, 16384, 32768):
        t = seconds_per_call(0, "linear", 4096, n, 1)
        print(f"{'':>28} | {n:>6} {t * 1e3:8.3f} {t * 1e6 / (n / 1024):14.1f}")
    print(f"{'attention half, 32 heads':>28} | {'kv_len':>6} {'ms':>8} {'us per 1024 keys':>16}")
    for kv_len in (1024, 2048, 4096, 8192):
        t = seconds_per_call(0, "attention", "half", kv_len)
        print(f"{'':>28} | {kv_len:>6} {t * 1e3:8.3f} {t * 1e6 / (kv_len / 1024):16.1f}")


if __name__ == "__main__":
    main()
