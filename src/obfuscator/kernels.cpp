#include "obfuscator/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kestrel::obf {

// ---- the tiled gathers, once per instruction set -----------------------------

namespace sse2 {

struct Ops {
    using V = __m128i;
    template <uint32_t E> [[gnu::always_inline]] static V Lo(V a, V b)
    {
        if constexpr (E == 1)
            return _mm_unpacklo_epi8(a, b);
        else if constexpr (E == 2)
            return _mm_unpacklo_epi16(a, b);
        else
            return _mm_unpacklo_epi32(a, b);
    }
    template <uint32_t E> [[gnu::always_inline]] static V Hi(V a, V b)
    {
        if constexpr (E == 1)
            return _mm_unpackhi_epi8(a, b);
        else if constexpr (E == 2)
            return _mm_unpackhi_epi16(a, b);
        else
            return _mm_unpackhi_epi32(a, b);
    }
    [[gnu::always_inline]] static V LoadU(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
    [[gnu::always_inline]] static void StoreU(uint8_t *p, V v) { _mm_storeu_si128(reinterpret_cast<V *>(p), v); }
    [[gnu::always_inline]] static void Stream(uint8_t *p, V v) { _mm_stream_si128(reinterpret_cast<V *>(p), v); }
    [[gnu::always_inline]] static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    // One lane: the stride to the second lane is never used.
    [[gnu::always_inline]] static V LoadLanesAt(const uint8_t *p, uint64_t) { return LoadU(p); }
    [[gnu::always_inline]] static V LoadLanes(const uint8_t *columns, const uint32_t *offset, uint64_t)
    {
        return LoadU(columns + offset[0]);
    }
};

namespace {
#include "obfuscator/tile_gather.inc"
}  // namespace

}  // namespace sse2

// Compiled for AVX2 only; called only when the CPU has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace avx2 {

struct Ops {
    using V = __m256i;
    template <uint32_t E> [[gnu::always_inline]] static V Lo(V a, V b)
    {
        if constexpr (E == 1)
            return _mm256_unpacklo_epi8(a, b);
        else if constexpr (E == 2)
            return _mm256_unpacklo_epi16(a, b);
        else
            return _mm256_unpacklo_epi32(a, b);
    }
    template <uint32_t E> [[gnu::always_inline]] static V Hi(V a, V b)
    {
        if constexpr (E == 1)
            return _mm256_unpackhi_epi8(a, b);
        else if constexpr (E == 2)
            return _mm256_unpackhi_epi16(a, b);
        else
            return _mm256_unpackhi_epi32(a, b);
    }
    [[gnu::always_inline]] static V LoadU(const uint8_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const V *>(p));
    }
    [[gnu::always_inline]] static void StoreU(uint8_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<V *>(p), v); }
    [[gnu::always_inline]] static void Stream(uint8_t *p, V v) { _mm256_stream_si256(reinterpret_cast<V *>(p), v); }
    [[gnu::always_inline]] static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    [[gnu::always_inline]] static V Lanes(const uint8_t *lo, const uint8_t *hi)
    {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
    }
    [[gnu::always_inline]] static V LoadLanesAt(const uint8_t *p, uint64_t stride) { return Lanes(p, p + stride); }
    // Lane 0 the column at byte offset[0], lane 1 the one at offset[n].
    [[gnu::always_inline]] static V LoadLanes(const uint8_t *columns, const uint32_t *offset, uint64_t n)
    {
        return Lanes(columns + offset[0], columns + offset[n]);
    }
};

namespace {
#include "obfuscator/tile_gather.inc"
}  // namespace

}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

// The path in use: the best the CPU has unless a test forced another.
[[nodiscard]] GatherPath BestPath()
{
    static const GatherPath best = __builtin_cpu_supports("avx2") ? GatherPath::kAvx2 : GatherPath::kSse2;
    return best;
}

std::atomic<int> g_forcedPath{-1};

}  // namespace

GatherPath SupportedGatherPath()
{
    return BestPath();
}

GatherPath CurrentGatherPath()
{
    const int forced = g_forcedPath.load(std::memory_order_relaxed);
    return forced < 0 ? BestPath() : static_cast<GatherPath>(forced);
}

GatherPath ForceGatherPath(GatherPath path)
{
    const GatherPath used = std::min(path, BestPath());
    g_forcedPath.store(static_cast<int>(used), std::memory_order_relaxed);
    return used;
}

