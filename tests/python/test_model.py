"""Protected models restored in memory: a three-shard model directory with
the seed from bytes, a seed file and the agent, every tensor equal to the
original; a wrong seed and damaged files refused; and no file opened for
writing on the way (the test's own audit: every open the interpreter makes,
a temporary directory that must stay empty, a read-only model that must not
change). The files come from kestrel-obf when the build's tool writes the
in-file format 2, and else from this test's writer of that format, which
follows tools/kestrel-obf/README.md."""

import contextlib
import hashlib
import hmac
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import kestrel
from conftest import tool
from kestrel import ObfConfig, Obfuscator

SEED = bytes((i * 53 + 17) & 0xFF for i in range(64))
OTHER_SEED = bytes(64)

# shard, name, dtype, numpy carrier, shape, the library's fields (None: keep),
# slice_rows
TENSORS = [
    (0, "model.embed_tokens.weight", "BF16", np.uint16, (32, 16),
     dict(obfType=0, axis=0, startIdx=0, customLen=0, rowNum=32), 0),
    (0, "model.layers.0.self_attn.q_proj.weight", "F16", np.float16, (16, 16),
     dict(obfType=1, axis=1, startIdx=0, customLen=0, colNum=16), 0),
    (1, "model.layers.0.input_layernorm.weight", "F32", np.float32, (4, 16),
     dict(obfType=11, axis=1, startIdx=0, customLen=0, segmentLen=8), 0),
    (1, "model.layers.0.mlp.gate_proj.weight", "I8", np.int8, (8, 16),
     dict(obfType=1, axis=1, startIdx=2, customLen=8, colNum=16), 0),
    (1, "model.rotary_emb.inv_freq", "F64", np.float64, (8,), None, 0),
    (2, "lm_head.weight", "F8_E4M3", np.uint8, (32, 16), dict(obfType=0, axis=0, startIdx=0, customLen=0, rowNum=32), 0),
    (2, "model.layers.0.mlp.down_proj.weight", "F16", np.float16, (12, 16),
     dict(obfType=1, axis=1, startIdx=0, customLen=0, colNum=16), 5),
]
SHARDS = [f"model-0000{i + 1}-of-00003.safetensors" for i in range(3)]
ITEMSIZE = {"BF16": 2, "F16": 2, "F32": 4, "I8": 1, "F64": 8, "F8_E4M3": 1}
DATA_TYPE = {1: 3, 2: 1, 4: 0}


def original(name, carrier, shape):
    seed = int.from_bytes(hashlib.sha256(name.encode()).digest()[:4], "little")
    raw = np.random.default_rng(seed).integers(0, 256, size=int(np.prod(shape)) * np.dtype(carrier).itemsize,
                                               dtype=np.uint8)
    return raw.view(carrier).reshape(shape)


def lib_fields(dtype, fields):
    lib = dict(rowNum=0, colNum=0, segmentLen=0, vlColNum=0, blockNum=1, shuffleRatio=0.0, segmentDivisor=0)
    lib.update(fields)
    lib["elementSize"] = ITEMSIZE[dtype]
    lib["dataType"] = DATA_TYPE[ITEMSIZE[dtype]]
    return lib


def safetensors_bytes(entries, metadata=None):
    """entries: (name, dtype, shape, bytes), in order."""
    header, offset = {}, 0
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, dtype, shape, data in entries:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(e[3] for e in entries)


def seed_check(seed):
    return hmac.digest(seed, b"kestrel-obf seed check v2", "sha256")[:16].hex()


