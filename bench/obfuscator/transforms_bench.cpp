// Operation kinds through ApplyWeightObfuscation with their lists cached,
// each timed beside its baseline: the faster of memcpy and the library's own
// streaming copy of the same bytes (counter x_copy = transform / baseline;
// x_memcpy and x_stream give both). Every timed call, transform or copy,
// starts from the same cache state: the destination flushed from the caches,
// then the source read once.
//
// Sizes come from the machine's last-level cache (sysfs): "cache" is an
// eighth of it, below the library's streaming threshold on any machine with
// a last-level cache under 64 MiB; "dram" is four times it. The dram cases
// need source, destination and a restored copy of 4x the cache each, so they
// run only with KESTREL_BENCH_DRAM=1.
//
// Column kinds run on [rows, 4096] tensors of 2-byte elements along the last
// axis, the same bytes again with 1- and 4-byte elements; "_restore" runs a
// de-obfuscating object on what an obfuscating one made.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/obfuscation.h"
#include "obfuscator/kernels.h"

namespace {

uint64_t LastLevelCacheBytes()
{
    std::ifstream f("/sys/devices/system/cpu/cpu0/cache/index3/size");
    std::string text;
    if (!(f >> text) || text.empty())
        return uint64_t{32} << 20;
    uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
    switch (text.back()) {
    case 'K':
        value <<= 10;
        break;
    case 'M':
        value <<= 20;
        break;
    default:
        break;
    }
    return value != 0 ? value : uint64_t{32} << 20;
}

struct Destroy {
    void operator()(WeightObfuscator *p) const { DestroyWeightObfuscator(p); }
};
using Obfuscator = std::unique_ptr<WeightObfuscator, Destroy>;

struct Case {
    const char *name;
    uint32_t kind;
    int32_t axis;
    int32_t customLen;
    uint32_t colNum;
};

constexpr uint32_t kCols = 4096;

// Columns of the [rows, 4096] shape, except kind 13, whose shape ends in the
// merged 16 x 16 tail.
const Case kColumnCases[] = {
    {"k1_cols", COL_SHUFFLE, 1, 0, kCols},
    {"k2_cols", CUSTOM_COL_SHUFFLE, 1, kCols, kCols},
    {"k3_cols", COL_SHUFFLE_ADD_IN, 1, 0, kCols},
    {"k4_cols", MTP_COL_SHUFFLE, 1, 0, kCols / 2},
    {"k7_cols", COL_SHUFFLE_COEFFICIENT, 1, 0, kCols},
    {"k8_cols", MTP_COL_SHUFFLE_COEFFICIENT, 1, kCols / 2, kCols},
    {"k9_cols", SEGMENT_SWITCH, 1, 0, kCols},
    {"k12_cols", MOE_COL_SHUFFLE, 1, 0, kCols},
    {"k13_tail", RESHAPE_SHUFFLE, 3, 256, kCols},
    {"k14_cols", VL_COL_SHUFFLE, 1, 0, kCols},
};

// Rows (whole 8 KiB slices), the copy and the sign flip.
const Case kRowCases[] = {
    {"k0_rows", ROW_SHUFFLE, 0, 0, kCols},          {"k4_rows", MTP_COL_SHUFFLE, 0, 0, 0},  // colNum: half the rows
    {"k10_rows", SEGMENT_COL_SHUFFLE, 0, 0, kCols}, {"k5_copy", MUL_MASK, 1, 0, kCols},
    {"k11_sign", SEGMENT_NEG, 1, 0, kCols},
};

uint32_t ElementBytes(uint32_t dataType)
{
    return dataType == 1 ? 2 : dataType == 3 ? 1 : 4;
}

ObfOperation OpFor(const Case &c, uint64_t rows, uint32_t dataType)
{
    ObfOperation op{};
    op.obfType = c.kind;
    op.axis = c.axis;
    op.customLen = c.customLen;
    op.dataType = dataType;
    if (c.kind == RESHAPE_SHUFFLE) {
        op.dimNum = 5;
        const uint32_t d[] = {static_cast<uint32_t>(rows * 16), 1, 1, 16, 16};
        std::memcpy(op.dims, d, sizeof d);
    } else {
        op.dimNum = 2;
        op.dims[0] = static_cast<uint32_t>(rows);
        op.dims[1] = kCols;
    }
    return op;
}

ObfConfig ConfigFor(const Case &c, uint64_t rows, bool obfuscate)
{
    ObfConfig config{};
    config.rowNum = static_cast<uint32_t>(rows);
    config.colNum = c.colNum != 0 ? c.colNum : static_cast<uint32_t>(rows / 2);
    config.moeColNum = 1024;
    config.segmentLen = 256;  // groups of 256 positions, bit lists of 128
    config.vlColNum = 512;
    config.blockNum = 4;
    config.shuffleRatio = 0.5;
    config.isObfuscate = obfuscate ? 1 : 0;
    return config;
}

Obfuscator Make(const ObfConfig &config)
{
    std::vector<uint8_t> seed(64);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(i + 1);
    return Obfuscator(CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config));
}

