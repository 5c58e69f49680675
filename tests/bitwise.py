"""Bit-exact comparison of doubles and float64 arrays."""

import struct

import numpy as np


def bits(x: float) -> int:
    """The IEEE-754 bit pattern of a double, for exact comparison (sign of zero included)."""
    return struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def same_float(a: float, b: float) -> bool:
    """Bitwise equality, except that any NaN equals any NaN (payloads may differ)."""
    if a != a and b != b:
        return True
    return bits(a) == bits(b)


def same_array(a, b) -> bool:
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a) & np.isnan(b)
    return bool(np.all((a.view(np.uint64) == b.view(np.uint64)) | nan))
