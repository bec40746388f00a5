// What the files of the obfuscator share: statuses, the custom flag, the
// geometry of a shape, the shape check, the list cache and the object's
// private state.
#ifndef KESTREL_SRC_OBFUSCATOR_INTERNAL_H
#define KESTREL_SRC_OBFUSCATOR_INTERNAL_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/secret.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "kestrel/obfuscation.h"
#include "obfuscator/kernels.h"

namespace kestrel::obf {

// A transform that yields no bytes (negation of a tensor shorter than one
// element): the vector methods succeed without writing their output, the
// exported call reports KESTREL_OBF_LENGTH_MISMATCH. Never leaves the folder.
inline constexpr int32_t kNoOutput = 1;

inline constexpr uint32_t kMaxKind = VL_COL_SHUFFLE;

// IsCustom is the custom flag: the operation carries its own list length.
[[nodiscard]] inline bool IsCustom(const ObfOperation &op)
{
    return op.customLen > 0;
}

// ElementSize returns the byte size of one element of dataType: 2 for 1,
// 1 for 3, 4 for every other code.
[[nodiscard]] uint32_t ElementSize(uint32_t dataType);

// Geometry is an operation's shape seen along its axis, computed once and in
// 64 bits. Every product saturates at UINT64_MAX, so a shape that no tensor
// can hold never fits one, and a shape that fits has exact factors.
struct Geometry {
    AxisView view;        // outer, axisLen (0 for an axis outside dims), inner
    uint64_t shapeBytes;  // bytes of the full shape; UINT64_MAX for a dimNum outside 1..8

    [[nodiscard]] bool FitsIn(size_t tensorBytes) const { return shapeBytes <= tensorBytes; }
};

// GeometryOf is the geometry of op along op.axis for elements of elementSize
// bytes; dims past dimNum are not read.
[[nodiscard]] Geometry GeometryOf(const ObfOperation &op, uint32_t elementSize);

// GeometryAlong is the same for an explicit view (outer, axisLen, inner).
[[nodiscard]] Geometry GeometryAlong(const AxisView &view);

// CheckLayer is the shape check for a list of listSize entries on a tensor of
// tensorBytes bytes: 0, or KESTREL_REFUSED for an empty list or tensor, a
// negative startIdx, a dimension count above 8, an axis out of range, or
// (kinds other than 13) startIdx + listSize past dims[axis].
[[nodiscard]] Status CheckLayer(size_t tensorBytes, uint64_t listSize, const ObfOperation &op);

// SharedList is a list as the cache keeps it: built once, never changed. A
// list the cache holds is handed out without its owner (no reference count
// to touch): it lives as long as the object, which is all a call needs.
using SharedList = std::shared_ptr<const std::vector<uint32_t>>;
using CacheKey = WeightObfuscator::CacheKey;

// ListCache keeps, per key, the list as built and the list the object
// applies (its inverse on a de-obfuscating object, the same list otherwise,
// the composed list for kind 8), so that a hit copies and inverts nothing.
// It holds at most limitBytes of lists: a list that would pass the bound is
// handed back to its caller and not kept.
//
// Any thread may call any method. A lookup takes no lock and writes no
// shared memory: keys sit in a table of buckets that only ever grows, and
// every list it has held stays alive, and counted against the bound, until
// the cache is destroyed, so a list replaced while a call still uses it
// stays valid. Writers take the mutex.
class ListCache {
public:
    explicit ListCache(uint64_t limitBytes) : limit_(limitBytes) {}
    ListCache(const ListCache &) = delete;
    ListCache &operator=(const ListCache &) = delete;

    [[nodiscard]] SharedList Built(const CacheKey &key) const;
    [[nodiscard]] SharedList Applied(const CacheKey &key) const;

    // KeepBuilt stores list as the built list of key unless key holds one
    // already, and returns the list now in use (the one already held wins, so
    // racing builders end up sharing one object).
    [[nodiscard]] SharedList KeepBuilt(const CacheKey &key, SharedList list) EXCLUDES(mutex_);
    // KeepApplied is the same for the applied list.
    [[nodiscard]] SharedList KeepApplied(const CacheKey &key, SharedList list) EXCLUDES(mutex_);
    // Replace makes list the built list of key and clears its applied list.
    // The lists it held stay alive and counted; list is kept only if it fits.
    void Replace(const CacheKey &key, SharedList list) EXCLUDES(mutex_);

    // Bytes of the lists held now, replaced ones included; a list held in
    // both roles counts once.
    [[nodiscard]] uint64_t Bytes() const EXCLUDES(mutex_);

private:
    using List = std::vector<uint32_t>;
    // A key's slots, published once and never removed.
    struct Node {
        explicit Node(const CacheKey &k) : key(k) {}
        const CacheKey key;
        std::atomic<const List *> built{nullptr};
        std::atomic<const List *> applied{nullptr};
        std::atomic<Node *> next{nullptr};  // set once, before the node is published
    };
    static constexpr size_t kBuckets = 256;

    [[nodiscard]] static size_t BucketOf(const CacheKey &key);
    [[nodiscard]] static uint64_t SizeOf(const SharedList &list);
    [[nodiscard]] static SharedList Borrowed(const List *list);
    [[nodiscard]] Node *Find(const CacheKey &key) const;
    [[nodiscard]] Node &FindOrAdd(const CacheKey &key) REQUIRES(mutex_);
    [[nodiscard]] bool Fits(uint64_t more) const REQUIRES(mutex_);
    // Hold takes ownership of list until the cache is destroyed and counts it.
    [[nodiscard]] const List *Hold(SharedList list) REQUIRES(mutex_);

    std::array<std::atomic<Node *>, kBuckets> buckets_{};
    mutable Mutex mutex_;
    std::vector<std::unique_ptr<Node>> nodes_ GUARDED_BY(mutex_);
    std::vector<SharedList> held_ GUARDED_BY(mutex_);
    uint64_t bytes_ GUARDED_BY(mutex_) = 0;
    const uint64_t limit_;
};

}  // namespace kestrel::obf

// The object's state that the public header does not show: the seed in a
// buffer that wipes itself, and the list cache.
struct WeightObfuscator::Internals {
    kestrel::SecretBuffer seed;
    kestrel::obf::ListCache cache{WeightObfuscator::kCacheLimitBytes};
};

namespace kestrel::obf {

// Access reaches the state of an object for the files of this folder.
struct Access {
    [[nodiscard]] static WeightObfuscator::Internals &Of(const WeightObfuscator &self) { return *self.internals_; }
};

}  // namespace kestrel::obf

#endif  // KESTREL_SRC_OBFUSCATOR_INTERNAL_H
