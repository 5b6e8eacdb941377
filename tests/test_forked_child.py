"""A child process forked after the device started has none of its worker threads: its first use
of the device raises a RuntimeError that says to use the 'spawn' start method, instead of waiting
forever. A child that does not use the device, a child forked before the device was first used,
and a spawned child are fine."""
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import torch

import zerbin
from conftest import BUILD_DIR

# Only for a child that hangs: the test then fails instead of hanging.
HANG_LIMIT_S = 120
REFUSAL = "'spawn' start method"


@pytest.fixture(scope="module")
def operands():
    generator = torch.Generator().manual_seed(2)
    x = torch.randn(8, 4096, generator=generator).half().to("xpu")
    w = torch.randn(64 // 16, 4096, 16, generator=generator).half().to("xpu")
    return x, w


def outcome(use):
    """'ok', 'refused' (the RuntimeError naming the spawn start method) or the other error."""
    try:
        use()
        return "ok"
    except RuntimeError as error:
        return "refused" if REFUSAL in str(error) else f"other error: {error}"


USES = {
    "forward_then_synchronize": lambda x, w: zerbin.forward(x, w).cpu(),
    "host_read_only": lambda x, w: x[0, 0].cpu(),
    "cpu_work_only": lambda x, w: torch.ones(4).sum(),
}
EXPECTED = {"forward_then_synchronize": "refused", "host_read_only": "refused",
            "cpu_work_only": "ok"}


def wait_for_exit(pid):
    """The child's exit code; a child still running after the limit is killed (None)."""
    give_up = time.monotonic() + HANG_LIMIT_S
    while time.monotonic() < give_up:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


@pytest.mark.parametrize("use", sorted(USES))
def test_os_fork_child(operands, use):
    x, w = operands
    zerbin.forward(x, w).cpu()  # the device has started
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, outcome(lambda: USES[use](x, w)).encode())
        os._exit(0)
    os.close(write_end)
    exit_code = wait_for_exit(pid)
    with os.fdopen(read_end) as report:
        reported = report.read()
    assert exit_code == 0, "the child hung" if exit_code is None else f"exit code {exit_code}"
    assert reported == EXPECTED[use]


def ended(child):
    """Whether the multiprocessing child ended by itself; one still running after the limit is
    killed."""
    child.join(HANG_LIMIT_S)
    if child.is_alive():
        child.kill()
        child.join()
        return False
    return True


def report_outcome(use, x, w, results):
    results.put(outcome(lambda: USES[use](x, w)))


@pytest.mark.parametrize("use", ["host_read_only", "cpu_work_only"])
def test_multiprocessing_fork_child(operands, use):
    x, w = operands
    zerbin.forward(x, w).cpu()
    context = multiprocessing.get_context("fork")
    results = context.SimpleQueue()
    child = context.Process(target=report_outcome, args=(use, x, w, results))
    child.start()
    assert ended(child), "the child hung"
    assert results.get() == EXPECTED[use]


def forward_bits():
    """The bits of one forward call on fixed operands, as a list (tensors would pass between
    processes as shared memory, which a child that has ended no longer offers)."""
    generator = torch.Generator().manual_seed(3)
    x = torch.randn(1, 4096, generator=generator).half()
    w = torch.randn(4096 // 16, 4096, 16, generator=generator).half()
    return zerbin.forward(x.to("xpu"), w.to("xpu")).cpu().view(torch.int16).tolist()


def report_forward_bits(results):
    results.put(forward_bits())


def test_spawned_child_uses_the_device_of_its_own(operands):
    zerbin.forward(*operands).cpu()
    context = multiprocessing.get_context("spawn")
    results = context.SimpleQueue()
    child = context.Process(target=report_forward_bits, args=(results,))
    child.start()
    assert ended(child) and child.exitcode == 0
    assert results.get() == forward_bits()


# A fresh interpreter that forks before it first uses the device: the child starts the device's
# workers of its own, and so does the parent afterwards.
_FORK_BEFORE_FIRST_USE = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    import torch, zerbin
    torch.set_num_threads(1)  # PyTorch's own CPU thread pool does not survive a fork either
    x = torch.ones(1, 4096).half()
    w = torch.full((4096 // 16, 4096, 16), 0.5).half()
    expected = torch.full((1, 4096), 2048.0).half()
    pid = os.fork()
    ok = torch.equal(zerbin.forward(x.to("xpu"), w.to("xpu")).cpu(), expected)
    if pid == 0:
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    print("parent", ok, "child", os.waitstatus_to_exitcode(status) == 0)
""")


def test_a_child_forked_before_the_device_was_first_used_has_a_device_of_its_own():
    result = subprocess.run([sys.executable, "-c", _FORK_BEFORE_FIRST_USE, BUILD_DIR],
                            capture_output=True, text=True, timeout=HANG_LIMIT_S)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["parent", "True", "child", "True"]
