"""The weight obfuscator: seeded, reversible rearrangement (and sign
flipping) of numpy tensors along one axis."""

from __future__ import annotations

import ctypes
import enum
import operator
import threading
import time
from dataclasses import dataclass, field
from typing import Mapping, Optional, Sequence, Union

import numpy as np

from . import _lib
from ._lib import KestrelError
from ._records import MAX_DIMS, Bytes, BytesLike, ObfConfigRecord, ObfOperationRecord, array_address


class ObfType(enum.IntEnum):
    """The operation kinds (ObfOperation.obfType)."""

    ROW_SHUFFLE = 0
    COL_SHUFFLE = 1
    CUSTOM_COL_SHUFFLE = 2
    COL_SHUFFLE_ADD_IN = 3
    MTP_COL_SHUFFLE = 4
    MUL_MASK = 5
    MUL_MASK_2 = 6
    COL_SHUFFLE_COEFFICIENT = 7
    MTP_COL_SHUFFLE_COEFFICIENT = 8
    SEGMENT_SWITCH = 9
    SEGMENT_COL_SHUFFLE = 10
    SEGMENT_NEG = 11
    MOE_COL_SHUFFLE = 12
    RESHAPE_SHUFFLE = 13
    VL_COL_SHUFFLE = 14


@dataclass(frozen=True)
class ObfConfig:
    """The configuration of a WeightObfuscator (the C record ObfConfig,
    less its direction, which Obfuscator takes as ``obfuscate``).

    The fields keep the C names. ``whiteSet`` lists the rows that a row
    shuffle leaves in place.
    """

    colNum: int = 0
    rowNum: int = 0
    moeColNum: int = 0
    moeColNumOverride: int = 0
    segmentLen: int = 0
    segmentDivisor: int = 0
    vlColNum: int = 0
    blockNum: int = 1
    shuffleRatio: float = 0.0
    whiteSet: Sequence[int] = field(default_factory=tuple)

    def __post_init__(self) -> None:
        for name in ("colNum", "rowNum", "moeColNum", "moeColNumOverride", "segmentLen", "segmentDivisor",
                     "vlColNum", "blockNum"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= value <= 0xFFFFFFFF:
                raise ValueError(f"ObfConfig.{name} must be an integer from 0 to 2**32-1, not {value!r}")
        if not 0.0 <= float(self.shuffleRatio) <= 1.0:
            raise ValueError(f"ObfConfig.shuffleRatio must lie between 0 and 1, not {self.shuffleRatio!r}")
        white = tuple(int(w) for w in self.whiteSet)
        if any(not 0 <= w <= 0xFFFFFFFF for w in white):
            raise ValueError("ObfConfig.whiteSet values must lie between 0 and 2**32-1")
        object.__setattr__(self, "whiteSet", white)


ConfigLike = Union[ObfConfig, Mapping[str, object]]

# ObfOperation.dataType by element size: 1 means 2-byte, 3 1-byte, 0 4-byte.
_DATA_TYPE = {1: 3, 2: 1, 4: 0}
_MAX_BYTES = 0xFFFFFFFF


def _check_tensor(array: np.ndarray, what: str) -> None:
    """Refuses what the library cannot take as it is: the binding never
    copies or converts a tensor behind the caller's back."""
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{what} must be a numpy.ndarray, not {type(array).__name__}")
    dt = array.dtype
    if dt.kind not in "iufV" or dt.fields is not None or dt.subdtype is not None or dt.itemsize not in _DATA_TYPE:
        raise TypeError(
            f"{what} has dtype {dt}: elements must be 1, 2 or 4 bytes wide "
            "(int8/uint8, float16/int16/uint16, float32/int32/uint32, or raw void)"
        )
    if dt.itemsize > 1 and not dt.isnative:
        raise TypeError(f"{what} has dtype {dt} in the other byte order; convert it with astype(dtype.newbyteorder('='))")
    if not 1 <= array.ndim <= MAX_DIMS:
        raise ValueError(f"{what} must have 1 to {MAX_DIMS} dimensions, not {array.ndim}")
    if not array.flags.c_contiguous:
        raise ValueError(f"{what} must be C-contiguous; pass numpy.ascontiguousarray({what})")
    if array.nbytes > _MAX_BYTES:
        raise ValueError(f"{what} holds {array.nbytes} bytes; tensors must be smaller than 4 GiB")


# Seeds the binding takes: the library creates an object from a shorter
# seed too, but every operation of it would then fail.
MIN_SEED_LEN = 32
# Operation records kept per Obfuscator; a model has a few dozen shapes.
_MAX_CACHED_OPS = 4096


class _Prepared:
    """One checked operation: the C record for a (shape, dtype, kind, axis,
    startIdx, customLen) and what a call needs from it. It holds no address
    of any array."""

    __slots__ = ("record", "ref", "nbytes", "shape", "dtype")

    def __init__(self, record: ObfOperationRecord, nbytes: int, shape: tuple, dtype: np.dtype):
        self.record = record
        self.ref = ctypes.byref(record)
        self.nbytes = nbytes
        self.shape = shape
        self.dtype = dtype


def _prepare(array: np.ndarray, kind, axis, startIdx, customLen) -> _Prepared:
    """Every check of an operation that depends on the tensor's shape and
    dtype and on the arguments, once per combination."""
    _check_tensor(array, "array")
    try:
        kind = ObfType(kind)
    except ValueError:
        raise ValueError(f"unknown operation kind {kind!r}: kinds are 0 to 14 (ObfType)") from None
    values = {}
    for name, value in (("axis", axis), ("startIdx", startIdx), ("customLen", customLen)):
        try:
            values[name] = operator.index(value)
        except TypeError:
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    axis = values["axis"]
    if not -array.ndim <= axis < array.ndim:
        raise ValueError(f"axis {axis} is out of range for an array of {array.ndim} dimensions")
    if axis < 0:
        axis += array.ndim
    for name in ("startIdx", "customLen"):
        if not -(2**31) <= values[name] < 2**31:
            raise ValueError(f"{name} must fit in 32 bits, not {values[name]}")
    if values["startIdx"] < 0:
        raise ValueError(f"startIdx must not be negative, not {values['startIdx']}")
    op = ObfOperationRecord(
        obfType=int(kind),
        axis=axis,
        startIdx=values["startIdx"],
        customLen=values["customLen"],
        dimNum=array.ndim,
        dataType=_DATA_TYPE[array.dtype.itemsize],
    )
    op.dims[: array.ndim] = array.shape
    return _Prepared(op, array.nbytes, array.shape, array.dtype)


class Obfuscator:
    """A WeightObfuscator for one seed and configuration, in one direction.

    ``Obfuscator(seed, config, obfuscate=True)`` scrambles tensors; the same
    seed and configuration with ``obfuscate=False`` restores them byte for
    byte, in any process. The seed must have at least 32 bytes. Use it as a
    context manager (the C object is destroyed on exit) or call ``close()``.

    Several threads may call ``apply`` at once; ``close`` waits for the calls
    in progress.
    """

    def __init__(self, seed: BytesLike, config: ConfigLike, obfuscate: bool = True):
        if seed is None:
            raise TypeError("seed must be bytes-like, not None")
        if not isinstance(config, ObfConfig):
            if not isinstance(config, Mapping):
                raise TypeError(f"config must be an ObfConfig or a mapping of its fields, not {type(config).__name__}")
            config = ObfConfig(**config)
        self.config = config
        self.obfuscate = bool(obfuscate)
        lib = _lib.load()
        white = (ctypes.c_uint32 * max(len(config.whiteSet), 1))(*config.whiteSet)
        record = ObfConfigRecord(
            colNum=config.colNum,
            rowNum=config.rowNum,
            moeColNum=config.moeColNum,
            moeColNumOverride=config.moeColNumOverride,
            segmentLen=config.segmentLen,
            segmentDivisor=config.segmentDivisor,
            vlColNum=config.vlColNum,
            blockNum=config.blockNum,
            shuffleRatio=float(config.shuffleRatio),
            isObfuscate=1 if self.obfuscate else 0,
            whiteSet=ctypes.cast(white, ctypes.POINTER(ctypes.c_uint32)),
            whiteSetNum=len(config.whiteSet),
        )
        with Bytes(seed, "seed") as s:
            if s.size < MIN_SEED_LEN:
                raise ValueError(f"seed has {s.size} bytes; a seed must have at least {MIN_SEED_LEN}")
            handle = lib.CreateWeightObfuscator(s.address, s.size, ctypes.byref(record))
        if not handle:
            # Seed, record and white set are all in order here: only memory can run out.
            raise MemoryError("CreateWeightObfuscator returned null: out of memory")
        self._call = _lib.apply_by_address(lib)
        self._destroy = lib.DestroyWeightObfuscator
        self._ops: dict = {}
        # The guard of close(): every apply puts a token in _inflight before
        # it reads _handle and takes it out after the call; close() clears
        # _handle first and then waits for _inflight to empty. Whichever of
        # the two comes second sees the other's step (list operations and
        # attribute stores are atomic), so no call runs on a freed object,
        # and apply pays two list operations instead of two lock rounds.
        self._inflight: list = []
        self._closing = threading.Lock()
        self._handle: Optional[int] = handle

    def apply(
        self,
        array: np.ndarray,
        kind: Union[ObfType, int],
        axis: int = 0,
        *,
        startIdx: int = 0,
        customLen: int = 0,
        out: Optional[np.ndarray] = None,
    ) -> np.ndarray:
        """Applies one operation of ``kind`` along ``axis`` and returns the
        result (ApplyWeightObfuscation).

        ``array`` must be a C-contiguous numpy array of 1-, 2- or 4-byte
        elements; its shape and element size make the operation's dims and
        dataType. ``axis`` may be negative, as in numpy. ``startIdx`` (not
        negative) and ``customLen`` are the fields of the C operation record.
        The result goes to a new array, or into ``out`` (same shape and
        dtype, C-contiguous, writable; it may be ``array`` itself), which is
        then returned; no other copy is made.

        Raises TypeError or ValueError for an array the library cannot take,
        KestrelError with the status for an operation it refuses.
        """
        if not isinstance(array, np.ndarray):
            raise TypeError(f"array must be a numpy.ndarray, not {type(array).__name__}")
        # The types too: 1.0 equals 1 but is no index, and must not meet 1's record.
        key = (array.shape, array.dtype, kind, axis, startIdx, customLen, type(axis), type(startIdx),
               type(customLen))
        try:
            op = self._ops[key]
        except (KeyError, TypeError):
            op = self._remember(key, array, kind, axis, startIdx, customLen)
        # Read once, here, and dropped when the call returns. A writable
        # array's buffer taken through ctypes costs half of reading the
        # array interface, which serves read-only ones (a mapped file).
        src = None
        if array.flags.writeable:
            try:
                src = ctypes.byref(ctypes.c_char.from_buffer(array))
            except (TypeError, ValueError, BufferError):
                pass
        if src is None:
            src = array_address(array)
        if src is None:
            raise ValueError("array must be C-contiguous; pass numpy.ascontiguousarray(array)")
        if out is None:
            out = np.empty(op.shape, op.dtype)
        elif not isinstance(out, np.ndarray) or out.shape != op.shape or (out.dtype is not op.dtype
                                                                          and out.dtype != op.dtype):
            self._refuse_out(out, array)
        try:
            # Taking out's buffer checks that it is writable and C-contiguous.
            dst = ctypes.byref(ctypes.c_char.from_buffer(out))
        except (TypeError, ValueError, BufferError):
            self._refuse_out(out, array)
            dst = array_address(out)  # an out without elements has no buffer to take
        inflight = self._inflight
        inflight.append(None)
        try:
            handle = self._handle
            if handle is None:
                raise ValueError("the Obfuscator is closed")
            status = self._call(handle, src, op.nbytes, op.ref, dst)
        finally:
            inflight.pop()
        if status != 0:
            raise KestrelError("ApplyWeightObfuscation", status)
        return out

    def _remember(self, key, array, kind, axis, startIdx, customLen) -> _Prepared:
        op = _prepare(array, kind, axis, startIdx, customLen)
        try:
            if len(self._ops) >= _MAX_CACHED_OPS:
                self._ops.clear()
            self._ops[key] = op
        except TypeError:
            pass  # an unhashable argument that still passed the checks
        return op

    @staticmethod
    def _refuse_out(out, array) -> None:
        """Raises the error that says what is wrong with out, if anything."""
        _check_tensor(out, "out")
        if out.shape != array.shape or out.dtype != array.dtype:
            raise ValueError(f"out must have shape {array.shape} and dtype {array.dtype}, "
                             f"not {out.shape} and {out.dtype}")
        if not out.flags.writeable:
            raise ValueError("out is read-only")

    def close(self) -> None:
        """Destroys the C object (DestroyWeightObfuscator) once the calls in
        progress have returned; later calls of ``apply`` raise ValueError.
        Closing twice is harmless."""
        with self._closing:
            handle, self._handle = self._handle, None
            pause = 1e-5
            while self._inflight:
                time.sleep(pause)
                pause = min(pause * 2, 1e-3)
            if handle:
                self._destroy(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Obfuscator":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        # A forgotten close must not leak the C object (and its seed copy).
        if getattr(self, "_handle", None):
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("obfuscating" if self.obfuscate else "restoring")
        return f"<kestrel.Obfuscator {state}>"