// Page-aligned buffers, as large tensors are.
struct Buffer {
    explicit Buffer(size_t n)
        : bytes(n), data(static_cast<uint8_t *>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096)))
    {
        std::memset(data, 1, n);
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    size_t bytes;
    uint8_t *data;
};

void Evict(const Buffer &b)
{
    for (size_t i = 0; i < b.bytes; i += 64)
        _mm_clflush(b.data + i);
    _mm_mfence();
}

void ReadOnce(const Buffer &b)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < b.bytes; i += 64)
        sum += b.data[i];
    benchmark::DoNotOptimize(sum);
}

void Transform(benchmark::State &state, Case c, uint64_t bytes, uint32_t dataType, bool restore)
{
    const uint64_t rows = bytes / (uint64_t{kCols} * ElementBytes(dataType));
    const ObfOperation op = OpFor(c, rows, dataType);
    const Obfuscator forward = Make(ConfigFor(c, rows, true));
    const Obfuscator obf = restore ? Make(ConfigFor(c, rows, false)) : nullptr;
    Buffer original(bytes);
    for (size_t i = 0; i < bytes; ++i)
        original.data[i] = static_cast<uint8_t>(i * 131 + 7);
    Buffer dst(bytes);
    std::unique_ptr<Buffer> obfuscated;
    const auto len = static_cast<uint32_t>(bytes);
    if (restore) {
        obfuscated = std::make_unique<Buffer>(bytes);
        if (ApplyWeightObfuscation(forward.get(), original.data, len, &op, obfuscated->data) != 0) {
            state.SkipWithError("operation refused");
            return;
        }
    }
    WeightObfuscator *const self = restore ? obf.get() : forward.get();
    const Buffer &src = restore ? *obfuscated : original;
    // The first call builds and caches the list; the loop measures the transform.
    if (ApplyWeightObfuscation(self, src.data, len, &op, dst.data) != 0) {
        state.SkipWithError("operation refused");
        return;
    }
    if (restore && std::memcmp(dst.data, original.data, bytes) != 0) {
        state.SkipWithError("restore did not give the original back");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto timed = [&](auto &&body) {
        Evict(dst);
        ReadOnce(src);
        const auto t0 = Clock::now();
        body();
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double transformSeconds = 0;
    double memcpySeconds = 0;
    double streamSeconds = 0;
    for (auto _ : state) {
        const double t =
            timed([&] { benchmark::DoNotOptimize(ApplyWeightObfuscation(self, src.data, len, &op, dst.data)); });
        memcpySeconds += timed([&] { std::memcpy(dst.data, src.data, bytes); });
        streamSeconds += timed([&] { kestrel::obf::StreamingCopy(dst.data, src.data, bytes); });
        state.SetIterationTime(t);
        transformSeconds += t;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["x_copy"] = transformSeconds / std::min(memcpySeconds, streamSeconds);
    state.counters["x_memcpy"] = transformSeconds / memcpySeconds;
    state.counters["x_stream"] = transformSeconds / streamSeconds;
}

void Register(const Case &c, const char *size, uint64_t bytes, uint32_t dataType, bool restore)
{
    const std::string name =
        std::string(c.name) + "/" + size + "/e" + std::to_string(ElementBytes(dataType)) + (restore ? "_restore" : "");
    benchmark::RegisterBenchmark(name.c_str(), Transform, c, bytes, dataType, restore)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2);
}

const bool kRegistered = [] {
    const uint64_t llc = LastLevelCacheBytes();
    struct Size {
        const char *name;
        uint64_t bytes;
    };
    std::vector<Size> sizes{{"cache", llc / 8}};
    if (const char *dram = std::getenv("KESTREL_BENCH_DRAM"); dram != nullptr && std::strcmp(dram, "1") == 0)
        sizes.push_back({"dram", 4 * llc});
    for (const Size &s : sizes) {
        for (const Case &c : kColumnCases) {
            Register(c, s.name, s.bytes, 1, false);
            Register(c, s.name, s.bytes, 1, true);
            Register(c, s.name, s.bytes, 0, false);
            Register(c, s.name, s.bytes, 3, false);
        }
        for (const Case &c : kRowCases) {
            Register(c, s.name, s.bytes, 1, false);
            Register(c, s.name, s.bytes, 1, true);
        }
    }
    return true;
}();

}  // namespace
