"""The device count comes from XPU_PLATFORM_DEVICE_COUNT, read once when the platform loads."""
import os
import subprocess
import sys

import pytest

PROBE = """
import torch, xpu_platform
print(xpu_platform.device_count())
try:
    print(torch.empty(1, device="xpu:2").device)
except RuntimeError as error:
    print("error:", str(error).splitlines()[0])
"""


def run_probe(value):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if value is None:
        env.pop("XPU_PLATFORM_DEVICE_COUNT", None)
    else:
        env["XPU_PLATFORM_DEVICE_COUNT"] = value
    result = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                            text=True, timeout=120, check=True)
    return result.stdout.splitlines()


@pytest.mark.parametrize(
    "value, count, third_device",
    [
        (None, "2", "error: device must be an XPU device index from 0 to 1, got 2 (2 devices)"),
        ("3", "3", "xpu:2"),
        ("0", "0", "error: device names XPU device 2, but the platform has no XPU "
                   "devices (XPU_PLATFORM_DEVICE_COUNT=0)"),
        ("many", "0", "error: XPU_PLATFORM_DEVICE_COUNT must be an integer from 0 to 64, got "
                      "'many', so there is no XPU device 2"),
    ],
)
def test_device_count_variable(value, count, third_device):
    assert run_probe(value) == [count, third_device]