void ResetGatherPath()
{
    g_forcedPath.store(-1, std::memory_order_relaxed);
}

namespace {

// Outputs larger than the last-level cache are written with non-temporal
// stores: they are not read back soon, and skipping the read-for-ownership of
// every destination line saves a third of the memory traffic.
constexpr uint64_t kStreamThreshold = uint64_t{8} << 20;
// Gathers read their source in list order; a software prefetch this far
// ahead keeps the next lines coming while the hardware sees no stream.
constexpr uint64_t kPrefetchAhead = 4096;
constexpr uint64_t kLine = 64;

void CopyBytes(uint8_t *d, const uint8_t *s, uint64_t n)
{
    if (n != 0)
        std::memcpy(d, s, n);
}

// PrefetchAt hints the line at base + offset; base may be null (no hint) and
// the address may lie past the buffer, so it is formed as an integer.
inline void PrefetchAt(const uint8_t *base, uint64_t offset)
{
    if (base != nullptr)
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(base) + offset));
}

// StreamCopy copies n bytes with non-temporal stores where the destination
// allows it (16-byte aligned body), plain stores for head and tail. With
// `next` (the source the caller copies after this one) it prefetches that
// source one copy ahead: slices of a gather start at unrelated addresses,
// where the hardware prefetcher has to start over. A flipSize of 1, 2 or 4
// flips the sign bit of every element of that size on the way.
void StreamCopy(uint8_t *d, const uint8_t *s, uint64_t n, const uint8_t *next = nullptr, uint32_t flipSize = 0)
{
    const auto signAt = [flipSize](uint64_t i) -> uint8_t {
        return flipSize != 0 && i % flipSize == flipSize - 1 ? 0x80 : 0;
    };
    const uint64_t head = std::min<uint64_t>(n, (16 - reinterpret_cast<uintptr_t>(d) % 16) % 16);
    for (uint64_t i = 0; i < head; ++i)
        d[i] = static_cast<uint8_t>(s[i] ^ signAt(i));
    alignas(16) uint8_t pattern[16];
    for (uint64_t k = 0; k < 16; ++k)
        pattern[k] = signAt(head + k);
    const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i *>(pattern));
    uint64_t i = head;
    for (; i + kLine <= n; i += kLine) {
        PrefetchAt(next, i);
        const auto *sv = reinterpret_cast<const __m128i *>(s + i);
        auto *dv = reinterpret_cast<__m128i *>(d + i);
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(sv), x);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(sv + 1), x);
        const __m128i c = _mm_xor_si128(_mm_loadu_si128(sv + 2), x);
        const __m128i e = _mm_xor_si128(_mm_loadu_si128(sv + 3), x);
        _mm_stream_si128(dv, a);
        _mm_stream_si128(dv + 1, b);
        _mm_stream_si128(dv + 2, c);
        _mm_stream_si128(dv + 3, e);
    }
    for (; i < n; ++i)
        d[i] = static_cast<uint8_t>(s[i] ^ signAt(i));
}

// An output that streams streams every run of it, however long, rather than
// leave the choice to the C library's own non-temporal threshold, which
// follows what it believes about the cache. Runs shorter than a line fill no
// line and take plain stores.
void Copy(uint8_t *d, const uint8_t *s, uint64_t n, bool stream, const uint8_t *next = nullptr)
{
    if (stream && n >= kLine) {
        StreamCopy(d, s, n, next);
    } else {
        CopyBytes(d, s, n);
    }
}

// SignPattern is the value of type T whose set bits are the sign bits of the
// elements of elemSize bytes packed into it (little-endian).
template <typename T> T SignPattern(uint32_t elemSize)
{
    T pattern = 0;
    for (uint32_t b = elemSize - 1; b < sizeof(T); b += elemSize) {
        pattern = static_cast<T>(pattern | (T{0x80} << (8 * b)));
    }
    return pattern;
}

// Slots of sizeof(T) bytes at any address, read and written without
// aliasing or alignment assumptions (each compiles to one move).
template <typename T> [[gnu::always_inline]] inline T Load(const uint8_t *base, uint64_t index)
{
    T v;
    std::memcpy(&v, base + index * sizeof(T), sizeof(T));
    return v;
}

template <typename T> [[gnu::always_inline]] inline void Store(uint8_t *base, uint64_t index, T v)
{
    std::memcpy(base + index * sizeof(T), &v, sizeof(T));
}

