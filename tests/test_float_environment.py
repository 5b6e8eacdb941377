"""Results do not depend on the caller's floating-point mode: a process that flushes subnormals
(torch.set_flush_denormal) before its first call gets the same bits as one that does not. The
device's workers are started by the first call's thread and would otherwise inherit its mode."""
import json
import os
import subprocess

import pytest

from conftest import BUILD_DIR

# Each case runs first in its own process, so its thread is the one the workers start from.
_CASE_PROCESS = """
import json, sys
sys.path.insert(0, sys.argv[1])
import torch
if sys.argv[3] == "flush":
    assert torch.set_flush_denormal(True)
import zerbin

def linear(dtype):
    # Products of about 2^-20 and partial sums below 2^-14: subnormal in binary16.
    g = torch.Generator().manual_seed(1)
    x = (torch.randn(2, 4096, generator=g) * 2**-10).to(dtype)
    w = (torch.randn(64 // 16, 4096, 16, generator=g) * 2**-10).half().to(dtype)
    return zerbin.forward(x.to("xpu"), w.to("xpu"))

def attention(dominant_key):
    # Scores of -1059 scale to about -135: weights subnormal in binary32. With a dominant key of
    # weight 2^-120 the total is normal and the subnormal weights still count; without, the
    # total is subnormal too.
    q = torch.ones(1, 32, 1, 128)
    k = torch.full((1, 32, 256, 128), -1059.0 / 128)
    v = torch.full((1, 32, 256, 128), 2.0)
    if dominant_key:
        k[:, :, 0, :] = -941.0 / 128
        v[:, :, 0, :] = 1.0
    return zerbin.sdp_forward(q.to("xpu"), k.to("xpu"), v.to("xpu"))

output = eval(sys.argv[2]).cpu()
print(json.dumps({"finite": bool(torch.isfinite(output).all()),
                  "bits": output.numpy().tobytes().hex()}))
"""

CASES = {
    "linear Half": "linear(torch.half)",
    "linear Float": "linear(torch.float)",
    "attention Float, dominant key among subnormal weights": "attention(True)",
    "attention Float, only subnormal weights": "attention(False)",
}


def result_in_a_fresh_process(case, mode):
    completed = subprocess.run(
        ["/usr/bin/python3", "-c", _CASE_PROCESS, BUILD_DIR, case, mode],
        capture_output=True, text=True, cwd=os.path.dirname(__file__))
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_flushing_subnormals_in_the_caller_changes_no_result(case):
    plain = result_in_a_fresh_process(case, "plain")
    flushing = result_in_a_fresh_process(case, "flush")
    assert plain["finite"]
    assert flushing == plain
