"""Protected models restored in memory: open a safetensors file or a model
directory that ``kestrel-obf obfuscate`` wrote (in-file format 2), check the
seed against the file's seed check, and get the original tensors back as
numpy arrays (or torch tensors), one at a time or through a read-only
mapping of the whole model. No plain byte is ever written to a file: the
files are only read, and every tensor is restored in memory of its own.

The plan inside each file already carries the library's records for every
tensor (its ``lib`` fields, see tools/kestrel-obf/README.md): the loader
copies them as they are and keeps no table of its own, so the tool and the
loader cannot drift apart.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import struct
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from ._records import BytesLike
from ._secrets import MAX_SEED_LEN, MIN_SEED_LEN, SecretBuffer, read_seed_file
from .obfuscator import ObfConfig, Obfuscator

FORMAT_KEY = "kestrel.obf.format"
SEED_CHECK_KEY = "kestrel.obf.seed_check"
PLAN_KEY = "kestrel.obf.plan"
PLAN_DIGEST_KEY = "kestrel.obf.plan_sha256"
SEED_CHECK_LABEL = b"kestrel-obf seed check v2"
INDEX_FILE = "model.safetensors.index.json"

# Bytes per element of every safetensors dtype, and the library's dataType
# of those it transforms.
_ITEMSIZE = {"F64": 8, "F32": 4, "F16": 2, "BF16": 2, "I64": 8, "I32": 4, "I16": 2, "I8": 1, "U64": 8, "U32": 4,
             "U16": 2, "U8": 1, "BOOL": 1, "F8_E4M3": 1, "F8_E5M2": 1}
_DATA_TYPE = {4: 0, 2: 1, 1: 3}
_NUMPY = {"F64": "float64", "F32": "float32", "F16": "float16", "I64": "int64", "I32": "int32", "I16": "int16",
          "I8": "int8", "U64": "uint64", "U32": "uint32", "U16": "uint16", "U8": "uint8", "BOOL": "bool"}
# Without ml_dtypes these come as unsigned views of the same width.
_ML_DTYPES = {"BF16": ("bfloat16", "uint16"), "F8_E4M3": ("float8_e4m3fn", "uint8"),
              "F8_E5M2": ("float8_e5m2", "uint8")}
_TORCH = {"F64": "float64", "F32": "float32", "F16": "float16", "BF16": "bfloat16", "I64": "int64", "I32": "int32",
          "I16": "int16", "I8": "int8", "U8": "uint8", "U16": "uint16", "U32": "uint32", "U64": "uint64",
          "BOOL": "bool", "F8_E4M3": "float8_e4m3fn", "F8_E5M2": "float8_e5m2"}
_MAX_HEADER = 100 << 20
# The fields of an entry's "lib" object, all of which the loader copies.
_LIB_FIELDS = ("obfType", "axis", "startIdx", "customLen", "dataType", "elementSize", "rowNum", "colNum",
               "segmentLen", "vlColNum", "blockNum", "shuffleRatio", "segmentDivisor")


def _whole(value) -> bool:
    """A JSON integer, not a bool."""
    return isinstance(value, int) and not isinstance(value, bool)


class ModelFormatError(ValueError):
    """A file or directory that is not a protected model this loader reads."""


class WrongSeedError(ValueError):
    """The seed is not the one the model was protected with."""


def numpy_dtype(dtype: str) -> np.dtype:
    """The numpy dtype a safetensors dtype is restored as: BF16 and the F8
    kinds as ml_dtypes' types when it is importable, else as uint16/uint8."""
    if dtype in _NUMPY:
        return np.dtype(_NUMPY[dtype])
    if dtype in _ML_DTYPES:
        name, fallback = _ML_DTYPES[dtype]
        try:
            import ml_dtypes

            return np.dtype(getattr(ml_dtypes, name))
        except (ImportError, AttributeError):
            return np.dtype(fallback)
    raise ModelFormatError(f"unknown dtype {dtype!r}")


def _seed_check(seed: SecretBuffer) -> str:
    # hmac.digest hands the key to OpenSSL as it lies: no copy of the seed.
    return hmac.digest(seed.view(), SEED_CHECK_LABEL, "sha256")[:16].hex()


@dataclass(frozen=True)
class TensorInfo:
    """One tensor of a protected model, as its file and plan describe it."""

    name: str
    dtype: str
    shape: Tuple[int, ...]
    file: str
    start: int  # absolute offset of the tensor's bytes in the file
    nbytes: int
    op: str
    lib: Optional[dict]
    sha256: Optional[str]
    slice_rows: int = 0


