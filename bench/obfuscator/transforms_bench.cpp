// Every operation kind on a 64 MiB tensor of 2-byte elements through
// ApplyWeightObfuscation with its list cached, in both directions (hosts
// restore on every model load: "_restore" runs a de-obfuscating object on
// the obfuscated tensor), next to one memcpy of the same bytes (BM_Memcpy,
// and timed beside each transform for the counter x_memcpy). Single thread:
// the library starts none.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "kestrel/obfuscation.h"

namespace {

constexpr size_t kBytes = size_t{64} << 20;

std::vector<uint8_t> &Source()
{
    static std::vector<uint8_t> src = [] {
        std::vector<uint8_t> v(kBytes);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(i * 131 + 7);
        return v;
    }();
    return src;
}

std::vector<uint8_t> &Destination()
{
    static std::vector<uint8_t> dst(kBytes, 1);
    return dst;
}

void BM_Memcpy(benchmark::State &state)
{
    const std::vector<uint8_t> &src = Source();
    std::vector<uint8_t> &dst = Destination();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

ObfConfig BenchConfig(bool obfuscate)
{
    ObfConfig c{};
    c.rowNum = 4096;
    c.colNum = 8192;
    c.moeColNum = 1024;
    c.segmentLen = 256;  // groups of 256 positions, bit lists of 128
    c.vlColNum = 512;
    c.blockNum = 4;
    c.shuffleRatio = 0.5;
    c.isObfuscate = obfuscate ? 1 : 0;
    return c;
}

struct Destroy {
    void operator()(WeightObfuscator *p) const { DestroyWeightObfuscator(p); }
};

ObfOperation Op(uint32_t kind, std::initializer_list<uint32_t> dims, int32_t axis, int32_t customLen = 0)
{
    ObfOperation op{};
    op.obfType = kind;
    op.axis = axis;
    op.customLen = customLen;
    op.dimNum = static_cast<int32_t>(dims.size());
    int i = 0;
    for (const uint32_t d : dims)
        op.dims[i++] = d;
    op.dataType = 1;
    return op;
}

using Obfuscator = std::unique_ptr<WeightObfuscator, Destroy>;

Obfuscator MakeObfuscator(bool obfuscate)
{
    std::vector<uint8_t> seed(64);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(i + 1);
    const ObfConfig config = BenchConfig(obfuscate);
    return Obfuscator(CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config));
}

size_t ShapeBytes(const ObfOperation &op)
{
    size_t bytes = op.dataType == 1 ? 2 : op.dataType == 3 ? 1 : 4;
    for (int32_t d = 0; d < op.dimNum; ++d)
        bytes *= op.dims[d];
    return bytes;
}

void Transform(benchmark::State &state, ObfOperation op, bool restore)
{
    // The shape's bytes: 64 MiB, or one row for the small cases, where
    // fetching (and, restoring, inverting) the list costs as much as moving it.
    const size_t bytes = ShapeBytes(op);
    const Obfuscator obf = MakeObfuscator(!restore);
    std::vector<uint8_t> obfuscated;
    if (restore) {
        // The restoring object works on what an obfuscating one made.
        const Obfuscator forward = MakeObfuscator(true);
        obfuscated.assign(Source().begin(), Source().begin() + static_cast<ptrdiff_t>(bytes));
        if (ApplyWeightObfuscation(forward.get(), Source().data(), bytes, &op, obfuscated.data()) != 0) {
            state.SkipWithError("operation refused");
            return;
        }
    }
    const std::vector<uint8_t> &src = restore ? obfuscated : Source();
    std::vector<uint8_t> &dst = Destination();
    // The first call builds and caches the list; the loop measures the transform.
    if (ApplyWeightObfuscation(obf.get(), src.data(), bytes, &op, dst.data()) != 0) {
        state.SkipWithError("operation refused");
        return;
    }
    if (restore && std::memcmp(dst.data(), Source().data(), bytes) != 0) {
        state.SkipWithError("restore did not give the original back");
        return;
    }
    // Each iteration also times one memcpy of the same bytes right before
    // the transform, so the ratio (counter x_memcpy) holds while the load
    // of a shared machine drifts.
    using Clock = std::chrono::steady_clock;
    double transformSeconds = 0;
    double memcpySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(ApplyWeightObfuscation(obf.get(), src.data(), bytes, &op, dst.data()));
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double transform = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(transform);
        transformSeconds += transform;
        memcpySeconds += std::chrono::duration<double>(t1 - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["x_memcpy"] = transformSeconds / memcpySeconds;
}

#define KESTREL_BENCH_KIND(label, ...)                                                                                 \
    BENCHMARK_CAPTURE(Transform, label, Op(__VA_ARGS__), false)->UseManualTime()->Unit(benchmark::kMillisecond);       \
    BENCHMARK_CAPTURE(Transform, label##_restore, Op(__VA_ARGS__), true)->UseManualTime()->Unit(benchmark::kMillisecond)

// Rows and longer slices.
KESTREL_BENCH_KIND(k0_rows, ROW_SHUFFLE, {4096, 8192}, 0);
KESTREL_BENCH_KIND(k1_rows, COL_SHUFFLE, {8192, 4096}, 0);
KESTREL_BENCH_KIND(k4_rows, MTP_COL_SHUFFLE, {16384, 2048}, 0);
KESTREL_BENCH_KIND(k5_copy, MUL_MASK, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k8_rows, MTP_COL_SHUFFLE_COEFFICIENT, {16384, 2048}, 0);
KESTREL_BENCH_KIND(k9_rows, SEGMENT_SWITCH, {8192, 4096}, 0);
KESTREL_BENCH_KIND(k10_rows, SEGMENT_COL_SHUFFLE, {8192, 4096}, 0);
KESTREL_BENCH_KIND(k11_rows, SEGMENT_NEG, {8192, 4096}, 0);
// Element-wise along the last axis (inner = 1).
KESTREL_BENCH_KIND(k1_cols, COL_SHUFFLE, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k2_cols, CUSTOM_COL_SHUFFLE, {4096, 8192}, 1, 8192);
KESTREL_BENCH_KIND(k3_cols, COL_SHUFFLE_ADD_IN, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k4_cols, MTP_COL_SHUFFLE, {2048, 16384}, 1);
KESTREL_BENCH_KIND(k7_cols, COL_SHUFFLE_COEFFICIENT, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k8_cols, MTP_COL_SHUFFLE_COEFFICIENT, {2048, 16384}, 1);
KESTREL_BENCH_KIND(k9_cols, SEGMENT_SWITCH, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k10_cols, SEGMENT_COL_SHUFFLE, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k11_cols, SEGMENT_NEG, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k12_cols, MOE_COL_SHUFFLE, {4096, 8192}, 1);
KESTREL_BENCH_KIND(k13_tail, RESHAPE_SHUFFLE, {1, 1, 131072, 16, 16}, 3, 256);
KESTREL_BENCH_KIND(k14_cols, VL_COL_SHUFFLE, {4096, 8192}, 1);
// One row of 8192 elements (16 KiB) with the list of the whole row.
KESTREL_BENCH_KIND(k1_row16k, COL_SHUFFLE, {1, 8192}, 1);
KESTREL_BENCH_KIND(k10_row16k, SEGMENT_COL_SHUFFLE, {1, 8192}, 1);
KESTREL_BENCH_KIND(k8_row16k, MTP_COL_SHUFFLE_COEFFICIENT, {1, 16384}, 1);

}  // namespace
