// Small calls from many threads: 8 KiB tensors (2-byte elements) through
// one WeightObfuscator shared by every thread, beside one object per thread
// (the baseline). items_per_second counts calls over wall-clock time, summed
// over the threads; the shared figure should stay near the separate one.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kestrel/obfuscation.h"

namespace {

struct Destroy {
    void operator()(WeightObfuscator *p) const { DestroyWeightObfuscator(p); }
};
using Obfuscator = std::unique_ptr<WeightObfuscator, Destroy>;

Obfuscator Make(bool obfuscate)
{
    std::vector<uint8_t> seed(64);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(i + 1);
    ObfConfig config{};
    config.colNum = 2048;
    config.rowNum = 4;
    config.blockNum = 4;
    config.segmentLen = 256;
    config.shuffleRatio = 0.5;
    config.isObfuscate = obfuscate ? 1 : 0;
    return Obfuscator(CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config));
}

// Column shuffle of two rows of 2048, groups of 256 along one row of 4096,
// four rows of 1024 reordered, and the copy (the cheapest call: what is left
// is the call's own overhead).
ObfOperation OpOf(uint32_t kind)
{
    ObfOperation op{};
    op.obfType = kind;
    op.axis = kind == ROW_SHUFFLE ? 0 : 1;
    op.dimNum = 2;
    op.dims[0] = kind == COL_SHUFFLE ? 2 : kind == ROW_SHUFFLE ? 4 : 1;
    op.dims[1] = kind == COL_SHUFFLE ? 2048 : kind == ROW_SHUFFLE ? 1024 : 4096;
    op.dataType = 1;
    return op;
}

WeightObfuscator *Shared(bool obfuscate)
{
    static const Obfuscator forward = Make(true);
    static const Obfuscator backward = Make(false);
    return obfuscate ? forward.get() : backward.get();
}

void Calls(benchmark::State &state, uint32_t kind, bool shared, bool obfuscate)
{
    const ObfOperation op = OpOf(kind);
    Obfuscator own = shared ? nullptr : Make(obfuscate);
    WeightObfuscator *const obf = shared ? Shared(obfuscate) : own.get();
    std::vector<uint8_t> src(8192, 7);
    std::vector<uint8_t> dst(8192);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 31);
    if (ApplyWeightObfuscation(obf, src.data(), 8192, &op, dst.data()) != 0) {
        state.SkipWithError("operation refused");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ApplyWeightObfuscation(obf, src.data(), 8192, &op, dst.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

#define KESTREL_BENCH_CALLS(label, kind, obfuscate)                                                                    \
    BENCHMARK_CAPTURE(Calls, label##_shared, kind, true, obfuscate)->Threads(1)->Threads(16)->UseRealTime();           \
    BENCHMARK_CAPTURE(Calls, label##_separate, kind, false, obfuscate)->Threads(1)->Threads(16)->UseRealTime()

KESTREL_BENCH_CALLS(k1_cols, COL_SHUFFLE, true);
KESTREL_BENCH_CALLS(k1_cols_restore, COL_SHUFFLE, false);
KESTREL_BENCH_CALLS(k10_cols, SEGMENT_COL_SHUFFLE, true);
KESTREL_BENCH_CALLS(k0_rows_restore, ROW_SHUFFLE, false);
KESTREL_BENCH_CALLS(k5_copy, MUL_MASK, true);

}  // namespace
