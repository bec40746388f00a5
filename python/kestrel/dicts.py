"""Token dictionaries and patch/channel permutations.

Both are process-wide in the library: one pair of dictionaries and one pair
of permutations, each replaced as a whole by the next generation (also one
made by C code in the same process).
"""

from __future__ import annotations

import ctypes
from typing import Optional, Sequence, Union

import numpy as np

from . import _lib
from ._lib import KestrelError
from ._records import Bytes, BytesLike, PermuteShapeRecord
from .streams import _count, _uint32_array

TokenLike = Union[int, np.integer, np.ndarray, Sequence[int]]


def generate_dict(
    seed: BytesLike,
    dictSize: int,
    addIn: Optional[BytesLike] = b"",
    reservedKeys: Optional[Sequence[int]] = None,
) -> None:
    """Replaces the process-wide dictionaries by those of ``seed`` and
    ``addIn`` over the token ids ``0 .. dictSize-1``
    (GenerateObfAndDeObfDict). Every id in ``reservedKeys`` below dictSize
    maps to itself.

    Raises KestrelError (-1, the previous dictionaries kept) for a dictSize
    of 0 or of 2**29 or more, or a seed the generator refuses.
    """
    dictSize = _count(dictSize, "dictSize", 0xFFFFFFFFFFFFFFFF)
    reserved = _uint32_array([] if reservedKeys is None else reservedKeys, "reservedKeys").ravel()
    lib = _lib.load()
    pointer = reserved.ctypes.data if reserved.size else None
    with Bytes(seed, "seed") as s, Bytes(addIn, "addIn") as a:
        status = lib.GenerateObfAndDeObfDict(s.ref, a.ref, pointer, reserved.size, dictSize)
    if status != 0:
        raise KestrelError("GenerateObfAndDeObfDict", status)


def obf_token(tokens: TokenLike) -> TokenLike:
    """The obfuscated id of each token (GetObfDictValueByKey): an int for
    an int, else an array of the same shape and dtype. Ids outside the
    dictionary, and every id before any generation, map to themselves."""
    return _translate(_lib.load().GetObfDictValueByKey, tokens)


def deobf_token(tokens: TokenLike) -> TokenLike:
    """The original id of each obfuscated token (GetDeObfDictValueByKey);
    the inverse of obf_token over the dictionary."""
    return _translate(_lib.load().GetDeObfDictValueByKey, tokens)


def _translate(lookup, tokens: TokenLike) -> TokenLike:
    scalar = np.ndim(tokens) == 0
    arr = np.asarray(tokens)
    if arr.size == 0 and not scalar:
        return arr.astype(arr.dtype if arr.dtype.kind in "iu" else np.uint32)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"token ids must be integers, not {arr.dtype}")
    keys = _uint32_array(arr, "token ids").ravel()
    # The library looks up one key per call: each distinct id once.
    unique, inverse = np.unique(keys, return_inverse=True)
    values = np.fromiter(map(lookup, unique.tolist()), dtype=np.uint32, count=unique.size)
    result = values[inverse].reshape(arr.shape)
    if scalar:
        return int(result)
    converted = result.astype(arr.dtype)
    if not np.array_equal(converted, result):
        raise OverflowError(f"a translated token id does not fit in {arr.dtype}")
    return converted


def generate_permute(seed: BytesLike, patchNum: int, addIn: Optional[BytesLike] = b"") -> None:
    """Replaces the process-wide permutations by the seeded permutation of
    ``0 .. patchNum-1`` and of the three channels
    (GeneratePatchAndChannelPermute).

    Raises KestrelError (-1) for a patchNum of 0 or of 2**29 or more, or a
    seed the generator refuses (no usable permutation is left then).
    """
    patchNum = _count(patchNum, "patchNum", 0xFFFFFFFFFFFFFFFF)
    lib = _lib.load()
    with Bytes(seed, "seed") as s, Bytes(addIn, "addIn") as a:
        status = lib.GeneratePatchAndChannelPermute(s.ref, a.ref, patchNum)
    if status != 0:
        raise KestrelError("GeneratePatchAndChannelPermute", status)


def apply_permute(array: np.ndarray, *, out: Optional[np.ndarray] = None) -> np.ndarray:
    """Reorders the channels (axis 0) and patches (axis 3) of a 4-D array
    [channelNum, dim1, dim2, patchNum] by the generated permutations
    (ApplyPatchAndChannelPermuteEx): ``out[c, x, y, j] =
    array[channelPermute[c], x, y, patchPermute[j]]``.

    The result goes to a new array, or into ``out`` (same shape and dtype,
    C-contiguous, writable; it may be ``array`` itself for an in-place
    rewrite). Elements of any fixed size move whole.

    Raises KestrelError (-1) when nothing was generated, patchNum differs
    from the generated one, or channelNum exceeds 3 (or, for elements wider
    than a byte, is below 3).
    """
    if not isinstance(array, np.ndarray):
        raise TypeError(f"array must be a numpy.ndarray, not {type(array).__name__}")
    if array.dtype.hasobject:
        raise TypeError("array must not hold Python objects")
    if array.ndim != 4:
        raise ValueError(f"array must have 4 dimensions [channelNum, dim1, dim2, patchNum], not {array.ndim}")
    if not array.flags.c_contiguous:
        raise ValueError("array must be C-contiguous; pass numpy.ascontiguousarray(array)")
    if any(not 0 < d < 2**31 for d in array.shape) or not 0 < array.dtype.itemsize < 2**31:
        raise ValueError(f"every dimension must lie between 1 and 2**31-1, not {array.shape}")
    if out is None:
        out = array.copy(order="C")
    else:
        if not isinstance(out, np.ndarray) or out.shape != array.shape or out.dtype != array.dtype:
            raise ValueError(f"out must be an array of shape {array.shape} and dtype {array.dtype}")
        if not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("out must be C-contiguous and writable")
        if out is not array:
            np.copyto(out, array)
    shape = PermuteShapeRecord(*array.shape, array.dtype.itemsize)
    status = _lib.load().ApplyPatchAndChannelPermuteEx(out.ctypes.data, ctypes.byref(shape))
    if status != 0:
        raise KestrelError("ApplyPatchAndChannelPermuteEx", status)
    return out


__all__ = ["generate_dict", "obf_token", "deobf_token", "generate_permute", "apply_permute"]
