"""Waits for the device end while another thread keeps submitting: a wait waits for the work
submitted before it, not for a moment when the queue is empty."""
import threading

import pytest
import torch

import xpu_platform
import zerbin

# Only for a wait that never ends: the test then fails instead of hanging.
HANG_LIMIT_S = 120

WAITS = {
    "device_synchronize": lambda y: xpu_platform.synchronize(),
    "stream_synchronize": lambda y: xpu_platform.current_stream().synchronize(),
    "host_read": lambda y: y.cpu(),
}


@pytest.fixture(scope="module")
def operands():
    generator = torch.Generator().manual_seed(14)
    x = torch.randn(8, 4096, generator=generator).half().to("xpu")
    w = torch.randn(4, 4096, 16, generator=generator).half().to("xpu")
    return x, w


@pytest.mark.parametrize("producer_stream", ["own_stream", "same_stream"])
@pytest.mark.parametrize("wait", sorted(WAITS))
def test_a_wait_ends_while_another_thread_keeps_submitting(operands, producer_stream, wait):
    x, w = operands
    expected = zerbin.forward(x, w).cpu()
    stop = threading.Event()
    producing = threading.Event()

    def producer():
        if producer_stream == "own_stream":
            xpu_platform.set_stream(xpu_platform.new_stream(0))
        while not stop.is_set():
            zerbin.forward(x, w)
            producing.set()

    results = []

    def waiter():
        y = zerbin.forward(x, w)
        for _ in range(2):
            WAITS[wait](y)
        results.append(y.cpu())

    producer_thread = threading.Thread(target=producer, daemon=True)
    producer_thread.start()
    producing.wait()
    waiter_thread = threading.Thread(target=waiter, daemon=True)
    waiter_thread.start()
    waiter_thread.join(HANG_LIMIT_S)
    ended_while_busy = not waiter_thread.is_alive()
    stop.set()
    producer_thread.join()
    waiter_thread.join()
    xpu_platform.synchronize()
    assert ended_while_busy, "the wait did not end while the other thread kept submitting"
    assert torch.equal(results[0], expected)
