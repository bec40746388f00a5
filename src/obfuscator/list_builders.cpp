// The index-list builders of every kind that has one (all but 8) and the
// block-wise construction five of them share. A seeded draw that the seed
// rules out gives no words: an empty permutation (refused by the shape
// check) or an identity block-wise list. A generator that cannot run fails
// the build with its status.
#include <cmath>
#include <iterator>
#include <numeric>

#include "kestrel/obfuscation.h"
#include "base/status.h"
#include "obfuscator/internal.h"

namespace {

const std::vector<uint8_t> kNoAddIn;

std::vector<uint8_t> FixedAddIn()
{
    return {std::begin(kFixedAddIn), std::end(kFixedAddIn)};
}

// UnitRatio bounds a share to [0, 1] (NaN counts as 0): outside it the
// ceiling would not fit an unsigned count, or blocks would overlap and the
// list would stop being a permutation.
double UnitRatio(double ratio)
{
    if (!(ratio > 0.0)) {
        return 0.0;
    }
    return ratio > 1.0 ? 1.0 : ratio;
}

// Below this magnitude the coefficient share counts as zero.
constexpr double kZeroRatio = 0.00001;

}  // namespace

std::vector<uint32_t> WeightObfuscator::GenerateShuffledIndices(const std::vector<uint32_t> &words, uint32_t k) const
{
    std::vector<uint32_t> indices(k);
    std::iota(indices.begin(), indices.end(), 0U);
    for (uint32_t i = k; i-- > 1;) {
        const uint32_t v = words.empty() ? i : words[i % words.size()];
        std::swap(indices[i], indices[v % (i + 1)]);
    }
    return indices;
}

