"""Obfuscator through the binding: the recorded bytes of every kind and
element size, the example host's bytes, round trips of every kind on every
supported dtype, and the arrays and arguments it refuses."""

import hashlib
import os
import subprocess
import threading

import numpy as np
import pytest

import kestrel
from kestrel import ObfConfig, Obfuscator, ObfType

# ---- the same bytes as the C side ---------------------------------------

GOLDEN_CONFIG = ObfConfig(rowNum=8, colNum=12, moeColNum=6, segmentLen=8, vlColNum=4, blockNum=3,
                          shuffleRatio=0.5, whiteSet=[3, 0])
# name, kind, shape, axis, customLen, startIdx, seed length: the cases whose
# SHA-256 digests tests/data/obfuscation_golden.txt records.
GOLDEN_CASES = [
    ("k0_rows", ObfType.ROW_SHUFFLE, (8, 5), 0, 0, 0, 64),
    ("k0_rows_ctr", ObfType.ROW_SHUFFLE, (8, 5), 0, 0, 0, 32),
    ("k1_cols", ObfType.COL_SHUFFLE, (3, 12), 1, 0, 0, 64),
    ("k1_custom_window", ObfType.COL_SHUFFLE, (3, 12), 1, 7, 3, 64),
    ("k2_cols", ObfType.CUSTOM_COL_SHUFFLE, (3, 12), 1, 10, 1, 64),
    ("k2_cols_ctr", ObfType.CUSTOM_COL_SHUFFLE, (3, 12), 1, 10, 1, 32),
    ("k3_cols", ObfType.COL_SHUFFLE_ADD_IN, (3, 12), 1, 0, 0, 64),
    ("k4_cols", ObfType.MTP_COL_SHUFFLE, (3, 24), 1, 0, 0, 64),
    ("k5_copy", ObfType.MUL_MASK, (3, 12), 1, 0, 0, 64),
    ("k6_copy", ObfType.MUL_MASK_2, (3, 12), 1, 0, 0, 64),
    ("k7_cols", ObfType.COL_SHUFFLE_COEFFICIENT, (3, 12), 1, 0, 0, 64),
    ("k8_cols", ObfType.MTP_COL_SHUFFLE_COEFFICIENT, (3, 24), 1, 0, 0, 64),
    ("k9_cols", ObfType.SEGMENT_SWITCH, (3, 16), 1, 0, 0, 64),
    ("k9_cols_ctr", ObfType.SEGMENT_SWITCH, (3, 16), 1, 0, 0, 32),
    ("k10_cols", ObfType.SEGMENT_COL_SHUFFLE, (3, 16), 1, 0, 0, 64),
    ("k11_cols", ObfType.SEGMENT_NEG, (3, 16), 1, 0, 0, 64),
    ("k12_cols", ObfType.MOE_COL_SHUFFLE, (3, 12), 1, 0, 0, 64),
    ("k13_tail", ObfType.RESHAPE_SHUFFLE, (1, 2, 1, 16, 16), 3, 256, 0, 64),
    ("k14_cols", ObfType.VL_COL_SHUFFLE, (3, 12), 1, 0, 0, 64),
    ("k14_cols_ctr", ObfType.VL_COL_SHUFFLE, (3, 12), 1, 0, 0, 32),
]
# dataType of the record -> the dtype whose element size it means.
GOLDEN_DTYPES = {"3": np.uint8, "1": np.uint16, "0": np.uint32}


def read_golden(path):
    golden = {}
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            name, data_type, digest = line.split()
            golden[(name, data_type)] = digest
    return golden


@pytest.mark.parametrize("case", GOLDEN_CASES, ids=[c[0] for c in GOLDEN_CASES])
def test_recorded_bytes_of_every_kind_and_element_size(case, data_dir):
    name, kind, shape, axis, custom_len, start, seed_len = case
    golden = read_golden(data_dir / "obfuscation_golden.txt")
    seed = bytes((i * 37 + 11) & 0xFF for i in range(seed_len))
    with Obfuscator(seed, GOLDEN_CONFIG) as obf:
        for data_type, dtype in GOLDEN_DTYPES.items():
            nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
            tensor = ((np.arange(nbytes) * 7 + 3) & 0xFF).astype(np.uint8).view(dtype).reshape(shape)
            out = obf.apply(tensor, kind, axis, startIdx=start, customLen=custom_len)
            assert hashlib.sha256(out.tobytes()).hexdigest() == golden[(name, data_type)], (name, data_type)


def parse_tensor(lines, title, rows):
    at = lines.index(title)
    return np.array([[int(v) for v in lines[at + 1 + r].split(":")[1].split()] for r in range(rows)])


