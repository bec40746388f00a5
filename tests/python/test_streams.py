"""Seeded streams through the binding: the recorded vectors, the permutation
rebuilt from the stream, the coefficient examples and the refusals."""

import ctypes
import hashlib

import numpy as np
import pytest

import kestrel
from kestrel import _lib
from kestrel._records import Bytes, U32Vector


def read_vectors(path):
    """Records of "key = value" lines separated by blank lines."""
    records, current = [], {}
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if current:
                records.append(current)
            current = {}
            continue
        key, _, value = line.partition("=")
        current[key.strip()] = value.strip()
    if current:
        records.append(current)
    return records


def test_stream_matches_recorded_vectors(data_dir):
    vectors = read_vectors(data_dir / "seeded_stream.txt")
    assert vectors
    for v in vectors:
        out = kestrel.generate_random_seeds(bytes.fromhex(v["seed"]), int(v["len"]), bytes.fromhex(v["addIn"]))
        assert len(out) == int(v["len"])
        assert out.startswith(bytes.fromhex(v["out"])), v["seed"]
        assert hashlib.sha256(out).hexdigest() == v["sha256"], v["seed"]


@pytest.mark.parametrize("seed_len,add_in", [(32, b""), (48, b"kestrel-addin"), (64, b"\x00" * 40)])
def test_seeds_list_is_fisher_yates_over_the_stream(seed_len, add_in):
    seed = bytes((i * 13 + 5) & 0xFF for i in range(seed_len))
    count = 1000
    words = np.frombuffer(kestrel.generate_random_seeds(seed, 4 * count, add_in), dtype="<u4")
    expected = list(range(count))
    for i in range(count - 1, 0, -1):
        j = int(words[i]) % (i + 1)
        expected[i], expected[j] = expected[j], expected[i]
    got = kestrel.seeds_list(seed, count, add_in)
    assert got.dtype == np.uint32
    assert got.tolist() == expected


@pytest.mark.parametrize(
    "call,function,status",
    [
        (lambda: kestrel.generate_random_seeds(bytes(31), 16), "GenerateRandomSeeds", 0x01060002),
        (lambda: kestrel.generate_random_seeds(bytes(8), 16), "GenerateRandomSeeds", 0x01060003),
        (lambda: kestrel.generate_random_seeds(bytes(32), 16, bytes(33)), "GenerateRandomSeeds", 0x01060005),
        (lambda: kestrel.generate_random_seeds(bytes(48), 0), "GenerateRandomSeeds", 0x01010001),
        (lambda: kestrel.seeds_list(bytes(48), 0), "GeneraterRandomSeedsList", -1),
        (lambda: kestrel.seeds_list(bytes(16), 5), "GeneraterRandomSeedsList", -1),
    ],
    ids=["seed-31", "seed-8", "addin-too-long", "empty-output", "count-0", "short-seed-list"],
)
def test_refusals_name_function_and_status(call, function, status):
    with pytest.raises(kestrel.KestrelError) as err:
        call()
    assert err.value.function == function
    assert err.value.status == status
    assert function in str(err.value)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: kestrel.generate_random_seeds("text seed", 4), TypeError),
        (lambda: kestrel.generate_random_seeds(bytes(48), -1), ValueError),
        (lambda: kestrel.generate_random_seeds(bytes(48), 2.5), TypeError),
        (lambda: kestrel.seeds_list(bytes(48), 1 << 29), ValueError),
        (lambda: kestrel.low_precision_floats([1.5]), TypeError),
        (lambda: kestrel.low_precision_floats([-1]), ValueError),
        (lambda: kestrel.low_precision_floats([1 << 32]), ValueError),
    ],
)
def test_python_values_the_library_cannot_take_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_low_precision_floats_examples():
    words = np.array([[0x80000000, 0x00000000, 0x7FFFFFFF], [0xC0000000, 0xFFFFFFFF, 0xDEADBEEF]], dtype=np.uint64)
    got = kestrel.low_precision_floats(words)
    assert got.dtype == np.float32 and got.shape == (2, 3)
    want = np.array([[0.5, -1.5, -0.5], [1.0, 1.5, 1.2397]], dtype=np.float32)
    assert got.tobytes() == want.tobytes()
    assert kestrel.low_precision_floats([]).size == 0


def test_random_bytes():
    a, b = kestrel.random_bytes(32), kestrel.random_bytes(32)
    assert len(a) == 32 and a != b
    assert kestrel.random_bytes(0) == b""


def test_seed_may_be_any_contiguous_buffer():
    seed = bytes(range(48))
    want = kestrel.generate_random_seeds(seed, 64)
    for form in (bytearray(seed), memoryview(seed), np.frombuffer(seed, dtype=np.uint8),
                 np.frombuffer(seed, dtype=np.uint32)):
        assert kestrel.generate_random_seeds(form, 64) == want
    with pytest.raises(ValueError):
        kestrel.generate_random_seeds(np.frombuffer(seed * 2, dtype=np.uint8)[::2], 64)


# Byte sizes of the list across the allocator's size classes: the smallest
# chunks, the thread cache's limit (1032 bytes), the bins, past the
# threshold where blocks are mapped (128 KiB) and a few MiB.
LIST_COUNTS = [1, 2, 3, 8, 257, 259, 1024, 32767, 32769, 1 << 20]


def test_seeds_list_writes_the_numpy_array_in_place_at_every_allocation_size():
    # The binding lays a vector record over a numpy array; the function must
    # write the elements where they are and never reallocate: a reallocation
    # would change the record's pointers (or crash freeing numpy's memory)
    # and leave the array unwritten. Guard words around the list must hold.
    lib = _lib.load()
    seed = bytes((i * 7 + 1) & 0xFF for i in range(48))
    guard = 16
    for count in LIST_COUNTS:
        backing = np.full(count + 2 * guard, 0xA5A5A5A5, dtype=np.uint32)
        view = backing[guard:guard + count]
        vector = U32Vector.over(view)
        before = (vector.begin, vector.end, vector.cap)
        with Bytes(seed, "seed") as s, Bytes(b"", "addIn") as a:
            status = lib.GeneraterRandomSeedsList(s.ref, a.ref, count, ctypes.byref(vector))
        assert status == 0, count
        assert (vector.begin, vector.end, vector.cap) == before, count
        assert (backing[:guard] == 0xA5A5A5A5).all() and (backing[guard + count:] == 0xA5A5A5A5).all(), count
        assert (np.sort(view) == np.arange(count, dtype=np.uint32)).all(), count
        if count <= 1024:
            words = np.frombuffer(kestrel.generate_random_seeds(seed, 4 * count), dtype="<u4")
            expected = list(range(count))
            for i in range(count - 1, 0, -1):
                j = int(words[i]) % (i + 1)
                expected[i], expected[j] = expected[j], expected[i]
            assert view.tolist() == expected, count
