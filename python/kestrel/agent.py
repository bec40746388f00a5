"""Seeds kept by the key-management agent: fetch one (ObfQuerySeed) or
register one on the agent's dies (ObfRegSeed), configured by the same
``agent.json`` as ``kestrel-obf --agent``.

The configuration names files; the key-file password and the PSK's key
material come from files of their own (``priKeyPwdFile``, ``wkInfoFile``)
under the seed file's rules (regular, the user's own, no access for group
or others, no symbolic link). An unknown field, such as a password written
inline, is refused. Relative paths are taken from the configuration's
directory. The library makes the PSK's temporary keystore in the working
directory, which must be writable, and erases it before it returns.
"""

from __future__ import annotations

import ctypes
import ipaddress
import json
import os
from dataclasses import dataclass
from typing import Optional, Sequence

from . import _lib
from ._lib import KestrelError
from ._records import (AgentConnConfRecord, ByteBuf, BytesLike, DeviceIdListRecord, RegSeedInfoRecord,
                       SecretInfoRecord)
from ._secrets import MAX_SEED_LEN, MIN_SEED_LEN, SecretBuffer, read_private_file

# Key-file passwords and PSK key material are small; a larger file is not one.
_MAX_SECRET_LEN = 4096
_MAX_CONF_LEN = 1 << 20

_PATHS = ("certFile", "priKeyFile", "priKeyPwdFile", "caFile", "crlFile", "devCaFile", "secretFile", "wkInfoFile")
_TEXTS = ("devTlsVersion", "cipherSuites", "serverIp", "mkName")
_NUMBERS = {"serverPort": 0xFFFF, "domainId": 0xFFFFFFFF, "mkType": 0xFFFFFFFF}
_REQUIRED = ("certFile", "priKeyFile", "priKeyPwdFile", "caFile", "devCaFile", "serverIp", "serverPort", "secretFile",
             "wkInfoFile")


class AgentConfigError(ValueError):
    """An agent configuration that cannot be used."""


@dataclass(frozen=True)
class AgentConfig:
    """What an agent configuration file holds (``AgentConfig.load(path)``),
    paths already resolved. Optional: crlFile, cipherSuites (the library's
    default), devTlsVersion ("TLSv1.3"), domainId (0), mkName
    ("kestrel-obf"), mkType (1)."""

    certFile: str
    priKeyFile: str
    priKeyPwdFile: str
    caFile: str
    devCaFile: str
    serverIp: str
    serverPort: int
    secretFile: str
    wkInfoFile: str
    crlFile: str = ""
    devTlsVersion: str = "TLSv1.3"
    cipherSuites: str = ""
    domainId: int = 0
    mkName: str = "kestrel-obf"
    mkType: int = 1

    @classmethod
    def load(cls, path) -> "AgentConfig":
        """Reads and checks a configuration file; AgentConfigError says what
        is wrong in one line that starts with the path."""
        path = os.fspath(path)
        try:
            with open(path, "rb") as f:
                text = f.read(_MAX_CONF_LEN + 1)
        except OSError as e:
            raise AgentConfigError(f"{path}: cannot open the agent configuration: {e.strerror}") from None
        if len(text) > _MAX_CONF_LEN:
            raise AgentConfigError(f"{path}: cannot read the agent configuration: larger than 1 MiB")
        try:
            j = json.loads(text)
        except ValueError as e:
            raise AgentConfigError(f"{path}: the agent configuration is not JSON: {e}") from None
        return cls.from_mapping(j, os.path.dirname(path), path)

    @classmethod
    def from_mapping(cls, j, base: str = ".", where: str = "agent configuration") -> "AgentConfig":
        """The same checks on a mapping already parsed; relative paths are
        taken from base."""
        if not isinstance(j, dict):
            raise AgentConfigError(f"{where}: the agent configuration must be a JSON object")
        for key in j:
            if key not in _PATHS and key not in _TEXTS and key not in _NUMBERS:
                # A password written inline ("priKeyPwd") lands here too: it
                # would sit in a file meant to be shared.
                raise AgentConfigError(f"{where}: unknown field \"{key}\" in the agent configuration")
        for key in _REQUIRED:
            if key not in j:
                raise AgentConfigError(f"{where}: the agent configuration lacks \"{key}\"")
        values = {}
        for key in _PATHS + _TEXTS:
            if key in j:
                v = j[key]
                if not isinstance(v, str) or not v:
                    raise AgentConfigError(f"{where}: \"{key}\" must be a non-empty string")
                values[key] = os.path.join(base, v) if key in _PATHS and not os.path.isabs(v) else v
        for key, limit in _NUMBERS.items():
            if key in j:
                v = j[key]
                if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v <= limit:
                    raise AgentConfigError(f"{where}: \"{key}\" must be a whole number from 0 to {limit}")
                values[key] = v
        if values["serverPort"] == 0:
            raise AgentConfigError(f"{where}: \"serverPort\" must be from 1 to 65535")
        return cls(**values)


