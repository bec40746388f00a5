// The process-wide obfuscation dictionary and its inverse.
#include <utility>

#include "dict/internal.h"
#include "random/stream.h"

namespace kestrel::dict {

bool AsSpan(const ByteBuf *buf, std::span<const uint8_t> &out)
{
    if (buf == nullptr || (buf->data == nullptr && buf->len != 0)) {
        return false;
    }
    out = buf->data == nullptr ? std::span<const uint8_t>{} : std::span<const uint8_t>(buf->data, buf->len);
    return true;
}

void PinReservedKeys(std::span<uint32_t> perm, std::span<uint32_t> inverse, std::span<const uint32_t> reserved)
{
    const size_t n = perm.size();
    for (const uint32_t k : reserved) {
        if (k >= n) {
            continue;
        }
        // A permutation holds k exactly once, so its recorded position is
        // the first (and only) match of a search from the start.
        const uint32_t j = inverse[k];
        const uint32_t displaced = perm[k];
        perm[j] = displaced;
        inverse[displaced] = j;
        perm[k] = k;
        inverse[k] = k;
    }
}

GenerateDict &GenerateDict::GetInstance()
{
    static GenerateDict instance;
    return instance;
}

int32_t GenerateDict::Generate(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                               std::span<const uint32_t> reserved, uint64_t dictSize)
{
    if (dictSize == 0 || dictSize > kMaxListCount) {
        return KESTREL_REFUSED;
    }
    // Built aside and published only on success, so a failure keeps the
    // previous dictionaries and readers never see a half-built one.
    std::vector<uint32_t> perm(dictSize);
    if (random::SeededPermutation(seed, addIn, perm) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    std::vector<uint32_t> inverse(dictSize);
    for (uint32_t i = 0; i < perm.size(); ++i) {
        inverse[perm[i]] = i;
    }
    PinReservedKeys(perm, inverse, reserved);

    {
        WriterLock lock(mutex_);
        deObfDict.swap(perm);
        obfDict.swap(inverse);
    }
    return KESTREL_OK;  // the previous tables are freed here, outside the lock
}

uint32_t GenerateDict::ObfValue(uint32_t key) const
{
    ReaderLock lock(mutex_);
    return key < obfDict.size() ? obfDict[key] : key;
}

uint32_t GenerateDict::DeObfValue(uint32_t key) const
{
    ReaderLock lock(mutex_);
    return key < deObfDict.size() ? deObfDict[key] : key;
}

size_t GenerateDict::Size() const
{
    ReaderLock lock(mutex_);
    return deObfDict.size();
}

}  // namespace kestrel::dict
