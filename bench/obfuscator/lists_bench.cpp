// The cost of a cache miss: building one list of n = 1,048,576 per family
// (permutation, block-wise, bit list) from a 64-byte seed, next to the raw
// seeded stream of the same 4*n bytes (BM_SeededStream).
#include <benchmark/benchmark.h>

#include <vector>

#include "kestrel/obfuscation.h"

namespace {

// 1,048,576 positions; at 4 bytes each, both benchmarks below account for 4,194,304 bytes per
// iteration, so their rates compare directly.
constexpr uint32_t kN = 1u << 20;

// Bytes 1, 2, ... 64: a fixed seed, so repeated runs do the same work and their timings can be
// compared.
std::vector<uint8_t> Seed()
{
    std::vector<uint8_t> seed(64);
    for (size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<uint8_t>(i + 1);
    return seed;
}

void BM_SeededStream(benchmark::State &state)
{
    std::vector<uint8_t> seed = Seed();
    std::vector<uint8_t> out(size_t{4} * kN);
    const ByteBuf s{seed.data(), static_cast<uint32_t>(seed.size())};
    const ByteBuf none{nullptr, 0};
    for (auto _ : state) {
        // The descriptor is made anew on each pass, so every call is given the full output length
        // whatever the previous call did with its own.
        ByteBuf o{out.data(), static_cast<uint32_t>(out.size())};
        benchmark::DoNotOptimize(GenerateRandomSeeds(&s, &none, &o));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SeededStream)->Unit(benchmark::kMillisecond);

enum class Family { kPermutation, kBlockwise, kBits };

void BM_BuildList(benchmark::State &state, Family family)
{
    const std::vector<uint8_t> seed = Seed();
    ObfConfig config{};
    config.blockNum = 4;
    config.shuffleRatio = 0.5;
    config.isObfuscate = 1;
    WeightObfuscator obf(seed.data(), static_cast<uint32_t>(seed.size()), config);
    const ObfOperation op{};
    std::vector<uint32_t> list;
    for (auto _ : state) {
        // The family is fixed for a run, so this branch goes the same way each time and costs next
        // to nothing beside a build of a million positions.
        switch (family) {
        case Family::kPermutation:
            benchmark::DoNotOptimize(obf.BuildSegmentColShuffle(op, kN, list));
            break;
        case Family::kBlockwise:
            benchmark::DoNotOptimize(obf.BuildColShuffle(op, false, kN, list));
            break;
        case Family::kBits:
            benchmark::DoNotOptimize(obf.BuildSegmentSpecial(op, kN, list));
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size_t{4} * kN));
}
BENCHMARK_CAPTURE(BM_BuildList, permutation, Family::kPermutation)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildList, blockwise, Family::kBlockwise)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildList, bits, Family::kBits)->Unit(benchmark::kMillisecond);

}  // namespace