// A run of n slices of sizeof(T) bytes: slot j of dg = slot src[j] of sg,
// XOR mask[j], with the mask dropped at compile time where unused (mask may
// then be null).
template <typename T, bool Mask>
[[gnu::always_inline]] inline T RunValue(const uint8_t *sg, const uint32_t *src, const T *mask, uint64_t j)
{
    T v = Load<T>(sg, src[j]);
    if constexpr (Mask)
        v = static_cast<T>(v ^ mask[j]);
    return v;
}

template <typename T, bool Mask>
[[gnu::noinline]] void GatherRunPlain(const uint8_t *sg, uint8_t *dg, const uint32_t *src, const T *mask, uint64_t n)
{
    for (uint64_t j = 0; j < n; ++j)
        Store<T>(dg, j, RunValue<T, Mask>(sg, src, mask, j));
}

// The streamed form writes 8-byte words of packed slices and prefetches the
// source aheadElems slices on.
template <typename T, size_t... K>
[[gnu::always_inline]] inline uint64_t PackWord(const uint8_t *sg, const uint32_t *src, uint64_t w,
                                                std::index_sequence<K...>)
{
    // One OR tree rather than a chain: the loads of a word are independent.
    return ((static_cast<uint64_t>(RunValue<T, false>(sg, src, nullptr, w + K)) << (8 * sizeof(T) * K)) | ...);
}

template <typename T, bool Mask>
[[gnu::always_inline]] inline void StreamWord(const uint8_t *sg, uint8_t *dg, const uint32_t *src, const T *mask,
                                              uint64_t w)
{
    // The mask goes onto the packed word: one load and one XOR per 8 bytes.
    uint64_t word = PackWord<T>(sg, src, w, std::make_index_sequence<8 / sizeof(T)>{});
    if constexpr (Mask)
        word ^= Load<uint64_t>(reinterpret_cast<const uint8_t *>(mask + w), 0);
    _mm_stream_si64(reinterpret_cast<long long *>(dg + w * sizeof(T)), static_cast<long long>(word));
}

// Kept out of line: with the run's base as a plain argument every load is one
// scaled-index instruction.
template <typename T, bool Mask>
[[gnu::noinline]] void GatherRunStreamed(const uint8_t *sg, uint8_t *dg, const uint32_t *src, const T *mask, uint64_t n,
                                         uint64_t aheadElems)
{
    constexpr uint64_t kPerWord = 8 / sizeof(T);
    constexpr uint64_t kPerLine = kLine / sizeof(T);
    uint64_t j = 0;
    for (; j < n && reinterpret_cast<uintptr_t>(dg + j * sizeof(T)) % 8 != 0; ++j) {
        Store<T>(dg, j, RunValue<T, Mask>(sg, src, mask, j));
    }
    // Whole lines with a fixed trip count, so the compiler unrolls them.
    for (; j + kPerLine <= n; j += kPerLine) {
        // A hint only: the address may lie past the tensor, so it is formed
        // as an integer, not as a pointer beyond the buffer.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(sg) + (j + aheadElems) * sizeof(T);
        __builtin_prefetch(reinterpret_cast<const void *>(ahead));
        for (uint64_t w = 0; w < kPerLine; w += kPerWord)
            StreamWord<T, Mask>(sg, dg, src, mask, j + w);
    }
    for (; j + kPerWord <= n; j += kPerWord)
        StreamWord<T, Mask>(sg, dg, src, mask, j);
    for (; j < n; ++j)
        Store<T>(dg, j, RunValue<T, Mask>(sg, src, mask, j));
}

template <typename T, bool Mask>
void GatherRun(const uint8_t *sg, uint8_t *dg, const uint32_t *src, const T *mask, uint64_t n, uint64_t aheadElems,
               bool stream)
{
    if (stream) {
        GatherRunStreamed<T, Mask>(sg, dg, src, mask, n, aheadElems);
    } else {
        GatherRunPlain<T, Mask>(sg, dg, src, mask, n);
    }
}