def test_same_bytes_as_the_example_host():
    host = os.environ.get("KESTREL_DEMO_HOST")
    if not host:
        pytest.skip("KESTREL_DEMO_HOST is not set (the build has no examples)")
    run = subprocess.run([host], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    # The host's seed, configuration and tensor (examples/demo/demo_host.c).
    seed = bytes((0x5A ^ (i * 37)) & 0xFF for i in range(48))
    original = (100 * np.arange(8)[:, None] + np.arange(6)).astype(np.uint16)
    assert (parse_tensor(lines, "original (row r holds 100*r + column):", 8) == original).all()
    config = ObfConfig(rowNum=8, blockNum=1)
    with Obfuscator(seed, config) as obf:
        ours = obf.apply(original, ObfType.ROW_SHUFFLE, 0)
    assert (parse_tensor(lines, "obfuscated with kind 0 (row shuffle):", 8) == ours).all()
    assert not (ours == original).all()


# ---- round trips ----------------------------------------------------------

# One tensor per kind, shaped as the example host's small model.
MODEL = [
    (ObfType.ROW_SHUFFLE, (16, 8), 0, 0),
    (ObfType.COL_SHUFFLE, (8, 16), 1, 0),
    (ObfType.CUSTOM_COL_SHUFFLE, (8, 16), 1, 16),
    (ObfType.COL_SHUFFLE_ADD_IN, (8, 16), 1, 0),
    (ObfType.MTP_COL_SHUFFLE, (8, 32), 1, 0),
    (ObfType.MUL_MASK, (16,), 0, 0),
    (ObfType.MUL_MASK_2, (16,), 0, 0),
    (ObfType.COL_SHUFFLE_COEFFICIENT, (8, 16), 1, 0),
    (ObfType.MTP_COL_SHUFFLE_COEFFICIENT, (8, 32), 1, 0),
    (ObfType.SEGMENT_SWITCH, (4, 16), 1, 0),
    (ObfType.SEGMENT_COL_SHUFFLE, (8, 16), 1, 0),
    (ObfType.SEGMENT_NEG, (4, 16), 1, 0),
    (ObfType.MOE_COL_SHUFFLE, (4, 8, 16), 2, 0),
    (ObfType.RESHAPE_SHUFFLE, (1, 1, 2, 16, 16), 3, 256),
    (ObfType.VL_COL_SHUFFLE, (8, 16), 1, 0),
]
MODEL_CONFIG = ObfConfig(colNum=16, rowNum=16, moeColNum=8, segmentLen=8, vlColNum=8, blockNum=2, shuffleRatio=0.5)
MODEL_SEED = bytes((0x5A ^ (i * 37)) & 0xFF for i in range(48))
DTYPES = ["int8", "uint8", "float16", "int16", "uint16", "float32", "int32", "uint32", "V2"]


@pytest.fixture(scope="module")
def pair():
    with Obfuscator(MODEL_SEED, MODEL_CONFIG) as obf, Obfuscator(MODEL_SEED, MODEL_CONFIG, obfuscate=False) as de:
        yield obf, de


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind,shape,axis,custom_len", MODEL, ids=[m[0].name for m in MODEL])
def test_round_trip(pair, kind, shape, axis, custom_len, dtype):
    obf, de = pair
    dtype = np.dtype(dtype)
    rng = np.random.default_rng(int(kind) * 100 + dtype.itemsize)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * dtype.itemsize, dtype=np.uint8)
    tensor = raw.view(dtype).reshape(shape)
    hidden = obf.apply(tensor, kind, axis, customLen=custom_len)
    assert hidden.shape == tensor.shape and hidden.dtype == tensor.dtype
    copies = kind in (ObfType.MUL_MASK, ObfType.MUL_MASK_2)
    assert (hidden.tobytes() == tensor.tobytes()) == copies
    restored = de.apply(hidden, kind, axis, customLen=custom_len)
    assert restored.tobytes() == tensor.tobytes()


def test_out_receives_the_result_in_place_or_apart(pair):
    obf, _ = pair
    tensor = np.arange(16 * 8, dtype=np.float16).reshape(16, 8)
    want = obf.apply(tensor, ObfType.ROW_SHUFFLE, 0)
    out = np.zeros_like(tensor)
    assert obf.apply(tensor, ObfType.ROW_SHUFFLE, 0, out=out) is out
    assert (out == want).all()
    inplace = tensor.copy()
    assert obf.apply(inplace, ObfType.ROW_SHUFFLE, 0, out=inplace) is inplace
    assert (inplace == want).all()
    # numpy's negative axes name the same axis.
    assert (obf.apply(tensor.T.copy(), ObfType.COL_SHUFFLE, -1) == obf.apply(tensor.T.copy(), 1, 1)).all()


