"""Streams of a device: in-order queues, synchronisation, the current stream, kernel errors."""
import threading

import pytest
import torch

import xpu_platform
import xpu_test_kernels as kernels

DEVICES = [0, 1]


@pytest.fixture
def restore_current_streams():
    saved = [xpu_platform.current_stream(d) for d in DEVICES]
    yield
    for stream in saved:
        xpu_platform.set_stream(stream)


@pytest.mark.parametrize("device", DEVICES)
def test_kernels_of_one_stream_run_in_submission_order(device):
    log = torch.zeros(9, dtype=torch.int64, device=f"xpu:{device}")
    # Each kernel waits less than the one before it: only the queue keeps them in order.
    for value in range(8):
        kernels.append(log, value, delay_ms=4 * (8 - value))
    xpu_platform.synchronize(device)
    assert log.cpu().tolist() == [8, 0, 1, 2, 3, 4, 5, 6, 7]


@pytest.mark.parametrize("device", DEVICES)
def test_synchronize_waits_for_pending_kernels(device):
    target = torch.zeros(1000, device=f"xpu:{device}")
    kernels.delayed_fill(target, 2.5, delay_ms=50)
    xpu_platform.synchronize(device)
    # peek reads the memory without synchronising, unlike .cpu().
    assert kernels.peek(target, 0) == 2.5 and kernels.peek(target, 999) == 2.5


def test_reading_on_the_host_waits_for_pending_kernels():
    target = torch.zeros(1000, device="xpu:0")
    kernels.delayed_fill(target, 4.0, delay_ms=50)
    assert target.sum().item() == 4000.0
    kernels.delayed_fill(target, 1.0, delay_ms=50)
    assert torch.equal(target.cpu(), torch.ones(1000))


@pytest.mark.parametrize("device", DEVICES)
def test_a_second_stream_of_a_device_is_a_second_queue(device, restore_current_streams):
    first = xpu_platform.current_stream(device)
    second = xpu_platform.new_stream(device)
    assert first == xpu_platform.default_stream(device) and first.id == 0
    assert second != first and second.device == device
    assert second.queue_handle != first.queue_handle
    assert first.queue_handle == xpu_platform.current_stream(device).queue_handle

    # The first stream waits for the host; synchronising the second must not wait for it.
    flag = torch.zeros(1, dtype=torch.int32, device=f"xpu:{device}")
    seen = torch.zeros(1, dtype=torch.int32, device=f"xpu:{device}")
    kernels.wait_for_flag(flag, seen, timeout_ms=30000)
    second.synchronize()
    kernels.open_gate(flag)
    first.synchronize()
    assert seen.cpu().item() == 1, "synchronising the second stream waited for the first"


def test_kernels_of_a_second_stream_run_while_the_first_is_held(restore_current_streams):
    """A kernel that holds one stream must not keep another stream's kernels from starting."""
    second = xpu_platform.new_stream(0)
    # The stall this guards against came and went with the workers' timing: try several times.
    for _ in range(10):
        flag = torch.zeros(1, dtype=torch.int32, device="xpu:0")
        seen = torch.zeros(1, dtype=torch.int32, device="xpu:0")
        kernels.wait_for_flag(flag, seen, timeout_ms=10000)
        targets = [torch.empty(4096, device="xpu:0") for _ in range(8)]
        previous = xpu_platform.set_stream(second)
        for target in targets:
            kernels.delayed_fill(target, -1.0, delay_ms=0)
        second.synchronize()
        xpu_platform.set_stream(previous)
        kernels.open_gate(flag)
        xpu_platform.synchronize(0)
        assert seen.cpu().item() == 1, "the second stream's kernels waited for the first stream"
        assert all(bool((target.cpu() == -1.0).all()) for target in targets)


def test_set_stream_is_per_device_and_per_thread(restore_current_streams):
    stream = xpu_platform.new_stream(1)
    previous = xpu_platform.set_stream(stream)
    assert previous == xpu_platform.default_stream(1)
    assert xpu_platform.current_stream(1) == stream
    assert xpu_platform.current_stream(0).id == 0
    seen = []
    thread = threading.Thread(target=lambda: seen.append(xpu_platform.current_stream(1)))
    thread.start()
    thread.join()
    assert seen == [xpu_platform.default_stream(1)]


