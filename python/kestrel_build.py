"""Build backend of the kestrel package: setuptools, run on a copy of this
folder in a temporary directory, so that building or installing (``pip
install ./python``, ``pip wheel ./python``) leaves nothing in the source
tree (no build/, no kestrel.egg-info).

``KESTREL_WHEEL_LIBRARY=<absolute path of libobfuscate.so>`` puts that library into
the package as ``kestrel/libobfuscate.so.0``, where the package looks first,
and tags the wheel for this platform: such a wheel installs and runs with
no other part of kestrel on the machine.

Editable installs point into the tree by nature and go to setuptools as
they are.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import sysconfig
import tempfile
from pathlib import Path

from setuptools import build_meta as _setuptools

HERE = Path(__file__).resolve().parent
LIBRARY_ENV = "KESTREL_WHEEL_LIBRARY"


@contextlib.contextmanager
def _out_of_tree():
    with tempfile.TemporaryDirectory(prefix="kestrel-build-") as tmp:
        copy = Path(tmp) / "python"
        shutil.copytree(HERE, copy, ignore=shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__"))
        library = os.environ.get(LIBRARY_ENV)
        if library:
            # Hooks run in the source folder, not where pip was started.
            if not os.path.isabs(library):
                raise ValueError(f"{LIBRARY_ENV}={library}: give an absolute path")
            if not os.path.isfile(library):
                raise FileNotFoundError(f"{LIBRARY_ENV}={library}: no such file")
            shutil.copyfile(library, copy / "kestrel" / "libobfuscate.so.0")
            # The wheel holds machine code now: tag it for this platform.
            platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
            with open(copy / "setup.cfg", "a", encoding="utf-8") as cfg:
                cfg.write(f"\n[bdist_wheel]\npython_tag = py3\nplat_name = {platform}\n")
        cwd = os.getcwd()
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(cwd)


def _absolute(directory):
    return os.path.abspath(directory) if directory else directory


def get_requires_for_build_wheel(config_settings=None):
    with _out_of_tree():
        return _setuptools.get_requires_for_build_wheel(config_settings)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    metadata_directory = _absolute(metadata_directory)
    with _out_of_tree():
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_directory = _absolute(wheel_directory)
    # Metadata prepared in another copy: let setuptools make its own.
    with _out_of_tree():
        return _setuptools.build_wheel(wheel_directory, config_settings, None)


def get_requires_for_build_sdist(config_settings=None):
    with _out_of_tree():
        return _setuptools.get_requires_for_build_sdist(config_settings)


def build_sdist(sdist_directory, config_settings=None):
    sdist_directory = _absolute(sdist_directory)
    with _out_of_tree():
        return _setuptools.build_sdist(sdist_directory, config_settings)


get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
build_editable = _setuptools.build_editable