class _Call:
    """The records of one agent call and the secrets they point into, for
    the length of that call; the secrets are wiped on exit."""

    def __init__(self, config: AgentConfig):
        self.password = read_private_file(config.priKeyPwdFile, "key-file password file", 1, _MAX_SECRET_LEN)
        try:
            self.wk = read_private_file(config.wkInfoFile, "key material file", 1, _MAX_SECRET_LEN)
        except BaseException:
            self.password.wipe()
            raise
        pwd = self.password.view()
        n = len(pwd)
        # The password file may end in a line feed, which is not part of it.
        while n and pwd[n - 1] in (0x0A, 0x0D):
            n -= 1
        del pwd
        if n == 0:
            self.close()
            raise AgentConfigError(f"{config.priKeyPwdFile}: the key-file password is empty")
        enc = os.fsencode
        self.conf = AgentConnConfRecord(
            certFile=enc(config.certFile),
            priKeyFile=enc(config.priKeyFile),
            caFile=enc(config.caFile),
            crlFile=enc(config.crlFile) if config.crlFile else None,
            devCaFile=enc(config.devCaFile),
            devTlsVersion=config.devTlsVersion.encode(),
            cipherSuites=config.cipherSuites.encode() if config.cipherSuites else None,
            priKeyPwd=self.password.address,
            priKeyPwdLen=n,
            serverIp=config.serverIp.encode(),
            serverPort=config.serverPort,
        )
        self.secret = SecretInfoRecord(secretFile=enc(config.secretFile), wkInfo=self.wk.address,
                                       wkInfoLen=len(self.wk))

    def close(self) -> None:
        self.password.wipe()
        self.wk.wipe()

    def __enter__(self) -> "_Call":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _config(config) -> AgentConfig:
    return config if isinstance(config, AgentConfig) else AgentConfig.load(config)


def _die_ids(dies: Optional[Sequence[int]]):
    ids = [int(d) for d in (dies or ())]
    if any(not 0 <= d <= 0xFFFFFFFF for d in ids):
        raise ValueError("die indexes must lie between 0 and 2**32-1")
    return (ctypes.c_uint32 * max(len(ids), 1))(*ids), len(ids)


def _where(config: AgentConfig) -> str:
    return f"{config.serverIp}:{config.serverPort}"


def query_seed(config, dies: Optional[Sequence[int]] = None) -> SecretBuffer:
    """The seed the agent keeps for the configuration's PSK (ObfQuerySeed),
    in a SecretBuffer: wipe it (or use it in a ``with`` block) when done.
    ``config`` is an AgentConfig or the path of an agent.json; ``dies``
    the die indexes to ask, in order (default: any die).

    Raises AgentConfigError or SecretFileError for a configuration that
    cannot be used, KestrelError with the library's result code when the
    agent gives no seed, ValueError for a seed outside 32 to 1024 bytes."""
    config = _config(config)
    _check_address(config)
    ids, count = _die_ids(dies)
    lib = _lib.load()
    with _Call(config) as call:
        selection = DeviceIdListRecord(ctypes.cast(ids, ctypes.POINTER(ctypes.c_uint32)) if count else None, count)
        result = ByteBuf(None, 0)
        rc = lib.ObfQuerySeed(ctypes.byref(call.conf), ctypes.byref(call.secret), ctypes.byref(result),
                              ctypes.byref(selection))
        try:
            if rc != 0:
                raise KestrelError("ObfQuerySeed", rc, f"the agent at {_where(config)} gave no seed")
            seed = SecretBuffer(result.len)
            if result.len:
                ctypes.memmove(seed.address, result.data, result.len)
        finally:
            lib.SecureFreeBytes(ctypes.byref(result))
    if not MIN_SEED_LEN <= len(seed) <= MAX_SEED_LEN:
        size = len(seed)
        seed.wipe()
        raise ValueError(f"the agent at {_where(config)} gave a seed of {size} bytes; a seed has "
                         f"{MIN_SEED_LEN} to {MAX_SEED_LEN} bytes")
    return seed


def register_seed(config, seed: BytesLike, dies: Optional[Sequence[int]] = None) -> None:
    """Registers seed on the agent's dies (ObfRegSeed): all of them, or the
    die indexes in ``dies``. The configuration's ``domainId``, ``mkName`` and
    ``mkType`` name the master key. Raises as query_seed does."""
    config = _config(config)
    _check_address(config)
    ids, count = _die_ids(dies)
    lib = _lib.load()
    with SecretBuffer.copy_of(seed, "seed") as s, _Call(config) as call:
        if not MIN_SEED_LEN <= len(s) <= MAX_SEED_LEN:
            raise ValueError(f"seed has {len(s)} bytes; a seed has {MIN_SEED_LEN} to {MAX_SEED_LEN} bytes")
        name = config.mkName.encode()
        info = RegSeedInfoRecord(domainId=config.domainId, mkName=name, seed=s.address, seedLen=len(s),
                                 deviceIds=ctypes.cast(ids, ctypes.POINTER(ctypes.c_uint32)) if count else None,
                                 deviceIdCount=count, mkType=config.mkType)
        rc = lib.ObfRegSeed(ctypes.byref(call.conf), ctypes.byref(info), ctypes.byref(call.secret))
    if rc != 0:
        raise KestrelError("ObfRegSeed", rc, f"the agent at {_where(config)} did not register the seed")


def _check_address(config: AgentConfig) -> None:
    # The library takes dotted IPv4 only; say so before any file is read.
    try:
        ipaddress.IPv4Address(config.serverIp)
    except ValueError:
        raise AgentConfigError(f"\"serverIp\" {config.serverIp!r} is not an IPv4 address in dotted decimal") from None


__all__ = ["AgentConfig", "AgentConfigError", "query_seed", "register_seed"]
