// WeightObfuscator state: creation, list lengths, the shape check, the list
// cache and the list primitives (words, permutation, inversion, white set).
#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <numeric>

#include "kestrel/obfuscation.h"
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"
#include "random/stream.h"

namespace kestrel::obf {

// ---- the list cache ------------------------------------------------------------

size_t ListCache::BucketOf(const CacheKey &key)
{
    const uint64_t h = (uint64_t{static_cast<uint32_t>(key.kind)} << 33 | uint64_t{key.custom} << 32 | key.length) *
                       0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(h >> 56) % kBuckets;
}

uint64_t ListCache::SizeOf(const SharedList &list)
{
    return list == nullptr ? 0 : list->size() * sizeof(uint32_t);
}

SharedList ListCache::Borrowed(const List *list)
{
    // The aliasing constructor with no owner: copies of it count nothing.
    return list == nullptr ? nullptr : SharedList(SharedList(), list);
}

ListCache::Node *ListCache::Find(const CacheKey &key) const
{
    // Acquire pairs with the release that published each node, so its key
    // and next are seen as written.
    for (Node *n = buckets_[BucketOf(key)].load(std::memory_order_acquire); n != nullptr;
         n = n->next.load(std::memory_order_acquire)) {
        if (n->key == key) {
            return n;
        }
    }
    return nullptr;
}

ListCache::Node &ListCache::FindOrAdd(const CacheKey &key)
{
    if (Node *n = Find(key); n != nullptr) {
        return *n;
    }
    auto node = std::make_unique<Node>(key);
    std::atomic<Node *> &head = buckets_[BucketOf(key)];
    node->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    Node &added = *node;
    nodes_.push_back(std::move(node));
    head.store(&added, std::memory_order_release);
    return added;
}

bool ListCache::Fits(uint64_t more) const
{
    return more <= limit_ && bytes_ <= limit_ - more;
}

const ListCache::List *ListCache::Hold(SharedList list)
{
    bytes_ += SizeOf(list);
    const List *raw = list.get();
    held_.push_back(std::move(list));
    return raw;
}

SharedList ListCache::Built(const CacheKey &key) const
{
    const Node *n = Find(key);
    return n == nullptr ? nullptr : Borrowed(n->built.load(std::memory_order_acquire));
}

SharedList ListCache::Applied(const CacheKey &key) const
{
    const Node *n = Find(key);
    return n == nullptr ? nullptr : Borrowed(n->applied.load(std::memory_order_acquire));
}

SharedList ListCache::KeepBuilt(const CacheKey &key, SharedList list)
{
    MutexLock lock(mutex_);
    if (const Node *n = Find(key); n != nullptr && n->built.load(std::memory_order_relaxed) != nullptr) {
        return Borrowed(n->built.load(std::memory_order_relaxed));  // another caller built the same list first
    }
    if (!Fits(SizeOf(list))) {
        return list;  // used for this call only
    }
    Node &n = FindOrAdd(key);
    const List *held = Hold(std::move(list));
    n.built.store(held, std::memory_order_release);
    return Borrowed(held);
}

SharedList ListCache::KeepApplied(const CacheKey &key, SharedList list)
{
    MutexLock lock(mutex_);
    Node *found = Find(key);
    if (found != nullptr && found->applied.load(std::memory_order_relaxed) != nullptr) {
        return Borrowed(found->applied.load(std::memory_order_relaxed));
    }
    // The built list itself (an obfuscating object) is held already.
    if (found != nullptr && list.get() == found->built.load(std::memory_order_relaxed)) {
        found->applied.store(list.get(), std::memory_order_release);
        return Borrowed(list.get());
    }
    if (!Fits(SizeOf(list))) {
        return list;
    }
    Node &n = FindOrAdd(key);
    const List *held = Hold(std::move(list));
    n.applied.store(held, std::memory_order_release);
    return Borrowed(held);
}

void ListCache::Replace(const CacheKey &key, SharedList list)
{
    MutexLock lock(mutex_);
    Node *n = Find(key);
    if (n != nullptr) {
        // The old lists stay held: a call may still be reading them.
        n->applied.store(nullptr, std::memory_order_release);
        n->built.store(nullptr, std::memory_order_release);
    }
    if (!Fits(SizeOf(list))) {
        return;
    }
    Node &slot = n != nullptr ? *n : FindOrAdd(key);
    slot.built.store(Hold(std::move(list)), std::memory_order_release);
}

uint64_t ListCache::Bytes() const
{
    MutexLock lock(mutex_);
    return bytes_;
}

// ---- lists through the cache ---------------------------------------------------

Status BuiltList(const WeightObfuscator &self, const KindInfo &info, const ObfOperation &op, bool custom, uint32_t n,
                 SharedList &list)
{
    ListCache &cache = Access::Of(self).cache;
    const CacheKey key{static_cast<int32_t>(op.obfType), custom, n};
    if (SharedList hit = cache.Built(key); hit != nullptr) {
        list = std::move(hit);
        return KESTREL_OK;
    }
    // Built outside the lock: two callers missing the same key build equal
    // lists, and the first one kept serves both from then on.
    auto built = std::make_shared<std::vector<uint32_t>>();
    KESTREL_GUARD(info.build(self, op, custom, n, *built));
    // An empty list serves no call: handed back, never kept.
    list = built->empty() ? SharedList(std::move(built)) : cache.KeepBuilt(key, std::move(built));
    return KESTREL_OK;
}

Status AppliedList(const WeightObfuscator &self, const KindInfo &info, const ObfOperation &op, bool custom, uint32_t n,
                   SharedList &list)
{
    if (self.IsObfuscate() || !info.inverts) {
        return BuiltList(self, info, op, custom, n, list);
    }
    ListCache &cache = Access::Of(self).cache;
    const CacheKey key{static_cast<int32_t>(op.obfType), custom, n};
    if (SharedList hit = cache.Applied(key); hit != nullptr) {
        list = std::move(hit);
        return KESTREL_OK;
    }
    SharedList built;
    KESTREL_GUARD(BuiltList(self, info, op, custom, n, built));
    auto inverse = std::make_shared<const std::vector<uint32_t>>(self.GenerateDeObfTensor(*built));
    list = inverse->empty() ? SharedList(std::move(inverse)) : cache.KeepApplied(key, std::move(inverse));
    return KESTREL_OK;
}

}  // namespace kestrel::obf

