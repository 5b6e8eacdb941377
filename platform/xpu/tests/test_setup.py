"""The set-up torch's CPU matrix products rely on (the fallback runs XPU products there)."""
import torch

import xpu_platform  # noqa: F401


def test_cpu_matrix_products_run_on_openblas():
    # Debian's reference BLAS is orders of magnitude slower; the set-up installs OpenBLAS.
    torch.randn(64, 64) @ torch.randn(64, 64)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        assert "openblas" in maps.read()
