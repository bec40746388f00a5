// The process-wide patch and channel permutations and their application to
// four-dimensional tensors.
#include <array>
#include <cstring>
#include <limits>
#include <cstdlib>

#include "base/unique.h"
#include "dict/internal.h"
#include "random/stream.h"

namespace kestrel::dict {
namespace {

// Rows of one (x, y) position: the rebuilt rows of every channel and the
// copies of their sources.
struct RowSet {
    std::array<uint8_t *, kChannelCount> dst{};
    std::array<const uint8_t *, kChannelCount> src{};
};

// GatherRows writes dst[c][j] = src[c][perm[j]] for every channel c. All
// channels share the patch order, so each index is loaded once for C rows;
// a fixed element size N lets each element move as one load and one store.
template <size_t N, size_t C> void GatherRows(const RowSet &rows, std::span<const uint32_t> perm)
{
    // Local copies: stores through byte pointers could otherwise alias the
    // row pointers and force a reload per element.
    const std::array<uint8_t *, kChannelCount> dst = rows.dst;
    const std::array<const uint8_t *, kChannelCount> src = rows.src;
    const uint32_t *const p = perm.data();
    const size_t n = perm.size();
    for (size_t j = 0; j < n; ++j) {
        const size_t from = size_t{p[j]} * N;
        for (size_t c = 0; c < C; ++c) {
            std::memcpy(dst[c] + j * N, src[c] + from, N);
        }
    }
}

template <size_t C> void GatherRowsWide(const RowSet &rows, std::span<const uint32_t> perm, size_t elemSize)
{
    for (size_t j = 0; j < perm.size(); ++j) {
        const size_t from = size_t{perm[j]} * elemSize;
        for (size_t c = 0; c < C; ++c) {
            std::memcpy(rows.dst[c] + j * elemSize, rows.src[c] + from, elemSize);
        }
    }
}

template <size_t C> void GatherFor(const RowSet &rows, std::span<const uint32_t> perm, size_t elemSize)
{
    switch (elemSize) {
    case 1:
        GatherRows<1, C>(rows, perm);
        break;
    case 2:
        GatherRows<2, C>(rows, perm);
        break;
    case 4:
        GatherRows<4, C>(rows, perm);
        break;
    case 8:
        GatherRows<8, C>(rows, perm);
        break;
    default:
        GatherRowsWide<C>(rows, perm, elemSize);
        break;
    }
}

void Gather(const RowSet &rows, size_t channels, std::span<const uint32_t> perm, size_t elemSize)
{
    switch (channels) {
    case 1:
        GatherFor<1>(rows, perm, elemSize);
        break;
    case 2:
        GatherFor<2>(rows, perm, elemSize);
        break;
    default:
        GatherFor<3>(rows, perm, elemSize);
        break;
    }
}

}  // namespace

GeneratePermute &GeneratePermute::GetInstance()
{
    static GeneratePermute instance;
    return instance;
}

int32_t GeneratePermute::Generate(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, uint64_t patchNum)
{
    if (patchNum == 0 || patchNum > kMaxListCount) {
        return KESTREL_REFUSED;
    }
    std::vector<uint32_t> patch(patchNum);
    std::vector<uint32_t> channel(kChannelCount);
    const bool drawn = random::SeededPermutation(seed, addIn, patch) == KESTREL_OK &&
                       random::SeededPermutation(seed, addIn, channel) == KESTREL_OK;

    WriterLock lock(mutex_);
    if (!drawn) {
        // The caller asked for new permutations and got none: applying the
        // old ones would silently use the wrong key.
        patchPermute.clear();
        channelPermute.clear();
        return KESTREL_REFUSED;
    }
    patchPermute.swap(patch);
    channelPermute.swap(channel);
    return KESTREL_OK;
}

int32_t GeneratePermute::Apply(uint8_t *data, const TensorShape &shape) const
{
    if (data == nullptr || shape.channelNum <= 0 || shape.dim1 <= 0 || shape.dim2 <= 0 || shape.patchNum <= 0 ||
        shape.elemSize <= 0) {
        return KESTREL_REFUSED;
    }
    ReaderLock lock(mutex_);
    if (patchPermute.empty() || static_cast<uint32_t>(shape.channelNum) > kChannelCount ||
        static_cast<uint64_t>(shape.patchNum) != patchPermute.size()) {
        return KESTREL_REFUSED;
    }

    // Each factor is below 2^31, so rows and rowBytes fit; the products
    // beyond them are checked.
    const auto channels = static_cast<size_t>(shape.channelNum);
    const auto elemSize = static_cast<size_t>(shape.elemSize);
    const size_t rows = static_cast<size_t>(shape.dim1) * static_cast<size_t>(shape.dim2);
    const size_t rowBytes = static_cast<size_t>(shape.patchNum) * elemSize;
    size_t blockBytes = 0;
    size_t total = 0;
    if (__builtin_mul_overflow(rows, rowBytes, &blockBytes) || __builtin_mul_overflow(channels, blockBytes, &total) ||
        total > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max())) {
        return KESTREL_REFUSED;
    }
    const bool byteElements = elemSize == 1;
    if (byteElements && total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return KESTREL_REFUSED;
    }

    // A byte tensor keeps a channel whose source lies beyond it; for wider
    // elements such a source is refused before anything is written.
    std::array<size_t, kChannelCount> source{};
    for (size_t c = 0; c < channels; ++c) {
        const uint32_t s = channelPermute[c];
        if (s < channels) {
            source[c] = s;
        } else if (byteElements) {
            source[c] = c;
        } else {
            return KESTREL_REFUSED;
        }
    }

    // Row by row: the channelNum rows at one (x, y) are copied aside, then
    // each is rebuilt from its source row in patch order. This reads and
    // writes the tensor once, with a scratch of one row per channel.
    MallocPtr<uint8_t> scratch(static_cast<uint8_t *>(std::malloc(channels * rowBytes)));
    KESTREL_ENSURE(scratch != nullptr, KESTREL_REFUSED);
    const std::span<const uint32_t> perm(patchPermute);
    RowSet set;
    for (size_t c = 0; c < channels; ++c) {
        set.src[c] = scratch.get() + source[c] * rowBytes;
    }
    for (size_t r = 0; r < rows; ++r) {
        uint8_t *const rowStart = data + r * rowBytes;
        for (size_t c = 0; c < channels; ++c) {
            set.dst[c] = rowStart + c * blockBytes;
            std::memcpy(scratch.get() + c * rowBytes, set.dst[c], rowBytes);
        }
        Gather(set, channels, perm, elemSize);
    }
    return KESTREL_OK;
}

std::vector<uint32_t> GeneratePermute::PatchPermute() const
{
    ReaderLock lock(mutex_);
    return patchPermute;
}

std::vector<uint32_t> GeneratePermute::ChannelPermute() const
{
    ReaderLock lock(mutex_);
    return channelPermute;
}

}  // namespace kestrel::dict
