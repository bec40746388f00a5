#!/usr/bin/python3
"""Cost of Obfuscator.apply beside the library call it wraps and numpy.take.

On a [4096, 8192] float16 tensor (64 MiB) it times, per call:
  raw      ApplyWeightObfuscation through ctypes with a record built once
  apply    Obfuscator.apply(..., out=buffer): the binding's checks, the
           record and the same call, no copy
  apply+   Obfuscator.apply without out: a new result array every call
  take     numpy.take(tensor, permutation, axis=0, out=buffer), the
           pure-numpy row shuffle (same bytes as kind 0 on this tensor)
  copy     numpy.copyto of the same bytes: the memory's own speed
The variants run in turns within each round, so a drifting machine load
hits them alike; the figure of each is its median over the rounds, and the
ratios are taken against raw.

Usage: KESTREL_LIBRARY=build/default/libobfuscate.so PYTHONPATH=python \
       /usr/bin/python3 bench/python/apply_bench.py [rounds]
"""

import ctypes
import statistics
import sys
import time

import numpy as np

import kestrel
from kestrel import ObfConfig, Obfuscator, ObfType
from kestrel import _lib
from kestrel._records import ObfOperationRecord

ROWS, COLS = 4096, 8192


def timed(fn, calls=3):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def bench(name, kind, axis, obf, tensor, out, take=None):
    lib = _lib.load()
    op = ObfOperationRecord(obfType=int(kind), axis=axis, dimNum=2, dataType=1)
    op.dims[:2] = tensor.shape
    src, dst, nbytes, handle = tensor.ctypes.data, out.ctypes.data, tensor.nbytes, obf._handle

    def raw():
        assert lib.ApplyWeightObfuscation(handle, src, nbytes, ctypes.byref(op), dst) == 0

    variants = {
        "raw": raw,
        "apply": lambda: obf.apply(tensor, kind, axis, out=out),
        "apply+": lambda: obf.apply(tensor, kind, axis),
    }
    if take is not None:
        spare = np.empty_like(tensor)
        variants["take"] = lambda: np.take(tensor, take, axis=axis, out=spare)
        variants["copy"] = lambda: np.copyto(spare, tensor)
    for fn in variants.values():  # lists built and cached, pages touched
        fn()
    samples = {k: [] for k in variants}
    for _ in range(ROUNDS):
        for k, fn in variants.items():
            samples[k].append(timed(fn))
    median = {k: statistics.median(v) for k, v in samples.items()}
    print(f"{name}: {tensor.shape} {tensor.dtype}, {tensor.nbytes >> 20} MiB, median of {ROUNDS} rounds")
    for k, t in median.items():
        print(f"  {k:7s} {t * 1e3:8.2f} ms   {t / median['raw']:5.2f} x raw   {tensor.nbytes / t / 1e9:6.2f} GB/s")
    return median


def main():
    seed = bytes((i * 37 + 11) & 0xFF for i in range(48))
    config = ObfConfig(rowNum=ROWS, colNum=COLS, blockNum=16)
    tensor = np.random.default_rng(7).standard_normal((ROWS, COLS)).astype(np.float16)
    out = np.empty_like(tensor)
    with Obfuscator(seed, config) as obf:
        # Kind 0's list is the seeded permutation (empty white set): numpy.take
        # with it gives the same bytes, which makes it a fair baseline.
        perm = kestrel.seeds_list(seed, ROWS).astype(np.intp)
        assert (obf.apply(tensor, ObfType.ROW_SHUFFLE, 0) == np.take(tensor, perm, axis=0)).all()
        rows = bench("ROW_SHUFFLE axis 0", ObfType.ROW_SHUFFLE, 0, obf, tensor, out, take=perm)
        cols = bench("COL_SHUFFLE axis 1", ObfType.COL_SHUFFLE, 1, obf, tensor, out)
    print(f"apply/raw: row shuffle {rows['apply'] / rows['raw']:.3f}, column shuffle {cols['apply'] / cols['raw']:.3f}"
          f" (target at most 1.1); apply/take {rows['apply'] / rows['take']:.3f}")


ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 15

if __name__ == "__main__":
    main()
