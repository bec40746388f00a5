// WeightObfuscator state: creation, list lengths, the shape check, the list
// cache and the list primitives (words, permutation, inversion, white set).
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "kestrel/obfuscation.h"
#include "obfuscator/internal.h"
#include "random/stream.h"

namespace kestrel::obf {

int32_t CheckLayer(size_t tensorBytes, std::span<const uint32_t> list, const ObfOperation &op)
{
    if (list.empty() || tensorBytes == 0) {
        return kRefused;
    }
    // dims has room for KESTREL_MAX_DIMS sizes; a larger count would index past it.
    if (op.dimNum > KESTREL_MAX_DIMS || op.axis < 0 || op.axis >= op.dimNum) {
        return kRefused;
    }
    if (op.obfType == RESHAPE_SHUFFLE) {
        return kOk;  // its transform checks the reshaped view
    }
    // Signed and in 64 bits, so neither startIdx nor a long list can wrap.
    const int64_t windowEnd = int64_t{op.startIdx} + static_cast<int64_t>(list.size());
    return windowEnd > int64_t{op.dims[op.axis]} ? kRefused : kOk;
}

uint64_t ShapeBytes(const ObfOperation &op, uint32_t elementSize)
{
    constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
    if (op.dimNum < 1 || op.dimNum > KESTREL_MAX_DIMS) {
        return kSaturated;
    }
    uint64_t bytes = elementSize;
    for (int32_t d = 0; d < op.dimNum; ++d) {
        const uint64_t size = op.dims[d];
        if (size != 0 && bytes > kSaturated / size) {
            return kSaturated;
        }
        bytes *= size;
    }
    return bytes;
}

}  // namespace kestrel::obf

using kestrel::obf::kOk;
using kestrel::obf::kRefused;

WeightObfuscator::WeightObfuscator(const uint8_t *seed, uint32_t seedLen, const ObfConfig &config)
    : seed_(seed, seed + seedLen), config_(config), isObfuscate_(config.isObfuscate != 0),
      whiteSet_(config.whiteSet, config.whiteSet + (config.whiteSet != nullptr ? config.whiteSetNum : 0))
{
}

