"""Both install commands of the README, offline: pip into a temporary
prefix with Debian's interpreter, and pip inside a venv that sees the
system's packages (numpy). PIP_NO_INDEX makes any download attempt fail."""

import shutil
import subprocess

import pytest

from conftest import clean_env, run_python

CHECK = (
    "import kestrel, numpy as np\n"
    "print(kestrel.__file__)\n"
    "c = kestrel.ObfConfig(rowNum=4)\n"
    "a = np.arange(12, dtype=np.float16).reshape(4, 3)\n"
    "with kestrel.Obfuscator(bytes(48), c) as o, kestrel.Obfuscator(bytes(48), c, False) as d:\n"
    "    assert (d.apply(o.apply(a, 0), 0) == a).all()\n"
)


def pip_env():
    # pip itself runs uninstrumented; only the check below loads the library.
    env = clean_env(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    env.pop("LD_PRELOAD", None)
    return env


def run(cmd, cwd):
    done = subprocess.run(cmd, cwd=cwd, env=pip_env(), capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"{' '.join(map(str, cmd))}\n{done.stdout}\n{done.stderr}"
    return done


@pytest.fixture
def source(tmp_path, package_dir):
    # Installs build in the source folder: a copy keeps the tree clean.
    shutil.copytree(package_dir, tmp_path / "python", ignore=shutil.ignore_patterns(
        "__pycache__", "build", "*.egg-info", "*.so*"))
    return tmp_path


def test_pip_install_with_debian_python_into_a_prefix(source, library_file):
    prefix = source / "prefix"
    run(["/usr/bin/python3", "-m", "pip", "install", "--no-build-isolation", "--break-system-packages",
         "--prefix", str(prefix), "./python"], cwd=source)
    installed = sorted(prefix.rglob("kestrel/__init__.py"))
    assert installed, "pip put no kestrel package under the prefix"
    site = installed[0].parent.parent
    check = run_python(CHECK, clean_env(PYTHONPATH=str(site), KESTREL_LIBRARY=str(library_file)),
                       python="/usr/bin/python3")
    assert check.returncode == 0, check.stderr
    assert check.stdout.startswith(str(site))


def test_pip_install_in_a_venv_with_system_site_packages(source, library_file):
    venv = source / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], cwd=source)
    run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "./python"], cwd=source)
    check = run_python(CHECK, clean_env(KESTREL_LIBRARY=str(library_file)), cwd=source,
                       python=str(venv / "bin" / "python"))
    assert check.returncode == 0, check.stderr
    assert check.stdout.startswith(str(venv))