def write_protected(directory, seed):
    """The three shards in format 2, obfuscated with the binding, and the index."""
    directory.mkdir()
    weight_map = {}
    for shard, file in enumerate(SHARDS):
        entries, plan = [], []
        for s, name, dtype, carrier, shape, fields, slice_rows in TENSORS:
            if s != shard:
                continue
            data = original(name, carrier, shape)
            entry = {"name": name, "dtype": dtype, "shape": list(shape), "bytes": data.nbytes,
                     "op": "keep" if fields is None else "by-test"}
            if fields is not None:
                lib = lib_fields(dtype, fields)
                config = ObfConfig(**{k: lib[k] for k in ("rowNum", "colNum", "segmentLen", "vlColNum", "blockNum",
                                                           "shuffleRatio", "segmentDivisor")})
                flat = data.view(f"u{ITEMSIZE[dtype]}")
                out = np.empty_like(flat)
                rows = slice_rows or shape[0]
                with Obfuscator(seed, config) as obf:
                    for r in range(0, shape[0], rows):
                        obf.apply(flat[r:r + rows], lib["obfType"], lib["axis"], startIdx=lib["startIdx"],
                                  customLen=lib["customLen"], out=out[r:r + rows])
                assert out.tobytes() != flat.tobytes()
                data = out
                entry["lib"] = lib
                if slice_rows:
                    entry["slice_rows"] = slice_rows
            entry["sha256"] = hashlib.sha256(data.tobytes()).hexdigest()
            entries.append((name, dtype, shape, data.tobytes()))
            plan.append(entry)
            weight_map[name] = file
        meta = {"kestrel.obf.format": "2", "kestrel.obf.seed_check": seed_check(seed),
                "kestrel.obf.plan_sha256": "0" * 64,
                "kestrel.obf.plan": json.dumps({"format": "kestrel-obf plan", "version": 2, "tensors": plan})}
        (directory / file).write_bytes(safetensors_bytes(entries, meta))
    (directory / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))


def freeze(directory):
    """A read-only copy of the model: files 0444, directory 0555."""
    for p in directory.iterdir():
        p.chmod(0o444)
    directory.chmod(0o555)


def snapshot(directory):
    return {p.name: (p.stat().st_mtime_ns, hashlib.sha256(p.read_bytes()).hexdigest()) for p in directory.iterdir()}


_audit = {"on": False, "writes": []}
_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


def _hook(event, args):
    if not _audit["on"] or event != "open":
        return
    path, mode, flags = args
    if (isinstance(mode, str) and any(c in mode for c in "wax+")) or (isinstance(flags, int) and flags & _WRITE_FLAGS):
        _audit["writes"].append((path, mode, flags))


sys.addaudithook(_hook)


@contextlib.contextmanager
def no_file_written(tmp_path, monkeypatch, model_dir):
    """Every open the interpreter makes is recorded, TMPDIR points at an
    empty directory and the model must not change."""
    scratch = Path(tempfile.mkdtemp(prefix="tmpdir", dir=tmp_path))
    monkeypatch.setenv("TMPDIR", str(scratch))
    before = snapshot(model_dir)
    _audit["writes"].clear()
    _audit["on"] = True
    try:
        yield
    finally:
        _audit["on"] = False
    assert _audit["writes"] == [], "files opened for writing during the load"
    assert os.listdir(scratch) == []
    assert snapshot(model_dir) == before


def check_every_tensor(model):
    assert sorted(model) == sorted(t[1] for t in TENSORS)
    for _, name, dtype, carrier, shape, _, _ in TENSORS:
        got = model[name]
        want = original(name, carrier, shape)
        assert got.shape == shape and got.dtype == kestrel.numpy_dtype(dtype), name
        assert got.tobytes() == want.tobytes(), name
        base = got
        while isinstance(base.base, np.ndarray):
            base = base.base
        assert got.flags.writeable and base.flags.owndata, name  # memory of its own, not the mapped file


@pytest.fixture(scope="module")
def protected(tmp_path_factory):
    root = tmp_path_factory.mktemp("model")
    model = root / "protected"
    write_protected(model, SEED)
    freeze(model)
    yield model
    model.chmod(0o755)
    shutil.rmtree(root)


