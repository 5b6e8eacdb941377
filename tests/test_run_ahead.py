"""A decode loop that never synchronises: the device's queues bound how far it runs ahead, so the
memory it holds stays flat whatever the number of steps, and its results are those of a loop
that synchronises after every step."""
import os

import torch

import xpu_platform
import zerbin

STEPS = 3000  # each step two launches: the queue (a thousand launches) is full after half
# Without a bound the second half alone holds about 9 MiB of pending outputs and launches.
FLAT_BOUND_BYTES = 2 << 20


def under_address_sanitizer():
    """AddressSanitizer keeps freed memory in quarantine instead of reusing it, so there resident
    memory grows with what is freed, not with what is held."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def decode_step(query, weights, keys, values):
    """Attention of the query, then a linear layer on its output; the attention output is the
    next step's query, so every step depends on the one before. Earlier outputs are dropped."""
    attended = zerbin.sdp_forward(query, keys, values)
    return attended.view(1, 32, 1, 128), zerbin.forward(attended, weights)


def run(steps, operands, synchronise_every_step, resident=None):
    """The last query and projection on the CPU. Appends the resident memory at half way and at
    the end of the loop (before anything waits for the device) to `resident`, if given."""
    query, weights, keys, values = operands
    for step in range(steps):
        if resident is not None and step == steps // 2:
            resident.append(resident_bytes())
        query, projected = decode_step(query, weights, keys, values)
        if synchronise_every_step:
            xpu_platform.synchronize()
    if resident is not None:
        resident.append(resident_bytes())
    return query.cpu(), projected.cpu()


def test_a_loop_that_never_synchronises_holds_flat_memory_and_gets_the_same_results():
    generator = torch.Generator().manual_seed(0)
    operands = [torch.randn(*shape, generator=generator).half().to("xpu") for shape in
                ((1, 32, 1, 128), (64 // 16, 4096, 16), (1, 32, 64, 128), (1, 32, 64, 128))]
    xpu_platform.synchronize()
    resident = []
    run_ahead = run(STEPS, operands, False, resident)
    synchronised = run(STEPS, operands, True)
    assert torch.equal(run_ahead[0], synchronised[0])
    assert torch.equal(run_ahead[1], synchronised[1])
    growth = resident[1] - resident[0]
    if not under_address_sanitizer():
        assert growth < FLAT_BOUND_BYTES, f"grew by {growth / 2**20:.1f} MiB in {STEPS // 2} steps"
