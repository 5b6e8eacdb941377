"""Test code run in a process whose XPU memory is guarded (fixtures/guarded_device_memory.cpp):
every XPU block below 2 MiB ends where an inaccessible page begins, has a canary before its start
and is filled with 0xff bytes (NaN) when allocated. A kernel that reads or writes past the end of
an operand's or its output's block kills the process; a write before a block's start is found
when the block is released and when the code ends.

run_guarded(function, *args) calls a module-level test function in such a process; the function
uses the assertions below on the tensors it makes. Under AddressSanitizer (its runtime preloaded
into the interpreter) the process keeps the sanitizer's allocator, whose own checks take the place
of the guard pages, and the assertions on guarded blocks pass without looking."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

LIBRARY = os.path.join(BUILD_DIR, "libguarded_device_memory.so")
_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

_CHILD = """
import importlib, json, sys
sys.path.insert(0, sys.argv[1])
import torch
torch.set_num_threads(1)  # small tensors: more threads would only wait for each other
import guarded_memory
module, name, args = sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
result = getattr(importlib.import_module(module), name)(*args)
guarded_memory.assert_no_block_damaged()
print(json.dumps(result))
"""


def run_guarded(function, *args):
    """function(*args) in a new process with guarded XPU memory; returns its result, which must
    be JSON-serialisable. Fails the calling test with the process's output when the function
    raises, a fault kills the process or a guarded block was written before its start."""
    preload = os.environ.get("LD_PRELOAD", "")
    sanitized = "asan" in preload
    if not sanitized:
        if not os.path.exists(LIBRARY):
            pytest.skip("guarded XPU memory is not built here")
        preload = " ".join(filter(None, [preload, LIBRARY]))
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", _CHILD, _TESTS_DIR, function.__module__,
         function.__name__, json.dumps(args)],
        capture_output=True, text=True, cwd=_TESTS_DIR,
        env=dict(os.environ, LD_PRELOAD=preload, ZERBIN_BUILD_DIR=BUILD_DIR,
                 ZERBIN_GUARDED_MEMORY="0" if sanitized else "1"))
    if result.returncode != 0:
        how = (f"killed by signal {-result.returncode}" if result.returncode < 0
               else f"exit status {result.returncode}")
        pytest.fail(f"{function.__name__}{tuple(args)} in guarded memory: {how}\n"
                    f"{result.stderr[-6000:]}", pytrace=False)
    return json.loads(result.stdout.splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Inside the guarded process.

def _guarded():
    return os.environ.get("ZERBIN_GUARDED_MEMORY") == "1"


def _library():
    library = ctypes.CDLL(LIBRARY)
    library.guarded_block_bytes.restype = ctypes.c_size_t
    library.guarded_block_bytes.argtypes = [ctypes.c_void_p]
    library.guarded_damaged_blocks.restype = ctypes.c_size_t
    return library


def block_bytes(tensor):
    """The size of the guarded block that holds `tensor`'s storage; fails when there is none."""
    start = tensor.storage().data_ptr()
    size = _library().guarded_block_bytes(start)
    assert size > 0, "the XPU memory of this process is not guarded"
    return size


def assert_alone_in_its_block(tensor):
    """`tensor` (contiguous, at the start of its storage) fills its guarded block, and the block's
    bytes past its end, up to the inaccessible page, still hold the block's fill."""
    if not _guarded():
        return
    assert tensor.is_contiguous() and tensor.storage_offset() == 0
    size = block_bytes(tensor)
    used = tensor.numel() * tensor.element_size()
    assert used <= size
    tail = ctypes.string_at(tensor.data_ptr() + used, size - used)
    assert tail == b"\xff" * len(tail), f"written past the end of the {used}-byte tensor"


def assert_ends_its_block(tensor):
    """`tensor`'s last byte is the last byte of its guarded block: the next byte is inaccessible."""
    if not _guarded():
        return
    start = tensor.storage().data_ptr()
    end = tensor.data_ptr() + (tensor.numel() and (
        sum((size - 1) * stride for size, stride in zip(tensor.shape, tensor.stride())) + 1)
        * tensor.element_size())
    assert end == start + block_bytes(tensor)


def assert_no_block_damaged():
    """No live guarded block has been written before its start."""
    import xpu_platform
    xpu_platform.synchronize()
    if not _guarded():
        return
    assert _library().guarded_damaged_blocks() == 0, "a kernel wrote before a block's start"