def test_config_from_a_mapping_equals_the_record():
    tensor = np.arange(16 * 8, dtype=np.uint16).reshape(16, 8)
    as_dict = {"rowNum": 16, "whiteSet": [2, 5]}
    with Obfuscator(MODEL_SEED, as_dict) as a, Obfuscator(MODEL_SEED, ObfConfig(rowNum=16, whiteSet=(2, 5))) as b:
        got = a.apply(tensor, ObfType.ROW_SHUFFLE, 0)
        assert (got == b.apply(tensor, ObfType.ROW_SHUFFLE, 0)).all()
    # The white set reached the library: its rows stay in place.
    assert (got[[2, 5]] == tensor[[2, 5]]).all() and not (got == tensor).all()


# ---- refusals ---------------------------------------------------------------

BAD_ARRAYS = [
    ("strided", lambda: np.zeros((16, 16), np.float16)[:, ::2], ValueError, "C-contiguous"),
    ("fortran", lambda: np.asfortranarray(np.zeros((16, 8), np.float16)), ValueError, "C-contiguous"),
    ("float64", lambda: np.zeros((16, 8)), TypeError, "1, 2 or 4 bytes"),
    ("int64", lambda: np.zeros((16, 8), np.int64), TypeError, "1, 2 or 4 bytes"),
    ("bool", lambda: np.zeros((16, 8), bool), TypeError, "dtype bool"),
    ("complex64", lambda: np.zeros((16, 8), np.complex64), TypeError, "dtype complex64"),
    ("object", lambda: np.zeros((16, 8), object), TypeError, "dtype object"),
    ("structured", lambda: np.zeros((16, 8), [("a", "u1"), ("b", "u1")]), TypeError, "1, 2 or 4 bytes"),
    ("big-endian", lambda: np.zeros((16, 8), ">f2"), TypeError, "byte order"),
    ("0-d", lambda: np.array(1, np.float16), ValueError, "1 to 8 dimensions"),
    ("9-d", lambda: np.zeros((1,) * 8 + (16,), np.float16), ValueError, "1 to 8 dimensions"),
    ("list", lambda: [[1, 2], [3, 4]], TypeError, "numpy.ndarray"),
]


@pytest.mark.parametrize("make,error,text", [b[1:] for b in BAD_ARRAYS], ids=[b[0] for b in BAD_ARRAYS])
def test_arrays_the_library_cannot_take_are_refused(pair, make, error, text):
    obf, _ = pair
    with pytest.raises(error, match=text):
        obf.apply(make(), ObfType.ROW_SHUFFLE, 0)


def test_wrong_out_and_arguments_are_refused(pair):
    obf, _ = pair
    tensor = np.zeros((16, 8), np.float16)
    ro = np.zeros_like(tensor)
    ro.flags.writeable = False
    for out, text in [
        (np.zeros((8, 16), np.float16), "shape"),
        (np.zeros((16, 8), np.int16), "dtype"),
        (np.zeros((16, 16), np.float16)[:, ::2], "C-contiguous"),
        (ro, "read-only"),
    ]:
        with pytest.raises((ValueError, TypeError), match=text):
            obf.apply(tensor, ObfType.ROW_SHUFFLE, 0, out=out)
    with pytest.raises(ValueError, match="kind 15"):
        obf.apply(tensor, 15, 0)
    with pytest.raises(ValueError, match="axis 2"):
        obf.apply(tensor, ObfType.ROW_SHUFFLE, 2)
    with pytest.raises(ValueError, match="rowNum"):
        ObfConfig(rowNum=-1)
    with pytest.raises(ValueError, match="shuffleRatio"):
        ObfConfig(shuffleRatio=1.5)


def test_library_refusal_names_status_and_function_and_leaves_out_alone(pair):
    obf, _ = pair
    tensor = np.ones((4, 8), np.float16)  # rowNum is 16: the window runs past the axis
    out = np.full_like(tensor, 7)
    with pytest.raises(kestrel.KestrelError) as err:
        obf.apply(tensor, ObfType.ROW_SHUFFLE, 0, out=out)
    assert (err.value.function, err.value.status) == ("ApplyWeightObfuscation", -1)
    assert "ApplyWeightObfuscation returned -1" in str(err.value)
    assert (out == 7).all()


# ---- lifetime -----------------------------------------------------------------

def test_context_manager_closes_and_closed_object_refuses():
    tensor = np.zeros((16, 8), np.uint8)
    with Obfuscator(MODEL_SEED, MODEL_CONFIG) as obf:
        obf.apply(tensor, ObfType.ROW_SHUFFLE, 0)
    assert obf.closed
    with pytest.raises(ValueError, match="closed"):
        obf.apply(tensor, ObfType.ROW_SHUFFLE, 0)
    obf.close()  # twice is harmless


