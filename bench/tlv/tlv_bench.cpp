// Serialising and parsing TLV messages, each beside a plain copy of the
// same bytes. The large cases are what the ratio target is about. A parsed
// list is released with FreeList, which wipes every value: the large parse
// is timed without it, the release alone, and both together beside a
// baseline that does the same physical work (allocate, copy, wipe, free).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/secret.h"
#include "kestrel/log.h"
#include "kestrel/tlv.h"

namespace {

constexpr size_t kLargeValue = 1024 * 1024;

// A list shaped like a typical agent message: five fields, about 200 bytes
// on the wire.
TlvNode *TypicalList()
{
    TlvNode *list = InitTlvBaseList();
    const std::vector<uint8_t> dieId(20, 0x11);
    const std::vector<uint8_t> mkName(32, 'm');
    const std::vector<uint8_t> tlsBuf(55, 0x22);
    (void)SetData2Tlv(dieId.data(), static_cast<uint32_t>(dieId.size()), "dieId", list);
    (void)SetData2Tlv(mkName.data(), static_cast<uint32_t>(mkName.size()), "mkName", list);
    (void)SetInt2Tlv(3, "keyType", list);
    (void)SetInt2Tlv(7, "domainId", list);
    (void)SetData2Tlv(tlsBuf.data(), static_cast<uint32_t>(tlsBuf.size()), "tlsBuf", list);
    return list;
}

TlvNode *LargeList()
{
    TlvNode *list = InitTlvBaseList();
    const std::vector<uint8_t> value(kLargeValue, 0x5A);
    (void)SetData2Tlv(value.data(), static_cast<uint32_t>(value.size()), "tlsBuf", list);
    return list;
}

std::vector<uint8_t> Serialised(TlvNode *list)
{
    uint8_t *buf = nullptr;
    uint32_t size = 0;
    if (TlvSerialization(&buf, 1, &size, list) != 0) {
        std::abort();
    }
    std::vector<uint8_t> out(buf, buf + size);
    std::free(buf);
    return out;
}

void Serialise(benchmark::State &state, TlvNode *list)
{
    uint32_t size = 0;
    for (auto _ : state) {
        uint8_t *buf = nullptr;
        if (TlvSerialization(&buf, 1, &size, list) != 0) {
            state.SkipWithError("serialisation failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
        std::free(buf);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

[[nodiscard]] bool ParseOnce(const std::vector<uint8_t> &msg, TlvNode **list)
{
    *list = nullptr;
    return TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), list) == 0;
}

// Parse and release, both timed.
void Parse(benchmark::State &state, const std::vector<uint8_t> &msg)
{
    for (auto _ : state) {
        TlvNode *list = nullptr;
        if (TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), &list) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        FreeList(&list);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BM_SerialiseTypical(benchmark::State &state)
{
    TlvNode *list = TypicalList();
    Serialise(state, list);
    state.counters["wire_bytes"] = static_cast<double>(Serialised(list).size());
    FreeList(&list);
}
BENCHMARK(BM_SerialiseTypical);

void BM_ParseTypical(benchmark::State &state)
{
    TlvNode *list = TypicalList();
    const std::vector<uint8_t> msg = Serialised(list);
    FreeList(&list);
    Parse(state, msg);
}
BENCHMARK(BM_ParseTypical);

void BM_SerialiseLarge(benchmark::State &state)
{
    TlvNode *list = LargeList();
    Serialise(state, list);
    FreeList(&list);
}
BENCHMARK(BM_SerialiseLarge);

std::vector<uint8_t> LargeMessage()
{
    TlvNode *list = LargeList();
    std::vector<uint8_t> msg = Serialised(list);
    FreeList(&list);
    return msg;
}

// The parse alone: the release of each list is left out of the timing.
void BM_ParseLarge(benchmark::State &state)
{
    const std::vector<uint8_t> msg = LargeMessage();
    for (auto _ : state) {
        TlvNode *list = nullptr;
        if (!ParseOnce(msg, &list)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(list);
        state.PauseTiming();
        FreeList(&list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_ParseLarge);

// The release alone (FreeList with its wipe of the 1 MiB value).
void BM_FreeLarge(benchmark::State &state)
{
    const std::vector<uint8_t> msg = LargeMessage();
    for (auto _ : state) {
        state.PauseTiming();
        TlvNode *list = nullptr;
        if (!ParseOnce(msg, &list)) {
            state.SkipWithError("parse failed");
            break;
        }
        state.ResumeTiming();
        FreeList(&list);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_FreeLarge);

// Parse and release together: compare with the allocate-copy-wipe-free
// baseline below.
void BM_ParseAndFreeLarge(benchmark::State &state)
{
    Parse(state, LargeMessage());
}
BENCHMARK(BM_ParseAndFreeLarge);

// Baseline: one memcpy of the 1 MiB payload into a buffer already in use.
void BM_MemcpyLargeBaseline(benchmark::State &state)
{
    std::vector<uint8_t> src(kLargeValue, 0x5A);
    std::vector<uint8_t> dst(kLargeValue, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeValue));
}
BENCHMARK(BM_MemcpyLargeBaseline);

// Baseline of a parse and its release: the least a copy that owns and wipes
// its bytes can do (allocate, copy the payload in, wipe it, free it).
void BM_AllocCopyWipeFreeLargeBaseline(benchmark::State &state)
{
    std::vector<uint8_t> src(kLargeValue, 0x5A);
    for (auto _ : state) {
        auto *dst = static_cast<uint8_t *>(std::malloc(src.size()));
        if (dst == nullptr) {
            state.SkipWithError("malloc failed");
            break;
        }
        std::memcpy(dst, src.data(), src.size());
        benchmark::DoNotOptimize(dst);
        kestrel::Wipe(dst, src.size());
        std::free(dst);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeValue));
}
BENCHMARK(BM_AllocCopyWipeFreeLargeBaseline);

}  // namespace