void WeightObfuscator::ApplyMapping(const std::vector<uint32_t> &indices, uint32_t base, uint32_t count, bool inverse,
                                    std::vector<uint32_t> &out) const
{
    const auto append = [&](uint32_t value, uint32_t position) {
        const auto v = static_cast<int32_t>(value);
        out.push_back(base + (v >= 0 && static_cast<uint32_t>(v) < count ? static_cast<uint32_t>(v) : position));
    };
    if (!inverse) {
        for (size_t i = 0; i < indices.size(); ++i) {
            append(indices[i], static_cast<uint32_t>(i));
        }
        return;
    }
    if (count == 0) {
        return;
    }
    // Entries missing from indices, or not below count, are skipped rather
    // than written outside the inverse.
    std::vector<uint32_t> inv(count);
    const size_t known = std::min<size_t>(count, indices.size());
    for (size_t i = 0; i < known; ++i) {
        if (indices[i] < count) {
            inv[indices[i]] = static_cast<uint32_t>(i);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        append(inv[i], i);
    }
}

std::vector<uint32_t> WeightObfuscator::SegmentedObfTensor(const std::vector<uint32_t> &words, uint32_t n, bool inverse,
                                                           double ratio) const
{
    std::vector<uint32_t> result;
    const uint32_t blocks = config_.blockNum;
    if (blocks == 0) {
        return result;  // no blocks, no list (refused by the shape check)
    }
    const uint32_t blockLen = n / blocks;
    const auto share = static_cast<uint32_t>(std::ceil(UnitRatio(ratio) * blockLen));
    result.reserve(static_cast<size_t>(blocks) * blockLen);
    for (uint32_t s = 0; s < blocks; ++s) {
        const size_t first = std::min(static_cast<size_t>(s) * share, words.size());
        const size_t last = std::min(first + share, words.size());
        const std::vector<uint32_t> sub(words.begin() + static_cast<ptrdiff_t>(first),
                                        words.begin() + static_cast<ptrdiff_t>(last));
        const uint32_t base = s * blockLen;
        ApplyMapping(GenerateShuffledIndices(sub, share), base, share, inverse, result);
        for (uint32_t p = base + share; p < base + blockLen; ++p) {
            result.push_back(p);
        }
    }
    return result;
}

int32_t WeightObfuscator::CoefficientWords(uint32_t n, std::vector<uint32_t> &words) const
{
    const double ratio = config_.shuffleRatio;
    if (std::fabs(ratio) < kZeroRatio) {
        words.clear();
        if (config_.blockNum == 0) {
            return KESTREL_OK;
        }
        const uint32_t blockLen = n / config_.blockNum;
        words.reserve(static_cast<size_t>(config_.blockNum) * blockLen);
        for (uint32_t s = 0; s < config_.blockNum; ++s) {
            for (uint32_t i = 0; i < blockLen; ++i) {
                words.push_back(i);
            }
        }
        return KESTREL_OK;
    }
    const auto count = static_cast<uint32_t>(std::ceil(static_cast<double>(n) * UnitRatio(ratio)));
    return DrawWords(count, kNoAddIn, words);
}

std::vector<uint32_t> WeightObfuscator::CalObfCoeRandomList(uint32_t n) const
{
    std::vector<uint32_t> words;
    if (CoefficientWords(n, words) != KESTREL_OK) {
        words.clear();
    }
    return words;
}

int32_t WeightObfuscator::BuildRowShuffle(const ObfOperation &, uint32_t n, std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> words;
    KESTREL_GUARD(DrawWords(n, kNoAddIn, words));
    std::vector<uint32_t> rows = GenerateRandomObfList(words);
    RestoreWhiteSet(whiteSet_.data(), static_cast<uint32_t>(whiteSet_.size()), rows);
    list = std::move(rows);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildColShuffle(const ObfOperation &, bool, uint32_t n, std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> words;
    KESTREL_GUARD(DrawWords(n, kNoAddIn, words));
    list = SegmentedObfTensor(words, n, false, 1.0);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildCustomColShuffle(const ObfOperation &, uint32_t n, std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> words;
    KESTREL_GUARD(DrawWords(n, FixedAddIn(), words));
    list = GenerateRandomObfList(words);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildColShuffleAddIn(const ObfOperation &, bool, uint32_t n,
                                               std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> words;
    KESTREL_GUARD(DrawWords(n, FixedAddIn(), words));
    list = SegmentedObfTensor(words, n, false, 1.0);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildMtpColShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const
{
    return BuildColShuffle(op, false, n, list);
}

int32_t WeightObfuscator::BuildMulMask(const ObfOperation &, bool, uint32_t n, std::vector<uint32_t> &list) const
{
    // A share of 0 leaves every block in place, so no words are drawn.
    list = SegmentedObfTensor({}, n, true, 0.0);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildColShuffleCoefficient(const ObfOperation &, bool, uint32_t n,
                                                     std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> words;
    KESTREL_GUARD(CoefficientWords(n, words));
    list = SegmentedObfTensor(words, n, true, config_.shuffleRatio);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildSegmentSpecial(const ObfOperation &, uint32_t n, std::vector<uint32_t> &list) const
{
    // Half of a permutation of h values is odd: the low bits are a balanced
    // choice of floor(h/2) positions.
    std::vector<uint32_t> words;
    KESTREL_GUARD(DrawWords(n / 2, kNoAddIn, words));
    std::vector<uint32_t> bits = GenerateRandomObfList(words);
    for (uint32_t &b : bits) {
        b &= 1U;
    }
    list = std::move(bits);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildSegmentColShuffle(const ObfOperation &, uint32_t n, std::vector<uint32_t> &list) const
{
    std::vector<uint32_t> words;
    KESTREL_GUARD(DrawWords(n, kNoAddIn, words));
    list = GenerateRandomObfList(words);
    return KESTREL_OK;
}

int32_t WeightObfuscator::BuildMoeColShuffle(const ObfOperation &op, bool, uint32_t n,
                                             std::vector<uint32_t> &list) const
{
    return BuildSegmentColShuffle(op, n, list);
}

int32_t WeightObfuscator::BuildReshapeShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const
{
    return BuildCustomColShuffle(op, n, list);
}

int32_t WeightObfuscator::BuildVlColShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const
{
    return BuildSegmentColShuffle(op, n, list);
}