def test_close_waits_for_applies_in_progress():
    # Threads apply while another closes: every call either completes with
    # the right bytes or is refused as closed; none runs on a freed object.
    obf = Obfuscator(MODEL_SEED, ObfConfig(rowNum=512))
    tensor = (np.arange(512 * 1024) % 65521).astype(np.uint16).reshape(512, 1024)
    want = obf.apply(tensor, ObfType.ROW_SHUFFLE, 0)
    started = threading.Barrier(5)
    errors = []

    def worker():
        started.wait()
        for _ in range(200):
            try:
                got = obf.apply(tensor, ObfType.ROW_SHUFFLE, 0)
            except ValueError:
                return
            if not (got == want).all():
                errors.append("wrong bytes")
                return

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    started.wait()
    obf.close()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)


# ---- the cached call ----------------------------------------------------------

def test_cached_operations_keep_every_check_and_tell_combinations_apart():
    # One Obfuscator sees each combination twice, so the second call of each
    # takes the cached record: the results equal a fresh object's, and
    # arrays that differ only in what the cache cannot know are still refused.
    config = ObfConfig(rowNum=16, colNum=16, segmentLen=4)
    rng = np.random.default_rng(5)
    tensor = rng.integers(0, 2**16, size=(16, 16), dtype=np.uint16)
    combos = [(ObfType.ROW_SHUFFLE, 0, 0, 0), (ObfType.COL_SHUFFLE, 1, 0, 0), (ObfType.COL_SHUFFLE, 1, 4, 8),
              (ObfType.COL_SHUFFLE, -1, 2, 6), (ObfType.SEGMENT_NEG, 1, 0, 0)]
    with Obfuscator(MODEL_SEED, config) as warm:
        for _ in range(2):
            for kind, axis, start, length in combos:
                with Obfuscator(MODEL_SEED, config) as fresh:
                    want = fresh.apply(tensor, kind, axis, startIdx=start, customLen=length)
                got = warm.apply(tensor, kind, axis, startIdx=start, customLen=length)
                assert got.tobytes() == want.tobytes(), (kind, axis, start, length)
        wide = np.zeros((16, 32), np.uint16)
        ro = np.zeros_like(tensor)
        ro.flags.writeable = False
        for call, error, text in [
            (lambda: warm.apply(wide[:, ::2], ObfType.ROW_SHUFFLE, 0), ValueError, "C-contiguous"),
            (lambda: warm.apply(tensor, ObfType.ROW_SHUFFLE, 0, out=ro), ValueError, "read-only"),
            (lambda: warm.apply(tensor, ObfType.ROW_SHUFFLE, 0, out=wide[:, ::2]), ValueError, "C-contiguous"),
            (lambda: warm.apply(tensor, ObfType.ROW_SHUFFLE, 0, out=tensor.view(np.int16)), ValueError, "dtype"),
            (lambda: warm.apply(tensor.tolist(), ObfType.ROW_SHUFFLE, 0), TypeError, "numpy.ndarray"),
        ]:
            with pytest.raises(error, match=text):
                call()
        # A read-only source (a mapped file, say) is read where it lies.
        frozen = tensor.copy()
        frozen.flags.writeable = False
        assert (warm.apply(frozen, ObfType.ROW_SHUFFLE, 0) == warm.apply(tensor, ObfType.ROW_SHUFFLE, 0)).all()


@pytest.mark.parametrize(
    "seed,error,text",
    [(None, TypeError, "None"), (b"", ValueError, "0 bytes"), (bytes(15), ValueError, "15 bytes"),
     (bytes(31), ValueError, "31 bytes"), ("a text seed of more than 32 chars", TypeError, "str")],
    ids=["none", "empty", "15", "31", "str"],
)
def test_seeds_that_cannot_work_are_refused_at_construction(seed, error, text):
    with pytest.raises(error, match=text):
        Obfuscator(seed, MODEL_CONFIG)
    Obfuscator(bytes(32), MODEL_CONFIG).close()  # 32 bytes is enough


def test_start_index_and_axis_must_be_integers_and_start_not_negative(pair):
    obf, _ = pair
    tensor = np.zeros((16, 8), np.float16)
    with pytest.raises(ValueError, match="startIdx must not be negative"):
        obf.apply(tensor, ObfType.ROW_SHUFFLE, 0, startIdx=-1)
    for kwargs in ({"startIdx": 1.5}, {"customLen": "4"}):
        with pytest.raises(TypeError, match="must be an integer"):
            obf.apply(tensor, ObfType.ROW_SHUFFLE, 0, **kwargs)
    with pytest.raises(TypeError, match="axis must be an integer"):
        obf.apply(tensor, ObfType.ROW_SHUFFLE, 0.0)
