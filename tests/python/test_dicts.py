"""Dictionaries over a whole vocabulary and patch/channel permutations,
checked against the seeded permutation they are built from."""

import numpy as np
import pytest

import kestrel

SEED = bytes((i * 41 + 3) & 0xFF for i in range(48))
VOCAB = 151936  # a large model vocabulary


def expected_permutation(seed, size, add_in, reserved):
    """The dictionary's permutation: the seeded list with each reserved id
    swapped onto its own place, in the given order."""
    p = kestrel.seeds_list(seed, size, add_in).astype(np.int64)
    for k in reserved:
        if k < size:
            j = int(np.flatnonzero(p == k)[0])
            p[j], p[k] = p[k], k
    return p


def test_whole_vocabulary_with_reserved_ids():
    reserved = [151643, 151645, 0, 7, 151643, VOCAB + 10]
    kestrel.generate_dict(SEED, VOCAB, addIn=b"vocab", reservedKeys=reserved)
    p = expected_permutation(SEED, VOCAB, b"vocab", reserved)
    ids = np.arange(VOCAB, dtype=np.int64)

    hidden = kestrel.obf_token(ids)
    assert hidden.dtype == np.int64 and hidden.shape == ids.shape
    # deObf maps i to P[i]; obf is its inverse.
    assert (kestrel.deobf_token(ids) == p).all()
    assert (hidden[p] == ids).all()
    assert (kestrel.deobf_token(hidden) == ids).all()
    assert (hidden[[151643, 151645, 0, 7]] == [151643, 151645, 0, 7]).all()

    # A batch of token sequences keeps its shape; ids past the vocabulary and
    # plain ints come back as they went in.
    batch = np.array([[5, 151935, VOCAB, 2**32 - 1], [0, 1, 2, 3]], dtype=np.uint32)
    got = kestrel.obf_token(batch)
    assert got.shape == batch.shape and got.dtype == np.uint32
    assert got[0, 2] == VOCAB and got[0, 3] == 2**32 - 1
    assert kestrel.obf_token(int(p[12])) == 12 and isinstance(kestrel.obf_token(3), int)
    assert kestrel.obf_token([]).size == 0


def test_failed_generation_keeps_the_dictionary():
    kestrel.generate_dict(SEED, 1000)
    before = kestrel.obf_token(np.arange(1000))
    with pytest.raises(kestrel.KestrelError) as err:
        kestrel.generate_dict(SEED, 0)
    assert (err.value.function, err.value.status) == ("GenerateObfAndDeObfDict", -1)
    with pytest.raises(kestrel.KestrelError):
        kestrel.generate_dict(bytes(16), 1000)  # the generator refuses a 16-byte seed
    assert (kestrel.obf_token(np.arange(1000)) == before).all()


@pytest.mark.parametrize(
    "tokens,error",
    [([-1, 2], ValueError), ([2**32], ValueError), ([1.0, 2.0], TypeError), (np.array(["a"]), TypeError)],
)
def test_token_ids_outside_uint32_are_refused(tokens, error):
    with pytest.raises(error):
        kestrel.obf_token(tokens)


def test_translated_id_too_wide_for_the_dtype_is_refused():
    kestrel.generate_dict(SEED, 70000)
    ids = np.arange(32768)
    assert (kestrel.obf_token(ids) > np.iinfo(np.int16).max).any()
    with pytest.raises(OverflowError, match="int16"):
        kestrel.obf_token(ids.astype(np.int16))


PERMUTE_DTYPES = ["uint8", "float16", "float32", "V3", "float64"]


@pytest.mark.parametrize("dtype", PERMUTE_DTYPES)
def test_apply_permute_reorders_channels_and_patches(dtype):
    patches = 7
    kestrel.generate_permute(SEED, patches, addIn=b"perm")
    channel = kestrel.seeds_list(SEED, 3, b"perm")
    patch = kestrel.seeds_list(SEED, patches, b"perm")
    dtype = np.dtype(dtype)
    shape = (3, 2, 5, patches)
    raw = np.random.default_rng(1).integers(0, 256, int(np.prod(shape)) * dtype.itemsize, dtype=np.uint8)
    tensor = raw.view(dtype).reshape(shape)
    before = tensor.copy()

    got = kestrel.apply_permute(tensor)
    want = tensor[channel][:, :, :, patch]
    assert got.tobytes() == want.tobytes()
    assert tensor.tobytes() == before.tobytes()  # a new array unless out= says otherwise

    assert kestrel.apply_permute(tensor, out=tensor) is tensor
    assert tensor.tobytes() == want.tobytes()


def test_apply_permute_refusals():
    kestrel.generate_permute(SEED, 4)
    tensor = np.arange(3 * 2 * 2 * 5, dtype=np.float32).reshape(3, 2, 2, 5)
    with pytest.raises(kestrel.KestrelError) as err:
        kestrel.apply_permute(tensor)  # 5 patches, 4 generated
    assert (err.value.function, err.value.status) == ("ApplyPatchAndChannelPermuteEx", -1)
    for bad, error in [
        (np.zeros((3, 4, 4)), ValueError),
        (np.zeros((3, 2, 2, 8))[:, :, :, ::2], ValueError),
        (np.zeros((3, 2, 2, 4), object), TypeError),
        (np.zeros((3, 0, 2, 4)), ValueError),
        ([[[[1, 2, 3, 4]]]], TypeError),
    ]:
        with pytest.raises(error):
            kestrel.apply_permute(bad)
    with pytest.raises(kestrel.KestrelError):
        kestrel.generate_permute(SEED, 0)
