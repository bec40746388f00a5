"""The C records of the interface, as ctypes structures, and byte helpers.

Users never build these: the public functions fill them from Python values.
"""

from __future__ import annotations

import ctypes
from typing import Optional, Union

import numpy as np

BytesLike = Union[bytes, bytearray, memoryview, np.ndarray]

MAX_DIMS = 8  # KESTREL_MAX_DIMS


class ByteBuf(ctypes.Structure):
    """ByteBuf: data pointer (null when empty), then a uint32 length."""

    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_uint32)]


class ObfConfigRecord(ctypes.Structure):
    """ObfConfig, field for field."""

    _fields_ = [
        ("colNum", ctypes.c_uint32),
        ("rowNum", ctypes.c_uint32),
        ("moeColNum", ctypes.c_uint32),
        ("moeColNumOverride", ctypes.c_uint32),
        ("segmentLen", ctypes.c_uint32),
        ("segmentDivisor", ctypes.c_uint32),
        ("vlColNum", ctypes.c_uint32),
        ("blockNum", ctypes.c_uint32),
        ("shuffleRatio", ctypes.c_double),
        ("isObfuscate", ctypes.c_uint32),
        ("whiteSet", ctypes.POINTER(ctypes.c_uint32)),
        ("whiteSetNum", ctypes.c_uint32),
    ]


class ObfOperationRecord(ctypes.Structure):
    """ObfOperation, field for field."""

    _fields_ = [
        ("obfType", ctypes.c_uint32),
        ("axis", ctypes.c_int32),
        ("startIdx", ctypes.c_int32),
        ("customLen", ctypes.c_int32),
        ("dimNum", ctypes.c_int32),
        ("dims", ctypes.c_uint32 * MAX_DIMS),
        ("dataType", ctypes.c_uint32),
    ]


class PermuteShapeRecord(ctypes.Structure):
    """PermuteShape, field for field."""

    _fields_ = [
        ("channelNum", ctypes.c_int32),
        ("dim1", ctypes.c_int32),
        ("dim2", ctypes.c_int32),
        ("patchNum", ctypes.c_int32),
        ("elemSize", ctypes.c_int32),
    ]


class U32Vector(ctypes.Structure):
    """A std::vector<uint32_t> as laid out on Linux x86-64 (begin, end,
    end of storage): GeneraterRandomSeedsList takes one already sized and
    only writes its elements, so a view of a numpy array serves, and the
    function refuses (-1) a vector whose size differs from the count."""

    _fields_ = [("begin", ctypes.c_void_p), ("end", ctypes.c_void_p), ("cap", ctypes.c_void_p)]

    @classmethod
    def over(cls, array: np.ndarray) -> "U32Vector":
        assert array.dtype == np.uint32 and array.flags.c_contiguous
        base = array.ctypes.data
        end = base + array.nbytes
        return cls(base, end, end)


class AgentConnConfRecord(ctypes.Structure):
    """AgentConnConf, field for field."""

    _fields_ = [
        ("certFile", ctypes.c_char_p),
        ("priKeyFile", ctypes.c_char_p),
        ("caFile", ctypes.c_char_p),
        ("crlFile", ctypes.c_char_p),
        ("devCaFile", ctypes.c_char_p),
        ("devTlsVersion", ctypes.c_char_p),
        ("cipherSuites", ctypes.c_char_p),
        ("priKeyPwd", ctypes.c_void_p),
        ("priKeyPwdLen", ctypes.c_uint32),
        ("serverIp", ctypes.c_char_p),
        ("serverPort", ctypes.c_uint16),
    ]


class SecretInfoRecord(ctypes.Structure):
    """SecretInfo, field for field."""

    _fields_ = [("secretFile", ctypes.c_char_p), ("wkInfo", ctypes.c_void_p), ("wkInfoLen", ctypes.c_uint32)]


class DeviceIdListRecord(ctypes.Structure):
    """DeviceIdList, field for field."""

    _fields_ = [("deviceIds", ctypes.POINTER(ctypes.c_uint32)), ("deviceIdCount", ctypes.c_uint32)]


class RegSeedInfoRecord(ctypes.Structure):
    """RegSeedInfo, field for field."""

    _fields_ = [
        ("domainId", ctypes.c_uint32),
        ("mkName", ctypes.c_char_p),
        ("seed", ctypes.c_void_p),
        ("seedLen", ctypes.c_uint32),
        ("deviceIds", ctypes.POINTER(ctypes.c_uint32)),
        ("deviceIdCount", ctypes.c_uint32),
        ("mkType", ctypes.c_uint32),
    ]


class _ArrayInterface(ctypes.Structure):
    """PyArrayInterface: the C form of the array interface, which
    ndarray.__array_struct__ hands out inside a capsule."""

    _fields_ = [
        ("two", ctypes.c_int),
        ("nd", ctypes.c_int),
        ("typekind", ctypes.c_char),
        ("itemsize", ctypes.c_int),
        ("flags", ctypes.c_int),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("descr", ctypes.c_void_p),
    ]


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.POINTER(_ArrayInterface)
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_C_CONTIGUOUS = 0x0001  # NPY_ARRAY_C_CONTIGUOUS


def array_address(array: np.ndarray) -> Optional[int]:
    """The address of a C-contiguous array's first element, None when the
    array is not C-contiguous. It is the array interface's, read in its C
    form: the dict of ``__array_interface__`` costs twice as much to build.
    Use the address only while the array is sure to live (within one call)."""
    capsule = array.__array_struct__  # owns the record read below
    info = _capsule_pointer(capsule, None).contents
    if not info.flags & _C_CONTIGUOUS:
        return None
    return info.data or 0


class Bytes:
    """A private copy of caller bytes handed to C as a ByteBuf; overwritten
    with zeros on exit, since seeds are secrets.

    Use as ``with Bytes(seed, "seed") as b: fn(b.ref)``.
    """

    def __init__(self, data: Optional[BytesLike], what: str):
        if data is None:
            data = b""
        if isinstance(data, str):
            raise TypeError(f"{what} must be bytes-like, not str (encode it first)")
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError(f"{what} must be bytes-like, not {type(data).__name__}") from None
        if not view.c_contiguous:
            raise ValueError(f"{what} must be contiguous bytes")
        view = view.cast("B")
        self.size = view.nbytes
        if self.size > 0xFFFFFFFF:
            raise ValueError(f"{what} must be shorter than 4 GiB")
        # One byte at least, so the pointer is never null where C wants one.
        self._buf = (ctypes.c_uint8 * max(self.size, 1))()
        if self.size:
            # Straight from the caller's memory: no intermediate copy to wipe.
            source = np.frombuffer(view, dtype=np.uint8)
            ctypes.memmove(self._buf, source.ctypes.data, self.size)
        data_ptr = ctypes.cast(self._buf, ctypes.POINTER(ctypes.c_uint8)) if self.size else None
        self.record = ByteBuf(data_ptr, self.size)

    @property
    def ref(self):
        return ctypes.byref(self.record)

    @property
    def address(self) -> int:
        return ctypes.addressof(self._buf)

    def wipe(self) -> None:
        ctypes.memset(self._buf, 0, ctypes.sizeof(self._buf))

    def __enter__(self) -> "Bytes":
        return self

    def __exit__(self, *exc) -> None:
        self.wipe()
