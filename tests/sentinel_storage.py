"""Operands placed inside larger storages full of sentinels, to show what an operator reads and
writes beyond them: a kernel that reads a sentinel (NaN for floating-point types) poisons its
result, and any write shows as a changed storage."""
import numpy as np
import torch


def sentinel(dtype):
    return float("nan") if dtype.is_floating_point else -7


class SentinelStorage:
    """An XPU copy of the CPU tensor `values` as a view with `strides` (default contiguous) that
    starts `before` elements into its storage; the storage holds `after` elements past the view's
    last one, and each storage element outside the view holds the sentinel."""

    def __init__(self, values, strides=None, before=0, after=0, device="xpu"):
        if strides is None:
            strides = torch.empty(values.shape, dtype=values.dtype).stride()  # row-major
        last = sum((size - 1) * stride for size, stride in zip(values.shape, strides))
        extent = before + (last + 1 if values.numel() else 0) + after
        storage = torch.full((extent,), sentinel(values.dtype), dtype=values.dtype)
        storage.as_strided(values.shape, strides, before).copy_(values)
        self._bytes = _bytes_of(storage)
        self.storage = storage.to(device)
        self.view = self.storage.as_strided(values.shape, strides, before)

    def assert_unchanged(self):
        """Neither the operand nor a sentinel around it has been written."""
        now = _bytes_of(self.storage.cpu())
        if not np.array_equal(now, self._bytes):
            changed = np.flatnonzero(now != self._bytes)
            raise AssertionError(f"{changed.size} bytes of an operand's storage changed, first "
                                 f"at byte {changed[0]} of {now.size}")


def _bytes_of(storage):
    return storage.view(torch.uint8).numpy().copy() if storage.numel() else np.zeros(0, np.uint8)
