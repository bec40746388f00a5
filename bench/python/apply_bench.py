#!/usr/bin/python3
"""Cost of Obfuscator.apply beside the library call it wraps and numpy.take.

For float16 tensors of 8 KiB, 4 MiB and a "large" size (at least 64 MiB
and twice the last-level cache, from sysfs, so that it measures memory and
not the cache), it times per call:
  raw      ApplyWeightObfuscation through ctypes with a record built once:
           the baseline, measured in the same run
  apply    Obfuscator.apply(..., out=buffer): the binding's checks, its
           cached record and the same call, no copy
  apply+   Obfuscator.apply without out: a new result array every call
  take     numpy.take(tensor, permutation, axis=0, out=buffer), the
           pure-numpy row shuffle (the same bytes as kind 0 here)
  copy     numpy.copyto of the same bytes: the memory's own speed
for kind 0 (row shuffle) and kind 11 (segment negation) on every size.
The variants run in turns within each round, so a drifting machine load
hits them alike; the figure of each is its median over the rounds, and the
best round is shown beside it (on a loaded machine the best rounds are the
ones the load missed). Targets:
apply at most 2 us above raw at 8 KiB, within 1.1 x raw from 4 MiB up.

Usage: KESTREL_LIBRARY=build/default/libobfuscate.so PYTHONPATH=python \
       /usr/bin/python3 bench/python/apply_bench.py [rounds]
"""

import ctypes
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import kestrel
from kestrel import ObfConfig, Obfuscator, ObfType
from kestrel import _lib
from kestrel._records import ObfOperationRecord

SEGMENT = 16  # segmentLen for kind 11: every width below is a multiple of 2*16


def last_level_cache() -> int:
    text = Path("/sys/devices/system/cpu/cpu0/cache/index3/size")
    try:
        value = text.read_text().strip()
    except OSError:
        return 32 << 20
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(value[-1:], 1)
    return int(value.rstrip("KMG")) * scale


def shapes():
    large = max(64 << 20, 2 * last_level_cache())
    cols = 8192
    return [("8 KiB", (64, 64)), ("4 MiB", (1024, 2048)), (f"{large >> 20} MiB", (large // (2 * cols), cols))]


def timed(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def bench(name, kind, obf, tensor, take=None, rounds=15):
    lib = _lib.load()
    out = np.empty_like(tensor)
    op = ObfOperationRecord(obfType=int(kind), axis=0 if kind == ObfType.ROW_SHUFFLE else 1, dimNum=2, dataType=1)
    op.dims[:2] = tensor.shape
    axis = op.axis
    src, dst, nbytes, handle = tensor.ctypes.data, out.ctypes.data, tensor.nbytes, obf._handle
    ref = ctypes.byref(op)
    call = lib.ApplyWeightObfuscation

    def raw():
        call(handle, src, nbytes, ref, dst)

    variants = {
        "raw": raw,
        "apply": lambda: obf.apply(tensor, kind, axis, out=out),
        "apply+": lambda: obf.apply(tensor, kind, axis),
    }
    if take is not None:
        spare = np.empty_like(tensor)
        variants["take"] = lambda: np.take(tensor, take, axis=0, out=spare)
        variants["copy"] = lambda: np.copyto(spare, tensor)
    assert call(handle, src, nbytes, ref, dst) == 0
    # Lists built and cached, pages touched; then enough calls per sample
    # that the clock's resolution does not matter (about 2 ms).
    once = timed(raw, 3)
    calls = max(3, int(2e-3 / max(once, 1e-7)))
    for fn in variants.values():
        timed(fn, calls)
    samples = {k: [] for k in variants}
    for _ in range(rounds):
        for k, fn in variants.items():
            samples[k].append(timed(fn, calls))
    median = {k: statistics.median(v) for k, v in samples.items()}
    best = {k: min(v) for k, v in samples.items()}
    raw_t, raw_b = median["raw"], best["raw"]
    print(f"{name}: {tensor.shape} {tensor.dtype}, median (and best) of {rounds} rounds of {calls} calls")
    for k, t in median.items():
        print(f"  {k:7s} {t * 1e6:10.2f} us  {(t - raw_t) * 1e6:+8.2f} us  {t / raw_t:5.2f} x raw"
              f"  {tensor.nbytes / t / 1e9:6.2f} GB/s   (best {best[k] * 1e6:.2f} us, {(best[k] - raw_b) * 1e6:+.2f})")
    median["best"] = best
    return median


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    seed = bytes((i * 37 + 11) & 0xFF for i in range(48))
    print(f"library {kestrel.library_path()}; last-level cache {last_level_cache() >> 20} MiB")
    summary = []
    for label, shape in shapes():
        rows, cols = shape
        config = ObfConfig(rowNum=rows, colNum=cols, segmentLen=SEGMENT, blockNum=16 if rows % 16 == 0 else 1)
        tensor = np.random.default_rng(7).standard_normal(shape).astype(np.float16)
        with Obfuscator(seed, config) as obf:
            # Kind 0's list is the seeded permutation (empty white set):
            # numpy.take with it gives the same bytes, a fair baseline.
            perm = kestrel.seeds_list(seed, rows).astype(np.intp)
            assert (obf.apply(tensor, ObfType.ROW_SHUFFLE, 0) == np.take(tensor, perm, axis=0)).all()
            for kind in (ObfType.ROW_SHUFFLE, ObfType.SEGMENT_NEG):
                m = bench(f"{label} {kind.name}", kind, obf, tensor, take=perm, rounds=rounds)
                summary.append((label, kind.name, m))
        del tensor
    print("summary: apply above raw (target at most 2 us at 8 KiB, at most 1.1 x raw from 4 MiB)")
    for label, kind, m in summary:
        b = m["best"]
        print(f"  {label:8s} {kind:12s} apply {(m['apply'] - m['raw']) * 1e6:+7.2f} us = {m['apply'] / m['raw']:.3f} x raw"
              f" (best {(b['apply'] - b['raw']) * 1e6:+.2f} us)"
              f"   apply+ {m['apply+'] / m['raw']:.3f} x   take {m['take'] * 1e6:9.2f} us = {m['take'] / m['raw']:.3f} x raw")


if __name__ == "__main__":
    main()