@pytest.mark.parametrize(
    "device, expected", [(None, 0), (1, 1), ("xpu:1", 1), ("xpu", 0), (torch.device("xpu:1"), 1)]
)
def test_device_arguments(device, expected):
    assert xpu_platform.current_stream(device).device == expected
    xpu_platform.synchronize(device)


@pytest.mark.parametrize(
    "device, message",
    [(2, "must be an XPU device index"), (-1, "must be an XPU device index"),
     ("cpu", "must be an XPU device"), ("gpu:0", "device")],
)
def test_bad_device_arguments_are_refused(device, message):
    with pytest.raises(RuntimeError, match=message):
        xpu_platform.synchronize(device)


@pytest.mark.parametrize("device", DEVICES)
def test_kernel_error_surfaces_at_the_next_synchronisation(device):
    kernels.failing(device)
    with pytest.raises(RuntimeError, match="test kernel fault"):
        xpu_platform.synchronize(device)
    xpu_platform.synchronize(device)  # reported once


def test_kernel_error_surfaces_at_a_host_read():
    values = torch.ones(4, device="xpu:1")
    kernels.failing(1)
    with pytest.raises(RuntimeError, match="test kernel fault"):
        values.cpu()
    assert torch.equal(values.cpu(), torch.ones(4))


def test_kernel_error_of_one_stream_surfaces_at_its_synchronisation(restore_current_streams):
    stream = xpu_platform.new_stream(0)
    xpu_platform.set_stream(stream)
    kernels.failing(0)
    xpu_platform.default_stream(0).synchronize()
    with pytest.raises(RuntimeError, match="test kernel fault"):
        stream.synchronize()


@pytest.mark.parametrize("device", DEVICES)
def test_copies_within_a_device_are_ordered_on_its_stream(device):
    """Dtype-converting copies are work of the current stream: they return while the stream is
    held, run after the kernels before them and before the kernels after them."""
    source = torch.zeros(5000, device=f"xpu:{device}")
    target = torch.zeros(5000, device=f"xpu:{device}")
    flag = torch.zeros(1, dtype=torch.int32, device=f"xpu:{device}")
    seen = torch.zeros(1, dtype=torch.int32, device=f"xpu:{device}")
    kernels.wait_for_flag(flag, seen, timeout_ms=10000)
    kernels.delayed_fill(source, 2.5, delay_ms=20)
    negated = source._neg_view().to(torch.float16).to(torch.float64)
    back = torch.empty(5000, device=f"xpu:{device}")
    back.copy_(negated)
    kernels.delayed_copy(back, target, delay_ms=0)
    kernels.open_gate(flag)  # a copy that waited for the stream would have met the timeout
    xpu_platform.synchronize(device)
    assert seen.cpu().item() == 1, "a copy waited for the held stream"
    assert negated.dtype == torch.float64
    assert torch.equal(negated.cpu(), torch.full((5000,), -2.5, dtype=torch.float64))
    assert torch.equal(target.cpu(), torch.full((5000,), -2.5))


def test_copies_within_a_device_go_to_the_current_stream(restore_current_streams):
    source = torch.arange(3000, dtype=torch.float64, device="xpu:0")
    xpu_platform.synchronize(0)
    flag = torch.zeros(1, dtype=torch.int32, device="xpu:0")
    seen = torch.zeros(1, dtype=torch.int32, device="xpu:0")
    kernels.wait_for_flag(flag, seen, timeout_ms=10000)
    second = xpu_platform.new_stream(0)
    xpu_platform.set_stream(second)
    converted = source.to(torch.float32)
    second.synchronize()
    # The default stream is still held: only the second stream can have run the copy.
    assert kernels.peek(converted, 2999) == 2999.0
    kernels.open_gate(flag)
    xpu_platform.synchronize(0)
    assert seen.cpu().item() == 1