class _Shard:
    """One protected safetensors file, open for reading. It is read, not
    mapped: a file cut short while the model is open gives an error, not a
    SIGBUS."""

    def __init__(self, path: Path):
        self.path = path
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            size = os.fstat(self.fd).st_size
            if size < 8:
                raise ModelFormatError(f"{path}: too short for a safetensors file")
            self._read_header(size)
        except BaseException:
            os.close(self.fd)
            self.fd = -1
            raise

    def read_into(self, buffer: memoryview, offset: int) -> None:
        got = 0
        while got < len(buffer):
            n = os.preadv(self.fd, [buffer[got:]], offset + got)
            if n <= 0:
                raise ModelFormatError(f"{self.path}: cut short while open (read {got} of {len(buffer)} bytes "
                                       f"at {offset})")
            got += n

    def _read_header(self, size: int) -> None:
        path = self.path
        (n,) = struct.unpack("<Q", os.pread(self.fd, 8, 0))
        if n > _MAX_HEADER or 8 + n > size:
            raise ModelFormatError(f"{path}: the header length {n} does not fit the file")
        text = bytearray(n)
        self.read_into(memoryview(text), 8)
        try:
            header = json.loads(text)
        except ValueError as e:
            raise ModelFormatError(f"{path}: the header is not JSON: {e}") from None
        if not isinstance(header, dict):
            raise ModelFormatError(f"{path}: the header is not a JSON object")
        meta = header.get("__metadata__") or {}
        if not isinstance(meta, dict):
            raise ModelFormatError(f"{path}: __metadata__ is not an object")
        version = meta.get(FORMAT_KEY)
        if version is None:
            if PLAN_DIGEST_KEY in meta:
                raise ModelFormatError(f"{path}: a format 1 file (no plan or seed check inside); restore it with "
                                       "kestrel-obf restore --plan")
            raise ModelFormatError(f"{path}: not protected by kestrel-obf (no {FORMAT_KEY} in __metadata__)")
        if version != "2":
            raise ModelFormatError(f"{path}: format {version!r}; this loader reads format \"2\"")
        self.seed_check = meta.get(SEED_CHECK_KEY)
        if not isinstance(self.seed_check, str) or len(self.seed_check) != 32 \
                or any(c not in "0123456789abcdef" for c in self.seed_check):
            raise ModelFormatError(f"{path}: {SEED_CHECK_KEY} must be 32 hexadecimal digits")
        try:
            plan = json.loads(meta.get(PLAN_KEY, ""))
        except (ValueError, TypeError) as e:
            raise ModelFormatError(f"{path}: {PLAN_KEY} is not JSON: {e}") from None
        if not isinstance(plan, dict) or plan.get("format") != "kestrel-obf plan" or plan.get("version") != 2:
            raise ModelFormatError(f"{path}: {PLAN_KEY} is not a kestrel-obf plan of version 2")
        entries = plan.get("tensors")
        if not isinstance(entries, list):
            raise ModelFormatError(f"{path}: the plan has no tensor list")
        names = [k for k in header if k != "__metadata__"]
        by_name = {e.get("name"): e for e in entries if isinstance(e, dict)}
        if sorted(by_name) != sorted(names) or len(by_name) != len(entries):
            raise ModelFormatError(f"{path}: the plan does not name exactly the file's tensors")
        data_start = 8 + n
        self.tensors: Dict[str, TensorInfo] = {}
        for name in names:
            t = header[name]
            e = by_name[name]
            dtype, shape, offsets = t.get("dtype"), t.get("shape"), t.get("data_offsets")
            if dtype not in _ITEMSIZE or not isinstance(shape, list) or not isinstance(offsets, list) \
                    or len(offsets) != 2:
                raise ModelFormatError(f"{path}: tensor {name!r} has no usable dtype, shape or data_offsets")
            if not all(_whole(d) and d >= 0 for d in list(shape) + list(offsets)):
                raise ModelFormatError(f"{path}: tensor {name!r}: shape and data_offsets must be whole numbers, not negative")
            begin, end = offsets
            count = int(np.prod(shape, dtype=object)) if shape else 1
            if not 0 <= begin <= end or data_start + end > size or end - begin != count * _ITEMSIZE[dtype]:
                raise ModelFormatError(f"{path}: tensor {name!r}: data_offsets do not fit its dtype, shape or the file")
            if e.get("dtype") != dtype or e.get("shape") != shape:
                raise ModelFormatError(f"{path}: tensor {name!r}: the plan's dtype or shape differs from the header")
            op = e.get("op")
            lib = e.get("lib")
            if op != "keep":
                if not isinstance(lib, dict):
                    raise ModelFormatError(f"{path}: tensor {name!r}: operation {op!r} without its lib fields")
                missing = [k for k in _LIB_FIELDS if not _whole(lib.get(k)) and k != "shuffleRatio"]
                if missing or not isinstance(lib.get("shuffleRatio"), (int, float)):
                    raise ModelFormatError(f"{path}: tensor {name!r}: lib lacks whole numbers for "
                                           f"{', '.join(missing) or 'shuffleRatio'}")
                if lib["dataType"] != _DATA_TYPE.get(_ITEMSIZE[dtype]) or lib["elementSize"] != _ITEMSIZE[dtype]:
                    raise ModelFormatError(f"{path}: tensor {name!r}: lib.dataType does not fit dtype {dtype}")
                try:
                    _config_of(lib)
                except ValueError as e:
                    raise ModelFormatError(f"{path}: tensor {name!r}: {e}") from None
            self.tensors[name] = TensorInfo(name=name, dtype=dtype, shape=tuple(shape), file=str(path),
                                            start=data_start + begin, nbytes=end - begin, op=op, lib=lib,
                                            sha256=e.get("sha256"), slice_rows=int(e.get("slice_rows") or 0))

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _config_of(lib: dict) -> ObfConfig:
    # README: ObfConfig from the lib fields of those names; the rest 0.
    return ObfConfig(rowNum=lib["rowNum"], colNum=lib["colNum"], segmentLen=lib["segmentLen"],
                     vlColNum=lib["vlColNum"], blockNum=lib["blockNum"], shuffleRatio=lib["shuffleRatio"],
                     segmentDivisor=lib["segmentDivisor"])


