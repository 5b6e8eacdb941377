"""Operands placed inside larger storages full of sentinels, to show what an operator reads and
writes beyond them: a kernel that reads a sentinel (NaN for floating-point types) poisons its
result, and any write shows as a changed storage."""
import torch


def sentinel(dtype):
    return float("nan") if dtype.is_floating_point else -7


class SentinelStorage:
    """An XPU copy of the CPU tensor `values` as a view with `strides` (default contiguous) that
    starts `before` elements into its storage; the storage holds `after` elements past the view's
    last one, and each storage element outside the view holds the sentinel."""

    def __init__(self, values, strides=None, before=0, after=0, device="xpu"):
        strides = tuple(strides) if strides is not None else values.contiguous().stride()
        last = sum((size - 1) * stride for size, stride in zip(values.shape, strides))
        extent = before + (last + 1 if values.numel() else 0) + after
        storage = torch.full((extent,), sentinel(values.dtype), dtype=values.dtype)
        storage.as_strided(values.shape, strides, before).copy_(values)
        self._bytes = storage.view(torch.uint8).clone() if extent else storage.clone()
        self.storage = storage.to(device)
        self.view = self.storage.as_strided(values.shape, strides, before)

    def assert_unchanged(self):
        """Neither the operand nor a sentinel around it has been written."""
        now = self.storage.cpu()
        if now.numel():
            now = now.view(torch.uint8)
        changed = (now != self._bytes).nonzero()
        assert changed.numel() == 0, (
            f"{changed.numel()} bytes of an operand's storage changed, first at byte "
            f"{changed[0].item()} of {now.numel()}")
