"""Small tensor builders shared by the tests and their user-process calls."""
import torch


def xpu(*shape, dtype=torch.half, device="xpu"):
    return torch.randn(*shape).to(dtype).to(device)


def cpu(*shape, dtype=torch.half):
    return torch.randn(*shape).to(dtype)


def misaligned(*shape, dtype=torch.half):
    """A contiguous XPU tensor whose data starts at element 1 of its storage."""
    count = 1
    for size in shape:
        count *= size
    return torch.zeros(count + 1, dtype=dtype, device="xpu")[1:].view(*shape)