// XorRun writes d[i] = s[i] ^ m[i] for n bytes.
void XorRun(uint8_t *d, const uint8_t *s, const uint8_t *m, uint64_t n, bool stream)
{
    uint64_t i = 0;
    if (stream) {
        for (; i < n && reinterpret_cast<uintptr_t>(d + i) % 16 != 0; ++i)
            d[i] = static_cast<uint8_t>(s[i] ^ m[i]);
        // A line at a time, with the source hinted ahead as the copies do.
        for (; i + kLine <= n; i += kLine) {
            PrefetchAt(s, i + kPrefetchAhead);
            for (uint64_t k = 0; k < kLine; k += 16) {
                const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + k)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(m + i + k)));
                _mm_stream_si128(reinterpret_cast<__m128i *>(d + i + k), v);
            }
        }
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(m + i)));
            _mm_stream_si128(reinterpret_cast<__m128i *>(d + i), v);
        }
    }
    for (; i < n; ++i)
        d[i] = static_cast<uint8_t>(s[i] ^ m[i]);
}

// Lists of short periods are unrolled to runs of at least this many slices,
// so that the per-run set-up is paid rarely.
constexpr uint64_t kMinRun = 1024;

// The tiled path takes periods whose columns (16 bytes a slice) stay within
// the second-level cache of any current core.
constexpr uint64_t kMaxTilePeriod = 16384;

// TiledGather runs the gather of a plan of slices of sizeof(T) bytes on the
// vector path: the bytes outside the window of every outer block are copied,
// then the window's lines (one per group of every outer block) are gathered
// a tile at a time; lines left over after the last whole tile take the
// portable loop. Returns false, having written nothing, when the plan does
// not suit the tiles.
template <typename T>
bool TiledGather(const GatherPlan &plan, const uint8_t *in, uint8_t *out, bool stream, GatherPath path)
{
    constexpr uint32_t E = sizeof(T);
    if constexpr (E > 4) {
        return false;
    } else {
        constexpr uint64_t kLines = 16 / E;
        const uint64_t period = plan.period;
        const uint64_t lineCount = plan.view.outer * plan.groups;
        // Streamed 4-byte slices of short periods are bound by memory on the
        // portable loop already, which reads one stream; the tile's four
        // short interleaved lines measured up to a third slower there.
        if (path == GatherPath::kPortable || plan.src.empty() || lineCount < kLines || period < kLines ||
            period > kMaxTilePeriod || (stream && E == 4 && period < 2048)) {
            return false;
        }
        const uint64_t axisLen = plan.view.axisLen;
        const uint64_t windowEnd = plan.start + plan.groups * period;
        for (uint64_t o = 0; o < plan.view.outer; ++o) {
            const uint64_t block = o * axisLen * E;
            Copy(out + block, in + block, plan.start * E, stream);
            Copy(out + block + windowEnd * E, in + block + windowEnd * E, (axisLen - windowEnd) * E, stream);
        }
        // The last, partial vector of columns is laid out as a whole one:
        // room for one vector's slices (at most 32) more.
        const std::unique_ptr<uint8_t[]> columns(new uint8_t[(period + 32) * 16]);
        const std::unique_ptr<uint32_t[]> offsets(new uint32_t[period]);
        std::unique_ptr<uint8_t[]> masks;
        std::vector<T> mask;
        if (!plan.flip.empty()) {
            // The mask column of slice j: its sign pattern in every line.
            const T sign = SignPattern<T>(plan.view.elemSize);
            masks.reset(new uint8_t[period * 16]);
            mask.resize(period);
            for (uint64_t j = 0; j < period; ++j) {
                mask[j] = plan.flip[j] != 0 ? sign : T{0};
                for (uint64_t r = 0; r < kLines; ++r)
                    std::memcpy(masks.get() + j * 16 + r * E, &mask[j], E);
            }
        }
        const uint64_t groups = plan.groups;
        const uint64_t start = plan.start;
        const auto lineAt = [=](uint64_t line) {
            return ((line / groups) * axisLen + start + (line % groups) * period) * E;
        };
        const uint64_t done = path == GatherPath::kAvx2
                                  ? avx2::TiledLines<E>(in, out, lineCount, lineAt, plan.src.data(), masks.get(),
                                                        period, columns.get(), offsets.get(), stream)
                                  : sse2::TiledLines<E>(in, out, lineCount, lineAt, plan.src.data(), masks.get(),
                                                        period, columns.get(), offsets.get(), stream);
        const uint64_t aheadElems = std::max(period, kPrefetchAhead / E);
        for (uint64_t line = done; line < lineCount; ++line) {
            const uint64_t at = lineAt(line);
            if (masks != nullptr) {
                GatherRun<T, true>(in + at, out + at, plan.src.data(), mask.data(), period, aheadElems, stream);
            } else {
                GatherRun<T, false>(in + at, out + at, plan.src.data(), nullptr, period, aheadElems, stream);
            }
        }
        return true;
    }
}