WeightObfuscator::~WeightObfuscator()
{
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

int32_t WeightObfuscator::GetObfListLen(const ObfOperation &op, bool custom, std::vector<uint32_t> &list,
                                        uint32_t &length) const
{
    // A non-positive customLen gives no length of its own (0, refused below).
    const uint32_t own = custom ? static_cast<uint32_t>(op.customLen) : 0;
    uint32_t n = 0;
    switch (op.obfType) {
    case ROW_SHUFFLE:
        n = config_.rowNum;
        break;
    case COL_SHUFFLE:
    case COL_SHUFFLE_ADD_IN:
    case MUL_MASK:
    case MUL_MASK_2:
    case COL_SHUFFLE_COEFFICIENT:
        n = custom ? own : config_.colNum;
        break;
    case CUSTOM_COL_SHUFFLE:
    case RESHAPE_SHUFFLE:
        n = own;
        break;
    case MTP_COL_SHUFFLE:
        n = config_.colNum;
        break;
    case MTP_COL_SHUFFLE_COEFFICIENT:
        list.clear();  // its transform builds its own two lists
        length = 0;
        return kOk;
    case SEGMENT_SWITCH:
    case SEGMENT_COL_SHUFFLE:
    case SEGMENT_NEG:
        if (config_.segmentLen != 0) {
            n = config_.segmentLen;
        } else if (config_.segmentDivisor != 0) {
            n = config_.colNum / config_.segmentDivisor;
        }
        break;
    case MOE_COL_SHUFFLE:
        n = custom ? own : (config_.moeColNumOverride != 0 ? config_.moeColNumOverride : config_.moeColNum);
        break;
    case VL_COL_SHUFFLE:
        n = config_.vlColNum;
        break;
    default:
        return kRefused;
    }
    if (n == 0) {
        return kRefused;
    }
    length = n;
    return kOk;
}

int32_t WeightObfuscator::CheckModelLayer(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                                          const ObfOperation &op) const
{
    return kestrel::obf::CheckLayer(in.size(), list, op);
}

bool WeightObfuscator::FindFromCache(const CacheKey &key, std::vector<uint32_t> &list) const
{
    std::lock_guard lock(cacheMutex_);
    const auto it = cache_.find(key);
    if (it == cache_.end()) {
        return false;
    }
    list = it->second;
    return true;
}

void WeightObfuscator::StoreToCache(const CacheKey &key, const std::vector<uint32_t> &list)
{
    std::lock_guard lock(cacheMutex_);
    cache_.insert_or_assign(key, list);
}

int32_t WeightObfuscator::BuildActualObfList(const ObfOperation &op, bool custom, std::vector<uint32_t> &list,
                                             uint32_t *length)
{
    uint32_t n = 0;
    if (const int32_t status = GetObfListLen(op, custom, list, n); status != kOk) {
        return status;
    }
    if (op.obfType == MTP_COL_SHUFFLE_COEFFICIENT) {
        return kOk;
    }
    const CacheKey key{static_cast<int32_t>(op.obfType), custom, n};
    if (FindFromCache(key, list)) {
        return kOk;
    }
    // Built outside the lock: two threads missing the same key build equal
    // lists, and the second store overwrites the first with the same values.
    std::vector<uint32_t> built;
    int32_t status = kRefused;
    switch (op.obfType) {
    case ROW_SHUFFLE:
        status = BuildRowShuffle(op, n, built);
        break;
    case COL_SHUFFLE:
        status = BuildColShuffle(op, custom, n, built);
        break;
    case CUSTOM_COL_SHUFFLE:
        if (!custom) {
            return kRefused;
        }
        status = BuildCustomColShuffle(op, n, built);
        break;
    case COL_SHUFFLE_ADD_IN:
        status = BuildColShuffleAddIn(op, custom, n, built);
        break;
    case MTP_COL_SHUFFLE:
        status = BuildMtpColShuffle(op, n, built);
        break;
    case MUL_MASK:
    case MUL_MASK_2:
        status = BuildMulMask(op, custom, n, built);
        break;
    case COL_SHUFFLE_COEFFICIENT:
        status = BuildColShuffleCoefficient(op, custom, n, built);
        break;
    case SEGMENT_SWITCH:
    case SEGMENT_NEG:
        status = BuildSegmentSpecial(op, n, built);
        break;
    case SEGMENT_COL_SHUFFLE:
        status = BuildSegmentColShuffle(op, n, built);
        break;
    case MOE_COL_SHUFFLE:
        status = BuildMoeColShuffle(op, custom, n, built);
        break;
    case RESHAPE_SHUFFLE:
        status = BuildReshapeShuffle(op, n, built);
        break;
    case VL_COL_SHUFFLE:
        status = BuildVlColShuffle(op, n, built);
        break;
    default:
        return kRefused;
    }
    if (status != kOk) {
        return status;
    }
    StoreToCache(key, built);
    list = std::move(built);
    if (length != nullptr) {
        *length = n;
    }
    return kOk;
}

std::vector<uint32_t> WeightObfuscator::GenerateRandomSeedsByLength(uint32_t n, const std::vector<uint8_t> &addIn) const
{
    std::vector<uint32_t> words;
    // One stream request carries at most 2^32-1 bytes; a larger n must give
    // no words rather than a request whose byte count wrapped.
    if (n == 0 || uint64_t{n} * sizeof(uint32_t) > std::numeric_limits<uint32_t>::max()) {
        return words;
    }
    const int32_t status = kestrel::random::SeededWords(seed_, addIn, n, words);
    if (status == KESTREL_REFUSED) {
        // Memory or the digest/cipher could not be had: a passing failure. An
        // empty or identity list built from it would be cached and disagree
        // with the list another object derives from the same seed, so the
        // operation fails instead and nothing is cached.
        throw std::runtime_error("seeded stream unavailable");
    }
    if (status != KESTREL_OK) {
        words.clear();  // the seed itself is refused (too short): no words, as for every object with it
    }
    return words;
}

std::vector<uint32_t> WeightObfuscator::GenerateRandomObfList(const std::vector<uint32_t> &words) const
{
    std::vector<uint32_t> list(words.size());
    std::iota(list.begin(), list.end(), 0U);
    for (size_t i = list.size(); i-- > 1;) {
        const size_t j = words[i] % static_cast<uint32_t>(i + 1);
        std::swap(list[i], list[j]);
    }
    return list;
}

std::vector<uint32_t> WeightObfuscator::GenerateDeObfTensor(const std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> inverse(list.size());
    for (size_t j = 0; j < list.size(); ++j) {
        if (list[j] >= list.size()) {
            return {};  // not a permutation: no inverse (the shape check refuses it)
        }
        inverse[list[j]] = static_cast<uint32_t>(j);
    }
    return inverse;
}

namespace {

// FixFirstOccurrences makes each white value w < |list| a fixed point by
// swapping list[w] with the first entry that holds w. Quadratic; only used
// for lists with repeated values, where a position index cannot say which
// occurrence comes first after earlier swaps.
void FixFirstOccurrences(std::span<const uint32_t> white, std::vector<uint32_t> &list)
{
    for (const uint32_t w : white) {
        if (w >= list.size() || list[w] == w) {
            continue;
        }
        const auto it = std::find(list.begin(), list.end(), w);
        if (it != list.end()) {
            std::swap(list[w], *it);
        }
    }
}

}  // namespace

void WeightObfuscator::RestoreWhiteSet(const uint32_t *white, uint32_t count, std::vector<uint32_t> &list) const
{
    if (white == nullptr || count == 0 || list.empty()) {
        return;
    }
    const std::span<const uint32_t> values(white, count);
    const size_t m = list.size();
    const size_t absent = m;
    // position[v] is where value v stands; values of m or more are never
    // looked up, since only white values below m are moved.
    std::vector<size_t> position(m, absent);
    for (size_t r = 0; r < m; ++r) {
        const uint32_t v = list[r];
        if (v >= m) {
            continue;
        }
        if (position[v] != absent) {
            FixFirstOccurrences(values, list);
            return;
        }
        position[v] = r;
    }
    for (const uint32_t w : values) {
        if (w >= m || list[w] == w || position[w] == absent) {
            continue;
        }
        const size_t r = position[w];
        const uint32_t displaced = list[w];
        std::swap(list[w], list[r]);
        position[w] = w;
        if (displaced < m) {
            position[displaced] = r;
        }
    }
}
