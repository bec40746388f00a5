"""Finding the library: the environment variable, next to the package, and
what the error says when nothing is found. Each case runs in a fresh
interpreter, since a process loads the library once."""

import ctypes.util
import shutil

import pytest

from conftest import clean_env, run_python

PROBE = "import kestrel; kestrel.random_bytes(4); print(kestrel.library_path())"


def copy_package(package_dir, dest):
    shutil.copytree(package_dir / "kestrel", dest / "kestrel",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))


def test_environment_variable_names_the_file(library_file, package_dir):
    run = run_python(PROBE, clean_env(KESTREL_LIBRARY=str(library_file), PYTHONPATH=str(package_dir)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(library_file.resolve())


def test_a_missing_file_in_the_environment_is_reported_and_nothing_else_tried(tmp_path, package_dir):
    missing = tmp_path / "nowhere" / "libobfuscate.so"
    run = run_python(PROBE, clean_env(KESTREL_LIBRARY=str(missing), PYTHONPATH=str(package_dir)))
    assert run.returncode != 0
    assert "LibraryNotFoundError" in run.stderr
    assert f"KESTREL_LIBRARY={missing}: no such file" in run.stderr
    assert "libobfuscate.so.0:" not in run.stderr  # the loader's search was not tried


def test_library_next_to_the_package_is_found(tmp_path, package_dir, library_file):
    copy_package(package_dir, tmp_path)
    shutil.copy(library_file, tmp_path / "kestrel" / "libobfuscate.so.0")
    run = run_python(PROBE, clean_env(PYTHONPATH=str(tmp_path)))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str((tmp_path / "kestrel" / "libobfuscate.so.0").resolve())


def test_nothing_found_lists_every_place_tried(tmp_path, package_dir):
    if ctypes.util.find_library("obfuscate"):
        pytest.skip("a libobfuscate is installed on this machine's loader path")
    copy_package(package_dir, tmp_path)
    run = run_python(PROBE, clean_env(PYTHONPATH=str(tmp_path)))
    assert run.returncode != 0
    for place in (tmp_path / "kestrel" / "libobfuscate.so.0", tmp_path / "kestrel" / "libobfuscate.so"):
        assert f"{place.resolve()}: no such file" in run.stderr
    assert "libobfuscate.so.0: " in run.stderr and "KESTREL_LIBRARY" in run.stderr


def test_import_and_help_need_no_library(tmp_path, package_dir):
    code = "import kestrel, pydoc; print(pydoc.render_doc(kestrel, renderer=pydoc.plaintext))"
    run = run_python(code, clean_env(KESTREL_LIBRARY=str(tmp_path / "none"), PYTHONPATH=str(package_dir)))
    assert run.returncode == 0, run.stderr
    for name in ("Obfuscator", "generate_random_seeds", "apply_permute", "KESTREL_LIBRARY", "KestrelError"):
        assert name in run.stdout
