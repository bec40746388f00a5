#!/usr/bin/env python3
"""What a user would write instead of kestrel-obf: the same gathers in plain
PyTorch with all threads, input and output memory-mapped, no fsync.

Run by hand (needs Debian python3-torch and python3-numpy):
    bench/kestrel_obf/torch_gather.py MODEL.safetensors OUT.safetensors

MODEL is a safetensors file of 2-D F16 tensors, such as the one the
kestrel_obf_bench program generates (KOBF_BENCH_DIR keeps it while it runs),
or one made with --make MODEL. Tensors of even index move rows, the others
columns, each by a random permutation of its axis, as the row and column
kinds do. Prints the time beside cp --reflink=never + fsync of the same file.
"""
import json
import os
import struct
import subprocess
import sys
import time
import warnings

import numpy as np
import torch


def make_model(path):
    """8 x [4096, 4096] and 9 x [11008, 4096] F16, as the benchmark's model."""
    header = {"__metadata__": {"format": "pt"}}
    at = 0
    shapes = [[4096 if i % 2 == 0 and i < 16 else 11008, 4096] for i in range(17)]
    for i, shape in enumerate(shapes):
        n = shape[0] * shape[1] * 2
        header["layers.%d.weight" % i] = {"dtype": "F16", "shape": shape, "data_offsets": [at, at + n]}
        at += n
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-(8 + len(text)) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        rng = np.random.default_rng(1)
        for shape in shapes:
            f.write(rng.standard_normal(shape, dtype=np.float32).astype(np.float16).tobytes())


# The input is mapped read-only and only ever read.
warnings.filterwarnings("ignore", message="The given NumPy array is not writable")


def gather(src_path, dst_path):
    with open(src_path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header_bytes = f.read(n)
    header = json.loads(header_bytes)
    start = 8 + n
    size = os.path.getsize(src_path)
    src = np.memmap(src_path, dtype=np.uint8, mode="r")
    dst = np.memmap(dst_path, dtype=np.uint8, mode="w+", shape=(size,))
    dst[:start] = src[:start]
    names = [k for k in header if k != "__metadata__"]
    for i, name in enumerate(names):
        t = header[name]
        b, e = t["data_offsets"]
        shape = t["shape"]
        x = torch.from_numpy(np.asarray(src[start + b:start + e]).view(np.float16).reshape(shape))
        y = torch.from_numpy(dst[start + b:start + e].view(np.float16).reshape(shape))
        axis = 0 if i % 2 == 0 else 1
        perm = torch.randperm(shape[axis])
        torch.index_select(x, axis, perm, out=y)
    dst.flush()  # msync to the page cache's file, not fsync
    del dst


def cp_fsync(src, dst):
    t0 = time.perf_counter()
    subprocess.run(["cp", "--reflink=never", src, dst], check=True)
    fd = os.open(dst, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    t = time.perf_counter() - t0
    os.unlink(dst)
    return t


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--make":
        make_model(sys.argv[2])
        return
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    src, dst = sys.argv[1], sys.argv[2]
    torch.set_num_threads(os.cpu_count())
    cp = cp_fsync(src, dst)  # also brings the input into the page cache
    runs = []
    for _ in range(3):
        cp = min(cp, cp_fsync(src, dst))
        t0 = time.perf_counter()
        gather(src, dst)
        runs.append(time.perf_counter() - t0)
        os.unlink(dst)
    size = os.path.getsize(src)
    best = min(runs)
    print("torch %s, %d threads: %.0f ms (%.2f GiB/s); cp --reflink=never + fsync: %.0f ms; ratio %.2f"
          % (torch.__version__, torch.get_num_threads(), best * 1e3, size / best / 2**30, cp * 1e3, best / cp))


if __name__ == "__main__":
    main()
