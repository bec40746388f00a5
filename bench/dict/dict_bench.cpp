// Dictionary generation and lookups, and the tensor apply, each beside its
// baseline: the seeded permutation of the same size, and one memcpy of the
// same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrel/dict.h"
#include "random/stream.h"

namespace {

constexpr uint32_t kVocab = 152064;

std::vector<uint8_t> Seed()
{
    std::vector<uint8_t> s(48);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return s;
}

// Reserved identifiers spread over the vocabulary, as special tokens of a
// real tokenizer would be (many at the top end).
std::vector<uint32_t> Reserved(size_t n)
{
    std::vector<uint32_t> r;
    for (size_t i = 0; i < n / 2; ++i) {
        r.push_back(static_cast<uint32_t>(i * 71 % kVocab));
    }
    for (size_t i = r.size(); i < n; ++i) {
        r.push_back(static_cast<uint32_t>(kVocab - 1 - (i - n / 2)));
    }
    return r;
}

void BM_SeededPermutation(benchmark::State &state)
{
    const std::vector<uint8_t> seed = Seed();
    std::vector<uint32_t> list(kVocab);
    for (auto _ : state) {
        if (kestrel::random::SeededPermutation(seed, {}, list) != 0) {
            state.SkipWithError("permutation failed");
        }
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_SeededPermutation)->Unit(benchmark::kMillisecond);

void BM_GenerateDict(benchmark::State &state)
{
    std::vector<uint8_t> seedBytes = Seed();
    const ByteBuf seed{seedBytes.data(), static_cast<uint32_t>(seedBytes.size())};
    const ByteBuf addIn{nullptr, 0};
    const std::vector<uint32_t> reserved = Reserved(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (GenerateObfAndDeObfDict(&seed, &addIn, reserved.data(), reserved.size(), kVocab) != 0) {
            state.SkipWithError("generation failed");
        }
    }
}
BENCHMARK(BM_GenerateDict)->ArgName("reserved")->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_DictLookup(benchmark::State &state)
{
    std::vector<uint8_t> seedBytes = Seed();
    const ByteBuf seed{seedBytes.data(), static_cast<uint32_t>(seedBytes.size())};
    const ByteBuf addIn{nullptr, 0};
    if (GenerateObfAndDeObfDict(&seed, &addIn, nullptr, 0, kVocab) != 0) {
        state.SkipWithError("generation failed");
        return;
    }
    uint32_t key = 1;
    for (auto _ : state) {
        key = GetObfDictValueByKey(key) ^ 1;  // dependent chain: latency, not throughput of a batch
        key = GetDeObfDictValueByKey(key) + 7;
        key = key < kVocab ? key : key - kVocab;
    }
    benchmark::DoNotOptimize(key);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_DictLookup);

constexpr PermuteShape kShape{3, 64, 64, 1024, 2};
constexpr size_t kTensorBytes = size_t{3} * 64 * 64 * 1024 * 2;

// The apply reads and writes the tensor once, so its baseline is one memcpy
// of the tensor, timed right before each apply for the counter x_memcpy
// (robust to the drifting load of a shared machine) and on its own in
// BM_Memcpy.
void BM_ApplyEx(benchmark::State &state)
{
    std::vector<uint8_t> seedBytes = Seed();
    const ByteBuf seed{seedBytes.data(), static_cast<uint32_t>(seedBytes.size())};
    const ByteBuf addIn{nullptr, 0};
    if (GeneratePatchAndChannelPermute(&seed, &addIn, kShape.patchNum) != 0) {
        state.SkipWithError("generation failed");
        return;
    }
    std::vector<uint8_t> t(kTensorBytes, 0x33);
    std::vector<uint8_t> copy(kTensorBytes, 0x44);
    using Clock = std::chrono::steady_clock;
    double applySeconds = 0;
    double memcpySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(copy.data(), t.data(), kTensorBytes);
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        if (ApplyPatchAndChannelPermuteEx(t.data(), &kShape) != 0) {
            state.SkipWithError("apply failed");
        }
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double apply = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(apply);
        applySeconds += apply;
        memcpySeconds += std::chrono::duration<double>(t1 - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTensorBytes));
    state.counters["x_memcpy"] = applySeconds / memcpySeconds;
}
BENCHMARK(BM_ApplyEx)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> t(kTensorBytes, 0x33);
    std::vector<uint8_t> copy(kTensorBytes, 0x44);
    for (auto _ : state) {
        std::memcpy(copy.data(), t.data(), kTensorBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTensorBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
