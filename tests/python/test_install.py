"""The README's install commands, offline (PIP_NO_INDEX makes any download
attempt fail): pip from the source folder into a temporary prefix with
Debian's interpreter, which must leave nothing in the folder; and a wheel
that carries the library under test, installed in a venv that sees the
system's numpy and run with no hint of where any library is."""

import subprocess

from conftest import clean_env, run_python

CHECK = (
    "import kestrel, numpy as np\n"
    "print(kestrel.__file__)\n"
    "print(kestrel.library_path())\n"
    "c = kestrel.ObfConfig(rowNum=4)\n"
    "a = np.arange(12, dtype=np.float16).reshape(4, 3)\n"
    "with kestrel.Obfuscator(bytes(48), c) as o, kestrel.Obfuscator(bytes(48), c, False) as d:\n"
    "    assert (d.apply(o.apply(a, 0), 0) == a).all()\n"
)


def pip_env(**extra):
    # pip itself runs uninstrumented; only the check below loads the library.
    env = clean_env(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1", **extra)
    env.pop("LD_PRELOAD", None)
    return env


def run(cmd, cwd, **extra):
    done = subprocess.run(cmd, cwd=cwd, env=pip_env(**extra), capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"{' '.join(map(str, cmd))}\n{done.stdout}\n{done.stderr}"
    return done


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*") if "__pycache__" not in p.parts)


def test_pip_install_from_the_source_folder_leaves_it_as_it_was(tmp_path, package_dir, library_file):
    before = tree(package_dir)
    prefix = tmp_path / "prefix"
    run(["/usr/bin/python3", "-m", "pip", "install", "--no-build-isolation", "--break-system-packages",
         "--prefix", str(prefix), str(package_dir)], cwd=tmp_path)
    assert tree(package_dir) == before  # built out of tree: no build/, no kestrel.egg-info
    installed = sorted(prefix.rglob("kestrel/__init__.py"))
    assert installed, "pip put no kestrel package under the prefix"
    site = installed[0].parent.parent
    check = run_python(CHECK, clean_env(PYTHONPATH=str(site), KESTREL_LIBRARY=str(library_file)),
                       python="/usr/bin/python3")
    assert check.returncode == 0, check.stderr
    assert check.stdout.startswith(str(site))


def test_wheel_carries_the_library_and_needs_nothing_else(tmp_path, package_dir, library_file):
    run(["/usr/bin/python3", "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", str(tmp_path / "dist"),
         str(package_dir)], cwd=tmp_path, KESTREL_WHEEL_LIBRARY=str(library_file))
    wheels = sorted((tmp_path / "dist").glob("kestrel-*.whl"))
    assert [w.name for w in wheels] == ["kestrel-0.1.0-py3-none-linux_x86_64.whl"]
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], cwd=tmp_path)
    run([str(venv / "bin" / "pip"), "install", str(wheels[0])], cwd=tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    check = run_python(CHECK, clean_env(), cwd=elsewhere, python=str(venv / "bin" / "python"))
    assert check.returncode == 0, check.stderr
    package, library = check.stdout.splitlines()[:2]
    assert package.startswith(str(venv))
    assert library.startswith(str(venv)) and library.endswith("kestrel/libobfuscate.so.0")
    with open(library, "rb") as copied, open(library_file, "rb") as built:
        assert copied.read() == built.read()
