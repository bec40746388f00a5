"""Finding and loading libobfuscate.so, its C prototypes and the errors.

The library is loaded on first use, not at import, so ``import kestrel`` and
``help(kestrel)`` work on a machine without it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

from ._records import (AgentConnConfRecord, ByteBuf, DeviceIdListRecord, ObfConfigRecord, ObfOperationRecord,
                       PermuteShapeRecord, RegSeedInfoRecord, SecretInfoRecord, U32Vector)

#: Environment variable naming the library file to load; when set, nothing
#: else is tried.
LIBRARY_ENV = "KESTREL_LIBRARY"

_SONAME = "libobfuscate.so.0"
_NAMES = (_SONAME, "libobfuscate.so")


class LibraryNotFoundError(OSError):
    """libobfuscate.so could not be loaded.

    ``tried`` lists every (candidate, reason) pair, in the order tried.
    """

    def __init__(self, tried: List[Tuple[str, str]]):
        self.tried = list(tried)
        lines = "\n".join(f"  {where}: {why}" for where, why in self.tried)
        super().__init__(
            "libobfuscate.so could not be loaded; tried:\n"
            f"{lines}\n"
            f"Set {LIBRARY_ENV} to the library file, place it next to the kestrel "
            "package, or install it where the dynamic loader looks (cmake --install)."
        )


# What a status means, per function; -1 is a refusal everywhere.
_STATUS_TEXT = {
    "ApplyWeightObfuscation": {
        -1: "refused: a kind without a list, a list length of 0, or a shape check that failed "
        "(axis, window or tensor size)",
        -2: "a list value, window or group outside the axis",
        -3: "the transform produced another number of bytes than the tensor holds",
    },
    "GenerateRandomSeeds": {
        -1: "the generator could not be set up",
        0x01010001: "an empty output or a missing buffer",
        0x01060003: "a seed shorter than 16 bytes",
        0x01060002: "a seed of 16 to 31 bytes (at least 32 are needed)",
        0x01060005: "an additional input too long for the seed's generator (a 32-byte seed takes at most 32 bytes)",
    },
}


class KestrelError(RuntimeError):
    """A library function returned a failure status.

    ``function`` names the C function and ``status`` is the status it returned.
    """

    def __init__(self, function: str, status: int, detail: Optional[str] = None):
        self.function = function
        self.status = status
        text = detail or _STATUS_TEXT.get(function, {}).get(status, "refused or failed")
        shown = f"{status:#010x}" if status > 0xFFFF else str(status)
        super().__init__(f"{function} returned {shown}: {text}")


def _package_dir() -> Path:
    return Path(__file__).resolve().parent


def _candidates() -> Iterator[str]:
    """Where to look, in order, when the environment names no file."""
    here = _package_dir()
    for n in _NAMES:
        yield str(here / n)
    # The prefix the package was installed under (prefix/lib/pythonX/...).
    for parent in here.parents:
        if parent.name == "lib":
            for n in _NAMES:
                yield str(parent / n)
            break
    # Bare names: the dynamic loader's own search (LD_LIBRARY_PATH, the cache).
    yield from _NAMES
    # Last, as it runs ldconfig: what the system's library index knows.
    located = ctypes.util.find_library("obfuscate")
    if located and located not in _NAMES:
        yield located


def _loaded_path(lib: ctypes.CDLL, fallback: str) -> str:
    """The file the loader actually opened, through dladdr on one symbol."""

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    try:
        libc = ctypes.CDLL(None)
        dladdr = libc.dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
        dladdr.restype = ctypes.c_int
        info = DlInfo()
        addr = ctypes.cast(lib.ApplyWeightObfuscation, ctypes.c_void_p).value
        if dladdr(addr, ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(info.dli_fname.decode())
    except (AttributeError, OSError):
        pass
    return fallback


def _declare(lib: ctypes.CDLL) -> None:
    """C prototypes of every function the binding calls."""
    i32, u32, u64 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64
    vp = ctypes.c_void_p
    pbuf = ctypes.POINTER(ByteBuf)
    protos = {
        "GenerateRandomSeeds": (i32, [pbuf, pbuf, pbuf]),
        "GeneraterRandomSeedsList": (i32, [pbuf, pbuf, u64, ctypes.POINTER(U32Vector)]),
        "GenerateLowPrecisionFloats": (i32, [vp, u64, vp]),
        "GenerateRandomBytes": (i32, [i32, vp]),
        "CreateWeightObfuscator": (vp, [vp, u32, ctypes.POINTER(ObfConfigRecord)]),
        "ApplyWeightObfuscation": (i32, [vp, vp, u32, ctypes.POINTER(ObfOperationRecord), vp]),
        "DestroyWeightObfuscator": (None, [vp]),
        "GenerateObfAndDeObfDict": (i32, [pbuf, pbuf, vp, u64, u64]),
        "GetObfDictValueByKey": (u32, [u32]),
        "GetDeObfDictValueByKey": (u32, [u32]),
        "GeneratePatchAndChannelPermute": (i32, [pbuf, pbuf, u64]),
        "ApplyPatchAndChannelPermuteEx": (i32, [vp, ctypes.POINTER(PermuteShapeRecord)]),
        "ObfQuerySeed": (i32, [ctypes.POINTER(AgentConnConfRecord), ctypes.POINTER(SecretInfoRecord), pbuf,
                               ctypes.POINTER(DeviceIdListRecord)]),
        "ObfRegSeed": (i32, [ctypes.POINTER(AgentConnConfRecord), ctypes.POINTER(RegSeedInfoRecord),
                             ctypes.POINTER(SecretInfoRecord)]),
        "SecureFreeBytes": (None, [pbuf]),
    }
    for name, (restype, argtypes) in protos.items():
        fn = getattr(lib, name)  # AttributeError: not the library we want
        fn.restype = restype
        fn.argtypes = argtypes


def apply_by_address(lib: ctypes.CDLL):
    """ApplyWeightObfuscation taking plain addresses (and byref objects)
    for every pointer: the conversions cost least that way, which matters
    for small tensors."""
    fn = lib["ApplyWeightObfuscation"]  # a function object of its own
    fn.restype = ctypes.c_int32
    vp = ctypes.c_void_p
    fn.argtypes = [vp, vp, ctypes.c_uint32, vp, vp]
    return fn


_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def _open(name: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(name)
    _declare(lib)
    return lib


def load() -> ctypes.CDLL:
    """The loaded library, loading it on first use."""
    global _lib, _path
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is not None:
            return _lib
        tried: List[Tuple[str, str]] = []
        named = os.environ.get(LIBRARY_ENV, "")
        candidates = [os.path.abspath(named)] if named else _candidates()
        for cand in candidates:
            if os.sep in cand and not os.path.exists(cand):
                tried.append((cand, "no such file"))
                continue
            try:
                lib = _open(cand)
            except OSError as e:
                tried.append((cand, str(e)))
                continue
            except AttributeError as e:
                tried.append((cand, f"not libobfuscate: {e}"))
                continue
            _path = _loaded_path(lib, cand)
            _lib = lib
            return lib
        if named:
            tried[-1] = (f"{LIBRARY_ENV}={named}", tried[-1][1])
        raise LibraryNotFoundError(tried)


def library_path() -> str:
    """The path of the libobfuscate.so in use (loading it if need be)."""
    load()
    assert _path is not None
    return _path