// Slices of 1, 2, 4 or 8 bytes move as one value of type T (inner * elemSize
// equals sizeof(T)); this is the element-wise case along the last axis.
template <typename T>
void GatherSmallSlices(const GatherPlan &plan, const uint8_t *in, uint8_t *out, bool stream, GatherPath path)
{
    if (TiledGather<T>(plan, in, out, stream, path)) {
        return;
    }
    const uint64_t axisLen = plan.view.axisLen;
    const uint64_t period = plan.period;
    const uint64_t windowLen = plan.groups * period;
    const uint64_t windowEnd = plan.start + windowLen;
    const bool gather = !plan.src.empty();
    const bool flips = !plan.flip.empty();

    // One run covers `unroll` consecutive groups; its list and mask repeat
    // those of one group with the group offsets added.
    const uint64_t unroll = std::min(plan.groups, std::max<uint64_t>(1, (kMinRun + period - 1) / period));
    const uint64_t runLen = unroll * period;
    // A run of one group uses the plan's list as it is (no copy of a long list).
    std::vector<uint32_t> unrolled;
    if (gather && unroll > 1) {
        unrolled.resize(runLen);
        for (uint64_t g = 0; g < unroll; ++g) {
            for (uint64_t j = 0; j < period; ++j) {
                unrolled[g * period + j] = static_cast<uint32_t>(g * period + plan.src[j]);
            }
        }
    }
    const uint32_t *src = unroll > 1 ? unrolled.data() : plan.src.data();
    std::vector<T> mask;
    if (flips) {
        const T sign = SignPattern<T>(plan.view.elemSize);
        mask.resize(runLen);
        for (uint64_t j = 0; j < runLen; ++j)
            mask[j] = plan.flip[j % period] != 0 ? sign : T{0};
    }
    const uint64_t aheadElems = std::max(runLen, kPrefetchAhead / sizeof(T));

    for (uint64_t o = 0; o < plan.view.outer; ++o) {
        const uint8_t *s = in + o * axisLen * sizeof(T);
        uint8_t *d = out + o * axisLen * sizeof(T);
        Copy(d, s, plan.start * sizeof(T), stream);
        for (uint64_t at = plan.start; at < windowEnd; at += runLen) {
            const uint64_t n = std::min(runLen, windowEnd - at);
            const uint8_t *sr = s + at * sizeof(T);
            uint8_t *dr = d + at * sizeof(T);
            if (!gather) {
                XorRun(dr, sr, reinterpret_cast<const uint8_t *>(mask.data()), n * sizeof(T), stream);
            } else if (flips) {
                GatherRun<T, true>(sr, dr, src, mask.data(), n, aheadElems, stream);
            } else {
                GatherRun<T, false>(sr, dr, src, nullptr, n, aheadElems, stream);
            }
        }
        Copy(d + windowEnd * sizeof(T), s + windowEnd * sizeof(T), (axisLen - windowEnd) * sizeof(T), stream);
    }
}

// FlipCopy copies count elements of elemSize bytes with their sign bits flipped.
void FlipCopy(uint8_t *d, const uint8_t *s, uint64_t count, uint32_t elemSize)
{
    switch (elemSize) {
    case 1:
        for (uint64_t i = 0; i < count; ++i)
            d[i] = static_cast<uint8_t>(s[i] ^ 0x80u);
        return;
    case 2:
        for (uint64_t i = 0; i < count; ++i)
            Store<uint16_t>(d, i, Load<uint16_t>(s, i) ^ 0x8000u);
        return;
    default:
        for (uint64_t i = 0; i < count; ++i)
            Store<uint32_t>(d, i, Load<uint32_t>(s, i) ^ 0x80000000u);
        return;
    }
}

