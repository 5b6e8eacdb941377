"""Seeded operands made of the values where a binary16 kernel is easiest to get subtly wrong.

Each profile draws float16 (or float32) arrays from a numpy PCG64 generator seeded by the caller,
so a case is the same bits on every run and machine:
- "typical":     standard normal values;
- "subnormal":   magnitudes around binary16's subnormal range, products and sums underflow;
- "ties":        few-bit significands and powers of two, so that sums land halfway between two
                 binary16 values and rounding to even decides;
- "overflow":    magnitudes of hundreds to thousands, so that products and sums pass 65504;
- "specials":    typical values with a sprinkling of NaN, ±infinity and signed zeros.
"""
import hashlib

import numpy as np

PROFILES = ("typical", "subnormal", "ties", "overflow", "specials")


def hard_values(profile, shape, seed, dtype=np.float16, special_rate=0.03, scale=1.0):
    """An array of `shape` and `dtype` drawn from `profile` with generator seed `seed`, times
    `scale` before rounding; in the "specials" profile a share `special_rate` of the elements is
    NaN, infinite or zero."""
    rng = np.random.Generator(np.random.PCG64(seed))
    if profile == "typical":
        values = rng.standard_normal(shape)
    elif profile == "subnormal":
        # 2^-24 .. 2^-10: binary16 subnormals and the smallest normals.
        values = np.ldexp(rng.uniform(0.5, 1.0, shape), rng.integers(-23, -9, shape))
        values *= rng.choice([-1.0, 1.0], shape)
    elif profile == "ties":
        # Three significant bits times a power of two in 2^-8 .. 2^0.
        values = np.ldexp(rng.integers(1, 8, shape).astype(np.float64), rng.integers(-8, 1, shape))
        values *= rng.choice([-1.0, 1.0], shape)
    elif profile == "overflow":
        values = rng.uniform(-3000.0, 3000.0, shape)
    elif profile == "specials":
        values = rng.standard_normal(shape)
        marks = rng.random(shape) / special_rate
        values[marks < 0.07] = np.nan
        values[(marks >= 0.07) & (marks < 0.14)] = np.inf
        values[(marks >= 0.14) & (marks < 0.21)] = -np.inf
        values[(marks >= 0.21) & (marks < 0.6)] = 0.0
        values[(marks >= 0.6) & (marks < 1.0)] = -0.0
    else:
        raise ValueError(f"unknown profile {profile!r}")
    return (values * scale).astype(dtype)


# Per element size: the unsigned type of a float's bits, and the bits of its quiet NaN.
_BITS = {2: (np.uint16, 0x7E00), 4: (np.uint32, 0x7FC00000), 8: (np.uint64, 0x7FF8000000000000)}


def canonical_bits(array):
    """The bits of a float16, float32 or float64 array with every NaN replaced by one quiet NaN:
    a NaN result may differ in its payload, nothing else may."""
    array = np.ascontiguousarray(array)
    unsigned, quiet_nan = _BITS[array.dtype.itemsize]
    bits = array.view(unsigned).copy()
    bits[np.isnan(array)] = quiet_nan
    return bits


def digest(array):
    """A short digest of an output array's canonical bits and shape."""
    bits = canonical_bits(array)
    return hashlib.sha256(repr(bits.shape).encode() + bits.tobytes()).hexdigest()[:20]
