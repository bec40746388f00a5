"""Seeds through the agent from Python: registered and fetched back against
the real kestrel-agent-sim over mutual TLS, configured by the same
agent.json as kestrel-obf, and the configurations that cannot work."""

import json
import os

import pytest

import kestrel
from kestrel import AgentConfig, AgentConfigError, KestrelError, SecretFileError

SEED = bytes((i * 29 + 3) & 0xFF for i in range(64))


def write_conf(agent, name, edit):
    conf = dict(agent.conf)
    edit(conf)
    path = agent.root / name
    path.write_text(json.dumps(conf))
    return path


def test_registered_seed_comes_back_and_the_working_directory_stays_empty(agent, own_cwd):
    kestrel.register_seed(agent.config_file, SEED, dies=[1])
    with kestrel.query_seed(agent.config_file) as seed:
        assert bytes(seed.view()) == SEED
    assert len(seed) == 0 and not any(bytes(seed._buf))  # wiped on leaving the block
    config = AgentConfig.load(agent.config_file)
    assert config.priKeyFile == str(agent.root / "pki" / "client.key.enc")  # relative to agent.json
    with kestrel.query_seed(config, dies=[1, 0]) as seed:
        assert bytes(seed.view()) == SEED


def test_configurations_that_cannot_give_the_seed(agent, own_cwd):
    root = agent.root
    old = os.umask(0o077)
    try:
        (root / "wrong.bin").write_bytes(b"w" * 32)
        (root / "open.bin").write_bytes((root / "key.bin").read_bytes())
        (root / "pwd").write_text("inline")
    finally:
        os.umask(old)
    os.chmod(root / "open.bin", 0o640)
    os.chmod(root / "pwd", 0o604)
    if not (root / "link.bin").exists():
        os.symlink(root / "key.bin", root / "link.bin")
    cases = [
        ("wrong key material", lambda j: j.update(wkInfoFile="wrong.bin"), KestrelError, "ObfQuerySeed returned"),
        ("key material readable by the group", lambda j: j.update(wkInfoFile="open.bin"), SecretFileError,
         "permissions 0640 are too open"),
        ("key material through a link", lambda j: j.update(wkInfoFile="link.bin"), SecretFileError,
         "cannot open the key material file"),
        ("password readable by others", lambda j: j.update(priKeyPwdFile="pwd"), SecretFileError,
         "permissions 0604 are too open"),
        ("password inline", lambda j: j.update(priKeyPwd="secret"), AgentConfigError, "unknown field \"priKeyPwd\""),
        ("no secret file named", lambda j: j.pop("secretFile"), AgentConfigError, "lacks \"secretFile\""),
        ("port out of range", lambda j: j.update(serverPort=70000), AgentConfigError, "\"serverPort\" must be"),
        ("port 0", lambda j: j.update(serverPort=0), AgentConfigError, "from 1 to 65535"),
        ("address not IPv4", lambda j: j.update(serverIp="localhost"), AgentConfigError, "not an IPv4 address"),
        ("path not a string", lambda j: j.update(caFile=7), AgentConfigError, "\"caFile\" must be a non-empty"),
    ]
    for what, edit, error, text in cases:
        path = write_conf(agent, "bad.json", edit)
        with pytest.raises(error, match=text):
            kestrel.query_seed(path)
    (root / "bad.json").write_text('{"certFile":')
    with pytest.raises(AgentConfigError, match="bad.json: the agent configuration is not JSON"):
        kestrel.query_seed(root / "bad.json")
    with pytest.raises(ValueError, match="31 bytes"):
        kestrel.register_seed(agent.config_file, bytes(31))
