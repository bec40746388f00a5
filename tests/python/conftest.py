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


def tool(name: str) -> str:
    """A program of this build, named by the environment CTest sets."""
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} is not set (run through CTest)")
    return path


class Agent:
    """kestrel-agent-sim with a development PKI, two dies and a PSK secret
    file made by kestrel-secret-file, on a free port of 127.0.0.1; the
    program stops itself when idle and is stopped at the end."""

    def __init__(self, root: Path):
        import json
        import time

        self.root = root
        old = os.umask(0o077)
        try:
            (root / "key.bin").write_bytes(bytes((i * 11 + 5) & 0xFF for i in range(32)))
            (root / "psk.txt").write_text("the agent's pre-shared key, for tests")
        finally:
            os.umask(old)
        done = subprocess.run([tool("KESTREL_SECRET_FILE_TOOL"), "--key-file", str(root / "key.bin"), "--psk-file",
                               str(root / "psk.txt"), "--out", str(root / "secret.hex"), "--work-dir", str(root)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        ready = root / "port"
        self.log = open(root / "sim.log", "wb")
        self.process = subprocess.Popen(
            [tool("KESTREL_AGENT_SIM"), "--dev", str(root / "pki"), "--dies", "2", "--port", "0", "--ready-file",
             str(ready), "--idle-exit", "120", "--secret", f"{root / 'secret.hex'}={root / 'psk.txt'}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not (ready.exists() and ready.read_text().strip()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("kestrel-agent-sim did not start: " + (root / "sim.log").read_text())
            time.sleep(0.02)
        self.port = int(ready.read_text())
        self.conf = {"certFile": "pki/client.pem", "priKeyFile": "pki/client.key.enc",
                     "priKeyPwdFile": "pki/client.key.password", "caFile": "pki/agent_ca.pem",
                     "crlFile": "pki/crls.pem", "devCaFile": "pki/device_ca.pem", "serverIp": "127.0.0.1",
                     "serverPort": self.port, "secretFile": "secret.hex", "wkInfoFile": "key.bin",
                     "domainId": 42, "mkName": "python-model"}
        self.config_file = root / "agent.json"
        self.config_file.write_text(json.dumps(self.conf))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    import shutil

    root = tmp_path_factory.mktemp("agent")
    sim = Agent(root)
    try:
        yield sim
    finally:
        sim.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def own_cwd(tmp_path, monkeypatch):
    """A working directory of the test's own (the PSK's temporary keystore
    is made and erased there), which must be empty again afterwards."""
    work = tmp_path / "cwd"
    work.mkdir()
    monkeypatch.chdir(work)
    yield work
    assert sorted(os.listdir(work)) == [], "the agent call left files in the working directory"


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Each run's temporary directories sit in a fresh directory of its own
    rather than in pytest's shared per-user one, which would stay behind."""
    if not config.option.basetemp:
        import tempfile

        config.option.basetemp = tempfile.mkdtemp(prefix="kestrel_pytest_")


@pytest.fixture(scope="session", autouse=True)
def _remove_temporary_directories(tmp_path_factory):
    """pytest keeps the temporary directories of its last runs; ours go
    when the run ends."""
    yield
    import shutil

    shutil.rmtree(tmp_path_factory.getbasetemp(), ignore_errors=True)
