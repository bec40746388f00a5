"""kestrel: numpy binding of libobfuscate.so.

Seeded, reversible protection of model assets, on numpy arrays:

* Seeded streams: ``generate_random_seeds`` (the reproducible byte stream
  of a seed), ``seeds_list`` (its permutation of 0..n-1),
  ``low_precision_floats`` (coefficients from 32-bit words) and
  ``random_bytes`` (non-reproducible bytes).
* Weight obfuscation: ``Obfuscator(seed, config, obfuscate=True)`` with
  ``apply(array, kind, axis, ...)`` on C-contiguous arrays of 1-, 2- or
  4-byte elements; an Obfuscator with the same seed and ``ObfConfig`` and
  ``obfuscate=False`` restores them byte for byte.
* Token dictionaries: ``generate_dict``, then ``obf_token`` and
  ``deobf_token`` on ints or integer arrays of token ids.
* Patch and channel permutations: ``generate_permute``, then
  ``apply_permute`` on 4-D arrays.
* Seeds kept by the agent: ``query_seed(agent_json)`` and
  ``register_seed(agent_json, seed)`` (ObfQuerySeed, ObfRegSeed), configured
  by the same agent.json as ``kestrel-obf --agent``.
* Protected models: ``ProtectedModel(path, seed=... | seed_file=... |
  agent=...)`` opens what ``kestrel-obf obfuscate`` wrote (a file or a model
  directory) and restores its tensors in memory, as a mapping of names to
  numpy arrays (or torch tensors); no plain byte goes to any file.

Example::

    import numpy as np, kestrel
    seed = kestrel.random_bytes(48)
    config = kestrel.ObfConfig(rowNum=4096)
    w = np.ones((4096, 8192), dtype=np.float16)
    with kestrel.Obfuscator(seed, config) as obf:
        hidden = obf.apply(w, kestrel.ObfType.ROW_SHUFFLE, axis=0)
    with kestrel.Obfuscator(seed, config, obfuscate=False) as restore:
        assert (restore.apply(hidden, kestrel.ObfType.ROW_SHUFFLE, axis=0) == w).all()

Failures: a status other than 0 raises ``KestrelError`` (``.function``,
``.status``); an array the library cannot take raises TypeError or
ValueError before any call. Names of records and their fields (``ObfConfig``,
``colNum``, ``startIdx``, ...) are those of the C interface.

The library is loaded on first use from, in order: the file named by the
environment variable ``KESTREL_LIBRARY`` (then nothing else is tried); a
``libobfuscate.so.0`` next to this package or in the ``lib`` directory of
the prefix it is installed under; the dynamic loader's search path.
``LibraryNotFoundError`` lists what was tried. ``library_path()`` tells
which file is in use.
"""

from ._lib import LIBRARY_ENV, KestrelError, LibraryNotFoundError, library_path
from ._secrets import SecretBuffer, SecretFileError, read_seed_file
from .agent import AgentConfig, AgentConfigError, query_seed, register_seed
from .model import ModelFormatError, ProtectedModel, TensorInfo, WrongSeedError, numpy_dtype, open_model
from .dicts import apply_permute, deobf_token, generate_dict, generate_permute, obf_token
from .obfuscator import ObfConfig, Obfuscator, ObfType
from .streams import generate_random_seeds, low_precision_floats, random_bytes, seeds_list

__version__ = "0.1.0"

__all__ = [
    "LIBRARY_ENV",
    "KestrelError",
    "LibraryNotFoundError",
    "library_path",
    "generate_random_seeds",
    "seeds_list",
    "low_precision_floats",
    "random_bytes",
    "ObfType",
    "ObfConfig",
    "Obfuscator",
    "generate_dict",
    "obf_token",
    "deobf_token",
    "generate_permute",
    "apply_permute",
    "SecretBuffer",
    "SecretFileError",
    "read_seed_file",
    "AgentConfig",
    "AgentConfigError",
    "query_seed",
    "register_seed",
    "ProtectedModel",
    "open_model",
    "TensorInfo",
    "ModelFormatError",
    "WrongSeedError",
    "numpy_dtype",
]