using kestrel::Status;
using kestrel::obf::Access;

WeightObfuscator::WeightObfuscator(const uint8_t *seed, uint32_t seedLen, const ObfConfig &config)
    : config_(config), isObfuscate_(config.isObfuscate != 0),
      whiteSet_(config.whiteSet, config.whiteSet + (config.whiteSet != nullptr ? config.whiteSetNum : 0)),
      internals_(std::make_unique<Internals>())
{
    if (internals_->seed.Assign({seed, seedLen}) != KESTREL_OK) {
        throw std::bad_alloc();
    }
}

// The seed's buffer wipes itself.
WeightObfuscator::~WeightObfuscator() = default;

uint64_t WeightObfuscator::CachedListBytes() const
{
    return internals_->cache.Bytes();
}

int32_t WeightObfuscator::GetObfListLen(const ObfOperation &op, bool custom, std::vector<uint32_t> &list,
                                        uint32_t &length) const
{
    const kestrel::obf::KindInfo *info = kestrel::obf::KindOf(op.obfType);
    KESTREL_ENSURE(info != nullptr, KESTREL_REFUSED);
    if (info->length == kestrel::obf::LengthSource::kNone) {
        list.clear();  // its transform builds its own two lists
        length = 0;
        return KESTREL_OK;
    }
    const uint32_t n = kestrel::obf::ListLength(*info, config_, op, custom);
    KESTREL_ENSURE(n != 0, KESTREL_REFUSED);
    length = n;
    return KESTREL_OK;
}

int32_t WeightObfuscator::CheckModelLayer(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                                          const ObfOperation &op) const
{
    return kestrel::obf::CheckLayer(in.size(), list.size(), op);
}

bool WeightObfuscator::FindFromCache(const CacheKey &key, std::vector<uint32_t> &list) const
{
    const kestrel::obf::SharedList hit = internals_->cache.Built(key);
    if (hit == nullptr) {
        return false;
    }
    list = *hit;
    return true;
}

void WeightObfuscator::StoreToCache(const CacheKey &key, const std::vector<uint32_t> &list)
{
    internals_->cache.Replace(key, std::make_shared<const std::vector<uint32_t>>(list));
}

int32_t WeightObfuscator::BuildActualObfList(const ObfOperation &op, bool custom, std::vector<uint32_t> &list,
                                             uint32_t *length)
{
    uint32_t n = 0;
    KESTREL_GUARD(GetObfListLen(op, custom, list, n));
    const kestrel::obf::KindInfo &info = *kestrel::obf::KindOf(op.obfType);
    if (info.build == nullptr) {
        return KESTREL_OK;  // kind 8: no list, no cache
    }
    const CacheKey key{static_cast<int32_t>(op.obfType), custom, n};
    if (const kestrel::obf::SharedList hit = internals_->cache.Built(key); hit != nullptr) {
        list = *hit;
        return KESTREL_OK;
    }
    kestrel::obf::SharedList built;
    KESTREL_GUARD(kestrel::obf::BuiltList(*this, info, op, custom, n, built));
    list = *built;
    if (length != nullptr) {
        *length = n;
    }
    return KESTREL_OK;
}

bool WeightObfuscator::WordsAvailable(uint32_t count, bool fixedAddIn) const
{
    return count != 0 && uint64_t{count} * sizeof(uint32_t) <= std::numeric_limits<uint32_t>::max() &&
           kestrel::random::LengthsAccepted(internals_->seed.size(), fixedAddIn ? sizeof kFixedAddIn : 0);
}

int32_t WeightObfuscator::DrawWords(uint32_t n, const std::vector<uint8_t> &addIn, std::vector<uint32_t> &words) const
{
    words.clear();
    // One stream request carries at most 2^32-1 bytes; a larger n gives no
    // words rather than a request whose byte count wrapped. A seed the
    // generator refuses gives none either, as for every object with it.
    if (n == 0 || uint64_t{n} * sizeof(uint32_t) > std::numeric_limits<uint32_t>::max() ||
        !kestrel::random::LengthsAccepted(internals_->seed.size(), addIn.size())) {
        return KESTREL_OK;
    }
    // Otherwise a failure is a passing one (memory, the digest or cipher):
    // an empty or identity list built from it would be cached and disagree
    // with the list another object derives from the same seed, so it fails
    // the operation instead.
    return kestrel::random::SeededWords(internals_->seed.span(), addIn, n, words);
}

std::vector<uint32_t> WeightObfuscator::GenerateRandomSeedsByLength(uint32_t n, const std::vector<uint8_t> &addIn) const
{
    std::vector<uint32_t> words;
    if (DrawWords(n, addIn, words) != KESTREL_OK) {
        words.clear();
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