// Wider slices move with one block copy each; Bytes is the slice size when it
// is known at compile time (0: read it from the plan).
template <uint64_t Bytes> void GatherWideSlices(const GatherPlan &plan, const uint8_t *in, uint8_t *out, bool stream)
{
    const uint64_t sliceBytes = Bytes != 0 ? Bytes : plan.view.SliceBytes();
    const uint64_t blockBytes = plan.view.axisLen * sliceBytes;
    const uint64_t period = plan.period;
    const uint64_t windowBegin = plan.start * sliceBytes;
    const uint64_t windowEnd = (plan.start + plan.groups * period) * sliceBytes;
    const bool gather = !plan.src.empty();
    const bool flips = !plan.flip.empty();

    for (uint64_t o = 0; o < plan.view.outer; ++o) {
        const uint8_t *s = in + o * blockBytes;
        uint8_t *d = out + o * blockBytes;
        Copy(d, s, windowBegin, stream);
        for (uint64_t g = 0; g < plan.groups; ++g) {
            const uint8_t *sg = s + windowBegin + g * period * sliceBytes;
            uint8_t *dg = d + windowBegin + g * period * sliceBytes;
            for (uint64_t j = 0; j < period; ++j) {
                const uint8_t *from = sg + (gather ? plan.src[j] : j) * sliceBytes;
                const uint8_t *next = j + 1 < period ? sg + (gather ? plan.src[j + 1] : j + 1) * sliceBytes : nullptr;
                uint8_t *to = dg + j * sliceBytes;
                const bool flip = flips && plan.flip[j] != 0;
                if (stream && sliceBytes >= kLine) {
                    StreamCopy(to, from, sliceBytes, next, flip ? plan.view.elemSize : 0);
                } else if (flip) {
                    FlipCopy(to, from, plan.view.inner, plan.view.elemSize);
                } else if constexpr (Bytes != 0) {
                    std::memcpy(to, from, Bytes);
                } else {
                    CopyBytes(to, from, sliceBytes);
                }
            }
        }
        Copy(d + windowEnd, s + windowEnd, blockBytes - windowEnd, stream);
    }
}

}  // namespace

void StreamingCopy(uint8_t *d, const uint8_t *s, uint64_t n)
{
    StreamCopy(d, s, n);
    _mm_sfence();
}

void FlipSigns(uint8_t *data, uint64_t count, uint32_t elemSize)
{
    FlipCopy(data, data, count, elemSize);
}

void RunGather(const GatherPlan &plan, std::span<const uint8_t> in, std::span<uint8_t> out)
{
    RunGatherOn(plan, in, out, CurrentGatherPath(), plan.view.ShapeBytes() >= kStreamThreshold);
}

void RunGatherOn(const GatherPlan &plan, std::span<const uint8_t> in, std::span<uint8_t> out, GatherPath path,
                 bool stream)
{
    const uint64_t shapeBytes = plan.view.ShapeBytes();
    if (shapeBytes == 0) {
        // No slice to move (a size of 0 somewhere in the shape): however
        // many outer blocks the other sizes count, there is only the copy.
        CopyBytes(out.data(), in.data(), in.size());
        return;
    }
    path = std::min(path, BestPath());
    if (plan.period == 0 || plan.groups == 0 || (plan.src.empty() && plan.flip.empty())) {
        Copy(out.data(), in.data(), shapeBytes, stream);
    } else {
        GatherPlan flat = plan;
        if (plan.start == 0 && plan.groups * plan.period == plan.view.axisLen) {
            // The groups tile whole outer blocks, which lie back to back: one
            // long axis of outer * axisLen slices is the same transform.
            flat.view.axisLen *= plan.view.outer;
            flat.groups *= plan.view.outer;
            flat.view.outer = 1;
        }
        switch (flat.view.SliceBytes()) {
        case 1:
            GatherSmallSlices<uint8_t>(flat, in.data(), out.data(), stream, path);
            break;
        case 2:
            GatherSmallSlices<uint16_t>(flat, in.data(), out.data(), stream, path);
            break;
        case 4:
            GatherSmallSlices<uint32_t>(flat, in.data(), out.data(), stream, path);
            break;
        case 8:
            GatherSmallSlices<uint64_t>(flat, in.data(), out.data(), stream, path);
            break;
        case 16:
            GatherWideSlices<16>(flat, in.data(), out.data(), stream);
            break;
        case 32:
            GatherWideSlices<32>(flat, in.data(), out.data(), stream);
            break;
        default:
            GatherWideSlices<0>(flat, in.data(), out.data(), stream);
            break;
        }
    }
    Copy(out.data() + shapeBytes, in.data() + shapeBytes, in.size() - shapeBytes, stream);
    if (stream)
        _mm_sfence();
}

}  // namespace kestrel::obf
