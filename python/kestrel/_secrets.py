"""Secrets in memory the binding owns: a buffer that is overwritten with
zeros when it is done with, and the owner-only files that secrets are read
from (the seed file and the agent configuration's password and key
material), under the rules of the kestrel-obf tool."""

from __future__ import annotations

import ctypes
import os
import stat
from typing import Optional

from ._records import BytesLike

#: Seeds a seed file (or the agent) may give: as kestrel-obf takes them.
MIN_SEED_LEN = 32
MAX_SEED_LEN = 1024


class SecretBuffer:
    """Bytes held in a ctypes buffer that ``wipe()`` (and leaving a ``with``
    block, and garbage collection) overwrites with zeros. Python ``bytes``
    cannot be wiped, so secrets stay in one of these; ``view()`` lends them
    without a copy."""

    def __init__(self, size: int):
        self._buf = (ctypes.c_uint8 * max(size, 1))()
        self._size = size

    @classmethod
    def copy_of(cls, data: BytesLike, what: str = "seed") -> "SecretBuffer":
        if data is None:
            raise TypeError(f"{what} must be bytes-like, not None")
        if isinstance(data, str):
            raise TypeError(f"{what} must be bytes-like, not str (encode it first)")
        if isinstance(data, SecretBuffer):
            data = data.view()
        try:
            view = memoryview(data).cast("B")
        except TypeError:
            raise TypeError(f"{what} must be contiguous bytes, not {type(data).__name__}") from None
        out = cls(view.nbytes)
        if view.nbytes:
            memoryview(out._buf).cast("B")[: view.nbytes] = view
        return out

    def __len__(self) -> int:
        return self._size

    @property
    def address(self) -> int:
        return ctypes.addressof(self._buf)

    def view(self) -> memoryview:
        """The bytes, lent: valid until wipe()."""
        return memoryview(self._buf).cast("B")[: self._size]

    def wipe(self) -> None:
        ctypes.memset(self._buf, 0, ctypes.sizeof(self._buf))
        self._size = 0

    def __enter__(self) -> "SecretBuffer":
        return self

    def __exit__(self, *exc) -> None:
        self.wipe()

    def __del__(self) -> None:
        buf = getattr(self, "_buf", None)
        if buf is not None:
            ctypes.memset(buf, 0, ctypes.sizeof(buf))

    def __repr__(self) -> str:
        return f"<kestrel.SecretBuffer of {self._size} bytes>"


class SecretFileError(ValueError):
    """A secret file that cannot be used: missing, a link, not a regular
    file, another user's, open to group or others, or of a wrong size."""


def read_private_file(path: str, what: str, min_len: int, max_len: int) -> SecretBuffer:
    """The contents of a secret file, straight into a SecretBuffer.

    As ssh does for keys, the file must be a regular file (no symbolic link
    at its place), owned by the effective user, with no access for group or
    others, and hold min_len to max_len bytes."""
    path = os.fspath(path)
    try:
        # No-follow: a link planted in place of the file must not make us
        # read another file as the secret.
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        raise SecretFileError(f"{path}: cannot open the {what}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise SecretFileError(f"{path}: the {what} is not a regular file")
        if st.st_uid != os.geteuid():
            raise SecretFileError(f"{path}: the {what} belongs to another user; it must be owned by the user "
                                  "running this process")
        if st.st_mode & 0o077:
            raise SecretFileError(f"{path}: permissions {stat.S_IMODE(st.st_mode):04o} are too open: a {what} "
                                  f"must be accessible by its owner only (chmod 600 {path})")
        if not min_len <= st.st_size <= max_len:
            raise SecretFileError(f"{path}: the {what} has {st.st_size} bytes; it must have {min_len} to "
                                  f"{max_len} bytes")
        out = SecretBuffer(st.st_size)
        view = memoryview(out._buf).cast("B")
        got = 0
        while got < st.st_size:
            n = os.readv(fd, [view[got:st.st_size]])
            if n <= 0:
                out.wipe()
                raise SecretFileError(f"{path}: cannot read the {what}")
            got += n
        return out
    finally:
        os.close(fd)


def read_seed_file(path: str) -> SecretBuffer:
    """The seed of a seed file (32 to 1024 raw bytes, owner-only)."""
    return read_private_file(path, "seed file", MIN_SEED_LEN, MAX_SEED_LEN)


def as_secret(seed: Optional[BytesLike]) -> SecretBuffer:
    """A SecretBuffer of the loader's own with a copy of seed."""
    return SecretBuffer.copy_of(seed, "seed")


__all__ = ["SecretBuffer", "SecretFileError", "read_seed_file"]