def test_three_shards_restore_in_memory_from_bytes_and_a_seed_file(protected, tmp_path, monkeypatch):
    seed_file = tmp_path / "model.seed"
    seed_file.write_bytes(SEED)
    seed_file.chmod(0o600)
    with no_file_written(tmp_path, monkeypatch, protected):
        with kestrel.ProtectedModel(protected, seed=SEED) as model:
            check_every_tensor(model)
            assert model.info("model.layers.0.mlp.down_proj.weight").slice_rows == 5
        with kestrel.open_model(protected, seed_file=seed_file) as model:
            check_every_tensor(model)
        # One shard on its own is a model too.
        with kestrel.open_model(protected / SHARDS[2], seed=bytearray(SEED)) as model:
            assert sorted(model) == sorted(t[1] for t in TENSORS if t[0] == 2)


@pytest.fixture(scope="module")
def agent_with_seed(agent, tmp_path_factory):
    cwd = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("register"))  # the PSK's keystore comes and goes there
    try:
        kestrel.register_seed(agent.config_file, SEED)
    finally:
        os.chdir(cwd)
    return agent


def test_seed_from_the_agent(protected, agent_with_seed, own_cwd, tmp_path, monkeypatch):
    agent = agent_with_seed
    with no_file_written(tmp_path, monkeypatch, protected):
        with kestrel.ProtectedModel(protected, agent=agent.config_file) as model:
            check_every_tensor(model)


def test_wrong_seed_and_unusable_files_are_refused(protected, tmp_path):
    with pytest.raises(kestrel.WrongSeedError, match="seed check differs"):
        kestrel.ProtectedModel(protected, seed=OTHER_SEED)
    for seed, error in [(bytes(31), ValueError), (None, ValueError)]:
        with pytest.raises(error):
            kestrel.ProtectedModel(protected, seed=seed)
    with pytest.raises(ValueError, match="exactly one"):
        kestrel.ProtectedModel(protected, seed=SEED, seed_file="x")
    seed_file = tmp_path / "open.seed"
    seed_file.write_bytes(SEED)
    seed_file.chmod(0o644)
    with pytest.raises(kestrel.SecretFileError, match="too open"):
        kestrel.ProtectedModel(protected, seed_file=seed_file)

    one = (protected / SHARDS[0]).read_bytes()
    (n,) = struct.unpack_from("<Q", one, 0)
    header = json.loads(one[8:8 + n])
    meta = header["__metadata__"]

    def rewrite(meta_edit=None, data_edit=None):
        h = json.loads(json.dumps(header))
        m = h["__metadata__"]
        if meta_edit:
            meta_edit(m)
        text = json.dumps(h).encode()
        data = bytearray(one[8 + n:])
        if data_edit:
            data_edit(data)
        path = tmp_path / f"bad{len(list(tmp_path.glob('bad*')))}.safetensors"
        path.write_bytes(struct.pack("<Q", len(text)) + text + bytes(data))
        return path

    plan = json.loads(meta["kestrel.obf.plan"])
    other_lib = json.loads(json.dumps(plan))
    other_lib["tensors"][0]["lib"]["dataType"] = 0
    no_axis = json.loads(json.dumps(plan))
    del no_axis["tensors"][0]["lib"]["axis"]
    cases = [
        ("damaged tensor bytes", rewrite(data_edit=lambda d: d.__setitem__(3, d[3] ^ 1)), "do not match the digest"),
        ("format 1", rewrite(lambda m: [m.pop(k) for k in list(m) if k != "kestrel.obf.plan_sha256"]), "format 1"),
        ("not protected", rewrite(lambda m: m.clear()), "not protected"),
        ("format 3", rewrite(lambda m: m.update({"kestrel.obf.format": "3"})), "format '3'"),
        ("seed check not hex", rewrite(lambda m: m.update({"kestrel.obf.seed_check": "X" * 32})), "32 hexadecimal"),
        ("plan misses a tensor", rewrite(lambda m: m.update({"kestrel.obf.plan": json.dumps(
            dict(plan, tensors=plan["tensors"][:1]))})), "exactly the file's tensors"),
        ("lib against the dtype", rewrite(lambda m: m.update({"kestrel.obf.plan": json.dumps(other_lib)})),
         "does not fit dtype"),
        ("lib without a field", rewrite(lambda m: m.update({"kestrel.obf.plan": json.dumps(no_axis)})),
         "lacks whole numbers for axis"),
        ("plan not a string", rewrite(lambda m: m.update({"kestrel.obf.plan": plan})), "is not JSON"),
    ]
    for what, path, text in cases:
        with pytest.raises(kestrel.ModelFormatError, match=text):
            with kestrel.ProtectedModel(path, seed=SEED) as model:
                for name in model:
                    model[name]


