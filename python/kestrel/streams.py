"""Seeded random streams: the reproducible byte stream of a seed, its
permutations and coefficients, and non-reproducible random bytes."""

from __future__ import annotations

import ctypes
from typing import Optional

import numpy as np

from . import _lib
from ._lib import KestrelError
from ._records import ByteBuf, Bytes, BytesLike, U32Vector

# 4*count must stay below 2^31.
_MAX_LIST = (1 << 29) - 1


def generate_random_seeds(seed: BytesLike, length: int, addIn: Optional[BytesLike] = b"") -> bytes:
    """The first ``length`` bytes of the seeded stream of ``seed`` and
    ``addIn`` (GenerateRandomSeeds).

    A 32-byte seed drives CTR_DRBG (AES-128; addIn at most 32 bytes), any
    longer seed Hash_DRBG (SHA-256); shorter seeds are refused. The first k
    bytes of a longer request equal a k-byte request.

    Raises KestrelError with the library's status when the seed, addIn or
    length is refused.
    """
    length = _count(length, "length", 0xFFFFFFFF)
    lib = _lib.load()
    out = (ctypes.c_uint8 * max(length, 1))()
    record = ByteBuf(ctypes.cast(out, ctypes.POINTER(ctypes.c_uint8)) if length else None, length)
    with Bytes(seed, "seed") as s, Bytes(addIn, "addIn") as a:
        status = lib.GenerateRandomSeeds(s.ref, a.ref, ctypes.byref(record))
    try:
        if status != 0:
            raise KestrelError("GenerateRandomSeeds", status)
        return ctypes.string_at(out, length)
    finally:
        ctypes.memset(out, 0, ctypes.sizeof(out))


def seeds_list(seed: BytesLike, count: int, addIn: Optional[BytesLike] = b"") -> np.ndarray:
    """The seeded permutation of ``0 .. count-1`` as a uint32 array
    (GeneraterRandomSeedsList): Fisher-Yates from the top over the stream's
    little-endian words.

    Raises KestrelError (-1) when count is 0 or the seed is refused.
    """
    count = _count(count, "count", _MAX_LIST)
    lib = _lib.load()
    out = np.zeros(count, dtype=np.uint32)
    vector = U32Vector.over(out)
    with Bytes(seed, "seed") as s, Bytes(addIn, "addIn") as a:
        status = lib.GeneraterRandomSeedsList(s.ref, a.ref, count, ctypes.byref(vector))
    if status != 0:
        raise KestrelError("GeneraterRandomSeedsList", status)
    return out


def low_precision_floats(values) -> np.ndarray:
    """Coefficients of magnitude 0.5 to 1.5 with four decimal places, one per
    32-bit word of ``values`` (GenerateLowPrecisionFloats), as a float32
    array of the same shape. ``values`` holds integers from 0 to 2**32-1.
    """
    words = _uint32_array(values, "values")
    lib = _lib.load()
    out = np.empty(words.shape, dtype=np.float32)
    status = lib.GenerateLowPrecisionFloats(words.ctypes.data, words.size, out.ctypes.data)
    if status != 0:
        raise KestrelError("GenerateLowPrecisionFloats", status)
    return out


def random_bytes(length: int) -> bytes:
    """``length`` non-reproducible random bytes from a generator seeded by
    the kernel (GenerateRandomBytes). Raises KestrelError (-1) when no
    entropy can be had."""
    length = _count(length, "length", 0x7FFFFFFF)
    if length == 0:
        return b""
    lib = _lib.load()
    out = (ctypes.c_uint8 * length)()
    status = lib.GenerateRandomBytes(length, out)
    if status != 0:
        raise KestrelError("GenerateRandomBytes", status)
    return bytes(out)


def _count(value: int, what: str, limit: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    value = int(value)
    if value < 0 or value > limit:
        raise ValueError(f"{what} must be between 0 and {limit}, not {value}")
    return value


def _uint32_array(values, what: str) -> np.ndarray:
    """values as a C-contiguous uint32 array; refuses non-integers and
    integers outside 0 .. 2**32-1 rather than wrapping them."""
    arr = np.asarray(values)
    if arr.size == 0:
        return np.zeros(arr.shape, dtype=np.uint32)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"{what} must hold integers, not {arr.dtype}")
    if arr.size and (int(arr.min()) < 0 or int(arr.max()) > 0xFFFFFFFF):
        raise ValueError(f"{what} must lie between 0 and 2**32-1")
    return np.ascontiguousarray(arr, dtype=np.uint32)
