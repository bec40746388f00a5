"""Fixtures of the binding's tests. CTest sets the environment (the build
tree's library in KESTREL_LIBRARY, the package source on PYTHONPATH); run
by hand, the same variables can be set, and the defaults below find the
source tree."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def data_dir() -> Path:
    return Path(os.environ.get("KESTREL_TEST_DATA_DIR", ROOT / "tests" / "data"))


@pytest.fixture(scope="session")
def package_dir() -> Path:
    return Path(os.environ.get("KESTREL_PACKAGE_DIR", ROOT / "python"))


@pytest.fixture(scope="session")
def library_file() -> Path:
    import kestrel

    return Path(kestrel.library_path())


def run_python(code: str, env: dict, cwd=None, python: str = sys.executable) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (the library is loaded once per
    process, so finding it is tested in children)."""
    return subprocess.run([python, "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def clean_env(**extra) -> dict:
    """The environment without any hint of where the library or the package is."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("KESTREL_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env
