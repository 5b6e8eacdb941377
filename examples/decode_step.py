"""One decoding step of a 4096-wide transformer layer on the emulated XPU device.

The linear projections with random weights: q, k, v and o (4096 → 4096, packed weights), gate and
up (4096 → 11008, packed) and down (11008 → 4096), for 1 and for 8 tokens. Each result is checked
against a float64 reference computed from the same binary16 inputs and weights; printed are the
largest error, the tolerance and the time per call after synchronisation. The attention part of
the step lives in examples/attention_step.py (see the hook in main). Exits non-zero when a check
fails.
"""
import importlib.util
import os
import sys
import time

sys.path.insert(0, os.environ.get("ZERBIN_BUILD_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build")))

import torch  # noqa: E402
import xpu_platform  # noqa: E402
import zerbin  # noqa: E402

HIDDEN = 4096
INTERMEDIATE = 11008
TOKENS = (1, 8)
CALLS = 5
# binary16 sums of a few thousand products with the kernels' orders stay well inside 1 % of the
# largest output; a wrong index or order breaks it by far.
RELATIVE_TOLERANCE = 1e-2


class Projection:
    """A bias-free linear layer: weights [out, in] as binary16, kept in the operator's layout."""

    def __init__(self, name, in_features, out_features, generator):
        self.name = name
        self.weights = (torch.randn(out_features, in_features, generator=generator)
                        / in_features ** 0.5).half()
        device_weights = self.weights
        if in_features == HIDDEN:
            device_weights = device_weights.reshape(out_features // 16, 16, in_features)
            device_weights = device_weights.transpose(1, 2).contiguous()
        self.device_weights = device_weights.to("xpu")

    def __call__(self, x):
        """Returns (output on the CPU, seconds per call after synchronisation)."""
        output = zerbin.forward(x, self.device_weights)
        xpu_platform.synchronize()
        start = time.perf_counter()
        for _ in range(CALLS):
            zerbin.forward(x, self.device_weights)
        xpu_platform.synchronize()
        return output.cpu(), (time.perf_counter() - start) / CALLS

    def reference(self, x):
        return x.double() @ self.weights.double().T


def check(projection, x, tokens):
    """Runs one projection, prints its line and returns whether it is within tolerance."""
    output, seconds = projection(x.to("xpu"))
    reference = projection.reference(x)
    error = (output.double() - reference).abs().max().item()
    tolerance = RELATIVE_TOLERANCE * reference.abs().max().item()
    ok = output.shape == reference.shape and error <= tolerance
    print(f"{projection.name:>5} {tokens} tok {tuple(projection.weights.shape[::-1])}: "
          f"max error {error:.2e} (tolerance {tolerance:.2e}), {seconds * 1e3:8.2f} ms/call"
          f"{'' if ok else '  FAILED'}")
    return ok


def linear_projections(generator):
    q, k, v, o = (Projection(name, HIDDEN, HIDDEN, generator) for name in ("q", "k", "v", "o"))
    gate = Projection("gate", HIDDEN, INTERMEDIATE, generator)
    up = Projection("up", HIDDEN, INTERMEDIATE, generator)
    down = Projection("down", INTERMEDIATE, HIDDEN, generator)
    ok = True
    for tokens in TOKENS:
        hidden = torch.randn(tokens, HIDDEN, generator=generator).half()
        for projection in (q, k, v, o):
            ok &= check(projection, hidden, tokens)
        ok &= check(gate, hidden, tokens)
        ok &= check(up, hidden, tokens)
        # The MLP's inner activation, computed on the host from the two projections.
        gated = torch.nn.functional.silu(gate.reference(hidden)) * up.reference(hidden)
        ok &= check(down, gated.half(), tokens)
    return ok


def attention_part():
    """The attention operator's part of the step, when examples/attention_step.py exists: its
    main() prints its own lines and returns whether its checks passed."""
    path = os.path.join(os.path.dirname(__file__), "attention_step.py")
    if not os.path.exists(path):
        return True
    spec = importlib.util.spec_from_file_location("attention_step", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.main()


def main():
    generator = torch.Generator().manual_seed(0)
    print("linear projections, binary16 on the emulated XPU device against float64")
    ok = linear_projections(generator)
    ok &= attention_part()
    print("all checks passed" if ok else "SOME CHECKS FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