def _shard_files(path: Path) -> List[Path]:
    if path.is_file():
        return [path]
    if not path.is_dir():
        raise ModelFormatError(f"{path}: no such file or directory")
    index = path / INDEX_FILE
    if index.is_file():
        try:
            weight_map = json.loads(index.read_text())["weight_map"]
            files = sorted(set(weight_map.values()))
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            raise ModelFormatError(f"{index}: not a safetensors index with a weight_map: {e}") from None
        for f in files:
            if not isinstance(f, str) or os.sep in f or f in ("", ".", ".."):
                raise ModelFormatError(f"{index}: {f!r} is not a file name of this directory")
        # As kestrel-obf refuses it: a shard the index does not list.
        for p in path.glob("*.safetensors"):
            if p.name not in files:
                raise ModelFormatError(f"{p}: a .safetensors file that {INDEX_FILE} does not list")
        return [path / f for f in files]
    files = sorted(p for p in path.iterdir() if p.name.endswith(".safetensors") and p.is_file())
    if not files:
        raise ModelFormatError(f"{path}: no .safetensors file in the directory")
    return files


class ProtectedModel(Mapping):
    """A protected model opened for restoring in memory; a read-only mapping
    from tensor names to restored tensors (each access restores the tensor
    anew, into memory of its own).

    ``ProtectedModel(path, seed=... | seed_file=... | agent=..., dies=None,
    framework="numpy", verify=True)``: ``path`` is a protected safetensors
    file or a directory of them (the files a ``model.safetensors.index.json``
    names, or else every ``*.safetensors``); exactly one seed source: bytes,
    a seed file (owner-only, as kestrel-obf reads it) or an agent
    configuration (the path of an agent.json or an AgentConfig, with
    ``dies`` the die indexes to ask). ``framework="torch"`` gives torch
    tensors of the file's dtype (sharing the restored memory, no copy).
    ``verify`` checks each tensor's bytes against the digest in the file
    before restoring it.

    The seed is checked against every file's seed check (WrongSeedError),
    used to create the restoring objects, and wiped before the constructor
    returns. Close the model (or use it as a context manager) to close the
    files and destroy those objects; tensors already returned stay valid.
    """

    def __init__(self, path, *, seed: Optional[BytesLike] = None, seed_file=None, agent=None,
                 dies: Optional[Sequence[int]] = None, framework: str = "numpy", verify: bool = True):
        if framework not in ("numpy", "torch"):
            raise ValueError(f"framework must be 'numpy' or 'torch', not {framework!r}")
        if sum(x is not None for x in (seed, seed_file, agent)) != 1:
            raise ValueError("give exactly one of seed, seed_file and agent")
        self._framework = framework
        self._verify = bool(verify)
        self._shards: List[_Shard] = []
        self._obfuscators: Dict[ObfConfig, Obfuscator] = {}
        self._tensors: Dict[str, Tuple[TensorInfo, _Shard]] = {}
        try:
            for f in _shard_files(Path(os.fspath(path))):
                shard = _Shard(f)
                self._shards.append(shard)
                for name, info in shard.tensors.items():
                    if name in self._tensors:
                        raise ModelFormatError(f"{f}: tensor {name!r} is in {self._tensors[name][0].file} too")
                    self._tensors[name] = (info, shard)
            with self._take_seed(seed, seed_file, agent, dies) as secret:
                if not MIN_SEED_LEN <= len(secret) <= MAX_SEED_LEN:
                    raise ValueError(f"seed has {len(secret)} bytes; a seed has {MIN_SEED_LEN} to {MAX_SEED_LEN}")
                check = _seed_check(secret)
                for shard in self._shards:
                    if not hmac.compare_digest(check, shard.seed_check):
                        raise WrongSeedError(f"{shard.path}: the seed is not the one this model was protected "
                                             "with (the file's seed check differs)")
                for info, _ in self._tensors.values():
                    if info.lib is not None and info.op != "keep":
                        config = _config_of(info.lib)
                        if config not in self._obfuscators:
                            self._obfuscators[config] = Obfuscator(secret.view(), config, obfuscate=False)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _take_seed(seed, seed_file, agent, dies) -> SecretBuffer:
        if seed is not None:
            return SecretBuffer.copy_of(seed, "seed")
        if seed_file is not None:
            return read_seed_file(seed_file)
        from .agent import query_seed

        return query_seed(agent, dies)

    # ---- the mapping ------------------------------------------------------

    def __getitem__(self, name: str):
        return self.tensor(name)

    def __iter__(self) -> Iterator[str]:
        return iter(self._tensors)

    def __len__(self) -> int:
        return len(self._tensors)

    def __contains__(self, name) -> bool:
        return name in self._tensors

    def info(self, name: str) -> TensorInfo:
        """What the file and its plan say about a tensor (no restoring)."""
        return self._tensors[name][0]

    def tensor(self, name: str, framework: Optional[str] = None):
        """The restored tensor ``name``: a numpy array (or a torch tensor,
        per the model's or this call's framework) in memory of its own."""
        info, shard = self._tensors[name]
        if shard.fd < 0:
            raise ValueError("the model is closed")
        raw = self._restore(info, shard)
        if (framework or self._framework) == "torch":
            return _as_torch(raw, info.dtype)
        return raw.view(numpy_dtype(info.dtype))

    def numpy(self, name: str) -> np.ndarray:
        return self.tensor(name, "numpy")

    def torch(self, name: str):
        return self.tensor(name, "torch")

    def _restore(self, info: TensorInfo, shard: _Shard) -> np.ndarray:
        """The tensor's original bytes as an array of unsigned integers of its
        element size (or bytes for wider kept dtypes) and its shape."""
        itemsize = _ITEMSIZE[info.dtype]
        carrier = np.dtype(f"u{itemsize}") if itemsize in (1, 2, 4, 8) else np.dtype(np.uint8)
        # The file's bytes go straight into the result, which is then
        # restored in place: one copy of the tensor in memory, never two.
        out = np.empty(info.shape, carrier)
        raw = out.reshape(-1).view(np.uint8)
        shard.read_into(memoryview(raw), info.start)
        if self._verify and info.sha256 is not None:
            if hashlib.sha256(raw).hexdigest() != info.sha256:
                raise ModelFormatError(f"{info.file}: tensor {info.name!r}: its bytes do not match the digest "
                                       "in the file (damaged or altered)")
        if info.op == "keep" or info.nbytes == 0:
            return out
        lib = info.lib
        obf = self._obfuscators[_config_of(lib)]
        args = dict(startIdx=lib["startIdx"], customLen=lib["customLen"])
        rows = info.slice_rows
        if rows and info.shape and rows < info.shape[0]:
            # One call per slice of axis 0, each on its own bytes, as the tool does.
            for r in range(0, info.shape[0], rows):
                part = out[r:r + rows]
                obf.apply(part, lib["obfType"], lib["axis"], out=part, **args)
        else:
            obf.apply(out, lib["obfType"], lib["axis"], out=out, **args)
        return out

    # ---- lifetime -----------------------------------------------------------

    def close(self) -> None:
        for obf in self._obfuscators.values():
            obf.close()
        self._obfuscators.clear()
        for shard in self._shards:
            shard.close()

    def __enter__(self) -> "ProtectedModel":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kestrel.ProtectedModel of {len(self._tensors)} tensors in {len(self._shards)} files>"


def _as_torch(raw: np.ndarray, dtype: str):
    import torch

    wanted = getattr(torch, _TORCH[dtype], None)
    if wanted is None:
        raise TypeError(f"this torch has no dtype for {dtype}")
    # torch takes signed carriers of every width; viewing them as the file's
    # dtype reinterprets the same memory, no copy.
    carrier = raw.view(f"i{raw.dtype.itemsize}") if raw.dtype.itemsize > 1 else raw
    return torch.from_numpy(carrier).view(wanted)


def open_model(path, **kwargs) -> ProtectedModel:
    """ProtectedModel(path, **kwargs): see there."""
    return ProtectedModel(path, **kwargs)


__all__ = ["ProtectedModel", "TensorInfo", "ModelFormatError", "WrongSeedError", "open_model", "numpy_dtype"]