def test_torch_tensors_share_the_restored_memory(protected):
    torch = pytest.importorskip("torch")
    with kestrel.ProtectedModel(protected, seed=SEED, framework="torch") as model:
        t = model["model.embed_tokens.weight"]
        assert t.dtype == torch.bfloat16 and tuple(t.shape) == (32, 16)
        want = original("model.embed_tokens.weight", np.uint16, (32, 16))
        assert t.view(torch.int16).numpy().view(np.uint16).tobytes() == want.tobytes()


# ---- against the tool ---------------------------------------------------------

def tool_format(path):
    data = path.read_bytes()
    (n,) = struct.unpack_from("<Q", data, 0)
    return json.loads(data[8:8 + n]).get("__metadata__", {}).get("kestrel.obf.format")


def test_tool_and_loader_restore_the_same_bytes(tmp_path, monkeypatch, agent_with_seed, own_cwd):
    # The model directory as the hub ships it, protected by the build's
    # kestrel-obf with one plan for its three shards.
    obf = tool("KESTREL_OBF")
    plain, protected = tmp_path / "plain", tmp_path / "protected"
    plain.mkdir()
    weight_map = {}
    for shard, file in enumerate(SHARDS):
        entries = [(name, dtype, shape, original(name, carrier, shape).tobytes())
                   for s, name, dtype, carrier, shape, _, _ in TENSORS if s == shard]
        (plain / file).write_bytes(safetensors_bytes(entries))
        weight_map.update({e[0]: file for e in entries})
    (plain / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))
    seed_file = tmp_path / "model.seed"
    seed_file.write_bytes(SEED)
    seed_file.chmod(0o600)

    def run(*args):
        done = subprocess.run([obf, *map(str, args)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done

    run("plan", plain, "-o", tmp_path / "plan.json")
    run("obfuscate", "-q", "--seed-file", seed_file, "--plan", tmp_path / "plan.json", plain, protected)
    if tool_format(protected / SHARDS[0]) != "2":
        pytest.skip("this build's kestrel-obf does not write the in-file format 2 yet")
    freeze(protected)
    try:
        with no_file_written(tmp_path, monkeypatch, protected):
            with kestrel.ProtectedModel(protected, seed_file=seed_file) as model:
                assert len(model) == len(TENSORS)
                restored = {name: model[name].tobytes() for name in model}
        for s, name, dtype, carrier, shape, _, _ in TENSORS:
            assert restored[name] == original(name, carrier, shape).tobytes(), name
        with no_file_written(tmp_path, monkeypatch, protected):
            with kestrel.ProtectedModel(protected, agent=agent_with_seed.config_file) as model:
                assert {name: model[name].tobytes() for name in model} == restored
        # The tool's own restore gives the same bytes, file for file.
        run("restore", "-q", "--seed-file", seed_file, protected, tmp_path / "restored")
        for file in SHARDS:
            assert (tmp_path / "restored" / file).read_bytes() == (plain / file).read_bytes(), file
        with pytest.raises(kestrel.WrongSeedError):
            kestrel.ProtectedModel(protected, seed=OTHER_SEED)
    finally:
        protected.chmod(0o755)
        for p in protected.iterdir():
            p.chmod(0o644)
