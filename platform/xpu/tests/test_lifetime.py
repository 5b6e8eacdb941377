"""Tensors dropped right after a submission: their memory stays valid until the kernel has run."""
import contextlib

import pytest
import torch

import xpu_platform
import xpu_test_kernels as kernels

COUNT = 4096


@contextlib.contextmanager
def held_back(device):
    """Holds the current stream of `device` behind a kernel that waits for the host, so that the
    kernels submitted inside the block are certainly still pending there. Inside, nothing may
    synchronise the device (torch operators on its tensors do)."""
    xpu_platform.synchronize(device)
    flag = torch.zeros(1, dtype=torch.int32, device=device)
    seen = torch.zeros(1, dtype=torch.int32, device=device)
    kernels.wait_for_flag(flag, seen, timeout_ms=60000)
    try:
        yield
    finally:
        kernels.open_gate(flag)
        xpu_platform.synchronize(device)
    assert seen.cpu().item() == 1, "the held-back stream was released by the timeout"


def reuse_freed_memory(device, value):
    """Allocations of the same size, written at once from the host: memory freed too early would
    likely be handed out again here and overwritten."""
    others = [torch.empty(COUNT, device=device) for _ in range(8)]
    for o in others:
        kernels.host_fill(o, value)
    return others


@pytest.mark.parametrize("device", ["xpu:0", "xpu:1"])
def test_dropped_input_is_still_read_correctly(device):
    target = torch.zeros(COUNT, device=device)
    source = torch.arange(COUNT, dtype=torch.float32, device=device)
    with held_back(device):
        kernels.delayed_copy(source, target, delay_ms=0)
        del source
        assert xpu_platform.deferred_release_count() == 1
        others = reuse_freed_memory(device, -1.0)
    assert xpu_platform.deferred_release_count() == 0
    assert torch.equal(target.cpu(), torch.arange(COUNT, dtype=torch.float32))
    assert all(torch.equal(o.cpu(), torch.full((COUNT,), -1.0)) for o in others)


@pytest.mark.parametrize("device", ["xpu:0", "xpu:1"])
def test_dropped_output_is_not_written_into_reused_memory(device):
    target = torch.zeros(COUNT, device=device)
    with held_back(device):
        kernels.delayed_fill(target, 7.0, delay_ms=0)
        del target
        assert xpu_platform.deferred_release_count() == 1
        others = reuse_freed_memory(device, 1.0)
    for o in others:
        assert torch.equal(o.cpu(), torch.full((COUNT,), 1.0))


def test_fallback_results_taken_over_from_the_cpu_are_released_after_kernels():
    target = torch.zeros(COUNT, device="xpu:0")
    values = torch.arange(COUNT, dtype=torch.float32, device="xpu:0")
    result = torch.masked_select(values, values >= 0)  # no out= variant: a new CPU result
    del values
    with held_back("xpu:0"):
        kernels.delayed_copy(result, target, delay_ms=0)
        del result
        assert xpu_platform.deferred_release_count() == 1
        others = reuse_freed_memory("xpu:0", -1.0)
    assert torch.equal(target.cpu(), torch.arange(COUNT, dtype=torch.float32))
    assert all(torch.equal(o.cpu(), torch.full((COUNT,), -1.0)) for o in others)


def test_dropped_source_and_destination_of_a_copy_outlive_it():
    target = torch.zeros(COUNT, device="xpu:0")
    source = torch.arange(COUNT, dtype=torch.float64, device="xpu:0")
    with held_back("xpu:0"):
        converted = source.to(torch.float16)  # queued behind the held kernel
        del source
        kernels.delayed_copy(converted.to(torch.float32), target, delay_ms=0)
        del converted  # and the float copy of it was never held by the caller
        assert xpu_platform.deferred_release_count() == 3
        others = reuse_freed_memory("xpu:0", -1.0)
    assert torch.equal(target.cpu(), torch.arange(COUNT, dtype=torch.float16).float())
    assert all(torch.equal(o.cpu(), torch.full((COUNT,), -1.0)) for o in others)


def test_allocations_wait_for_the_device_while_a_gigabyte_of_released_memory_waits():
    """Memory dropped while a kernel is pending is held until it has run; past 1 GiB held, the
    next allocation waits for the device instead of holding more."""
    target = torch.zeros(COUNT, device="xpu:0")
    xpu_platform.synchronize(0)
    kernels.delayed_fill(target, 5.0, delay_ms=300)
    for _ in range(6):
        torch.empty(256 << 20, dtype=torch.uint8, device="xpu:0")  # dropped at once: held
    # The sixth allocation found 1.25 GiB held: it waited for the fill, without synchronising.
    assert kernels.peek(target, 0) == 5.0
    assert xpu_platform.deferred_release_count() == 0
