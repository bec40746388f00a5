/* Seeded random streams and the weight obfuscator.
 *
 * Conventions of this family:
 *  - Functions return a 32-bit status: 0 is success, anything else a failure.
 *  - Seeds, additional inputs and output buffers belong to the caller; the
 *    library reads and writes them in place and never frees or wipes them.
 *  - The same seed, additional input and configuration give the same bytes
 *    on every machine and in every process: this is what lets one process
 *    undo what another obfuscated.
 *  - A WeightObfuscator is owned by the host from CreateWeightObfuscator to
 *    DestroyWeightObfuscator.
 */
#ifndef KESTREL_OBFUSCATION_H
#define KESTREL_OBFUSCATION_H

#include <stdint.h>

#include "kestrel/bytebuf.h"
#include "kestrel/export.h"
#include "kestrel/status.h"

#ifdef __cplusplus
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Seeded random streams ------------------------------------------- */

/* Statuses of the seeded streams besides KESTREL_OK and KESTREL_REFUSED. */
#define KESTREL_SEED_NULL_OR_EMPTY 0x01010001  /* null record or data pointer, or empty output */
#define KESTREL_SEED_ENTROPY_LENGTH 0x01060002 /* seed of 16 to 31 bytes */
#define KESTREL_SEED_NONCE_LENGTH 0x01060003   /* seed below 16 bytes */
#define KESTREL_SEED_ADDIN_LENGTH 0x01060005   /* addIn too long for the seed's mechanism */

/* GenerateRandomSeeds fills out->len bytes at out->data with the seeded
 * stream of seed and addIn (addIn->len 0: no additional input). A 32-byte
 * seed drives CTR_DRBG (AES-128, no derivation function, addIn at most 32
 * bytes), any other length of at least 32 bytes Hash_DRBG (SHA-256). The
 * first k bytes of a longer request equal a k-byte request. Returns 0, -1 if
 * the generator cannot be set up, 0x01010001 for a null record, a null data
 * pointer with a length, or an empty output, 0x01060003 for a seed below 16
 * bytes, 0x01060002 for one of 16 to 31 bytes, 0x01060005 for an addIn too
 * long for the seed's mechanism. Seed and addIn are read in place. */
KESTREL_EXPORT int32_t GenerateRandomSeeds(const ByteBuf *seed, const ByteBuf *addIn, ByteBuf *out);

/* GenerateLowPrecisionFloats maps count 32-bit words to coefficients of
 * magnitude 0.5 to 1.5 with four decimal places, written to out, the same
 * floats on every machine. Returns 0 (count 0 writes nothing). */
KESTREL_EXPORT int32_t GenerateLowPrecisionFloats(const uint32_t *values, uint64_t count, float *out);

/* GenerateRandomBytes fills buf with len non-reproducible random bytes from
 * a generator seeded by the kernel for this call only; concurrent calls are
 * all served. Returns 0, or -1 for len <= 0, a null buf or no entropy. */
KESTREL_EXPORT int32_t GenerateRandomBytes(int32_t len, uint8_t *buf);

#ifdef __cplusplus
} /* extern "C" */

/* GeneraterRandomSeedsList overwrites the count elements of *list (already
 * sized to count) with the seeded permutation of 0..count-1 (Fisher-Yates
 * from the top over the stream's little-endian words). Returns 0, or -1 and
 * leaves the list untouched when a pointer is null, count is 0, 4*count is
 * not below 2^31, the list has another size, or the stream cannot be drawn. */
extern "C" KESTREL_EXPORT int32_t GeneraterRandomSeedsList(const ByteBuf *seed, const ByteBuf *addIn, uint64_t count,
                                                           std::vector<uint32_t> *list);
#endif

/* ---- Weight obfuscator: records --------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* ObfConfig configures one WeightObfuscator; it is copied at creation. */
typedef struct ObfConfig {
    uint32_t colNum;
    uint32_t rowNum;
    uint32_t moeColNum;
    uint32_t moeColNumOverride;
    uint32_t segmentLen;
    uint32_t segmentDivisor;
    uint32_t vlColNum;
    uint32_t blockNum;
    double shuffleRatio;
    uint32_t isObfuscate;
    uint32_t *whiteSet;
    uint32_t whiteSetNum;
} ObfConfig;

#define KESTREL_MAX_DIMS 8

/* ObfOperation describes one operation on one tensor. */
typedef struct ObfOperation {
    uint32_t obfType;
    int32_t axis;
    int32_t startIdx;
    int32_t customLen;
    int32_t dimNum;
    uint32_t dims[KESTREL_MAX_DIMS];
    uint32_t dataType;
} ObfOperation;

/* Operation kinds (ObfOperation.obfType). */
typedef enum ObfType {
    ROW_SHUFFLE = 0,
    COL_SHUFFLE = 1,
    CUSTOM_COL_SHUFFLE = 2,
    COL_SHUFFLE_ADD_IN = 3,
    MTP_COL_SHUFFLE = 4,
    MUL_MASK = 5,
    MUL_MASK_2 = 6,
    COL_SHUFFLE_COEFFICIENT = 7,
    MTP_COL_SHUFFLE_COEFFICIENT = 8,
    SEGMENT_SWITCH = 9,
    SEGMENT_COL_SHUFFLE = 10,
    SEGMENT_NEG = 11,
    MOE_COL_SHUFFLE = 12,
    RESHAPE_SHUFFLE = 13,
    VL_COL_SHUFFLE = 14
} ObfType;

/* ---- Weight obfuscator: entry points ---------------------------------- */

#ifdef __cplusplus
class WeightObfuscator;
#else
typedef struct WeightObfuscator WeightObfuscator;
#endif

/* CreateWeightObfuscator returns a new WeightObfuscator holding private
 * copies of seed (seedLen bytes, 0 allowed), *config and its white set, owned
 * by the caller until DestroyWeightObfuscator; null if seed or config is null,
 * whiteSet is null with whiteSetNum above 0, or memory runs out. */
KESTREL_EXPORT WeightObfuscator *CreateWeightObfuscator(const uint8_t *seed, uint32_t seedLen, const ObfConfig *config);

/* Statuses of the obfuscator besides KESTREL_OK and KESTREL_REFUSED (-1). */
#define KESTREL_OBF_BAD_WINDOW (-2)      /* list value, axis size or window out of range */
#define KESTREL_OBF_LENGTH_MISMATCH (-3) /* the transform's output differs from len bytes */

/* ApplyWeightObfuscation writes the transformed tensor of the len bytes at src
 * to dst (room for len bytes) and returns 0; on failure it returns -1, -2 or
 * -3 and leaves dst untouched. dst may be src. */
KESTREL_EXPORT int32_t ApplyWeightObfuscation(WeightObfuscator *obfuscator, const uint8_t *src, uint32_t len,
                                              const ObfOperation *operation, uint8_t *dst);

/* DestroyWeightObfuscator releases the object and everything it holds; null
 * is accepted and ignored. */
KESTREL_EXPORT void DestroyWeightObfuscator(WeightObfuscator *obfuscator);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#include <compare>
#include <memory>
#include <utility>

namespace kestrel::obf {
struct Access;
}

/* kFixedAddIn is the additional input with which kinds 2, 3 and 13 draw
 * their words (10 ASCII bytes, no terminating zero). Every model obfuscated
 * with those kinds depends on it: it never changes. */
inline constexpr uint8_t kFixedAddIn[10] = {'k', 'e', 's', 't', 'r', 'e', 'l', 'o', 'b', 'f'};

namespace kestrel {

/* What each kind asks of its list and its tensor, known at compile time. The
 * library's kind table is checked against it when the library is built, and
 * tools that plan operations read it instead of deriving the rules again.
 * n is the list length the kind is given, m the entries its list has. */

/* Where a kind takes n from: the configuration field, or the operation's
 * customLen when the kind honours the custom flag (customLen > 0). */
enum class ObfLengthSource : uint8_t {
    kRows,         /* rowNum */
    kColsOrCustom, /* customLen when custom, else colNum */
    kCustom,       /* customLen only */
    kCols,         /* colNum */
    kSegment,      /* segmentLen, else colNum / segmentDivisor */
    kMoe,          /* customLen when custom, else moeColNumOverride, else moeColNum */
    kVl,           /* vlColNum */
};

/* How the size of the operation's axis must relate to m. */
enum class ObfAxisFit : uint8_t {
    kWindow,       /* startIdx + m within the axis */
    kMergedWindow, /* 5 dimensions whose last two multiply to 256, and m
                    * within axis 0 to 3 of the view with those two merged */
    kHalf,         /* the axis is exactly 2 m: the list reorders both halves */
    kGroup,        /* the axis is a multiple of m */
    kTwiceGroup,   /* the axis is a multiple of 2 m */
};

struct ObfKindFacts {
    ObfLengthSource length;
    bool blockWise;  /* m = blockNum * floor(n / blockNum) */
    bool halfList;   /* m = n / 2 (a list of bits) */
    bool takesStart; /* startIdx places the list on the axis (custom only) */
    ObfAxisFit axis;
};

/* Indexed by ObfType. Kind 8 composes the lists of kinds 3 and 7 and takes
 * their length; kinds 5 and 6 copy the tensor, but their list must still fit
 * its window. */
inline constexpr ObfKindFacts kObfKindFacts[] = {
    /* 0 ROW_SHUFFLE */ {ObfLengthSource::kRows, false, false, true, ObfAxisFit::kWindow},
    /* 1 COL_SHUFFLE */ {ObfLengthSource::kColsOrCustom, true, false, true, ObfAxisFit::kWindow},
    /* 2 CUSTOM_COL_SHUFFLE */ {ObfLengthSource::kCustom, false, false, true, ObfAxisFit::kWindow},
    /* 3 COL_SHUFFLE_ADD_IN */ {ObfLengthSource::kColsOrCustom, true, false, true, ObfAxisFit::kWindow},
    /* 4 MTP_COL_SHUFFLE */ {ObfLengthSource::kCols, true, false, false, ObfAxisFit::kHalf},
    /* 5 MUL_MASK */ {ObfLengthSource::kColsOrCustom, true, false, true, ObfAxisFit::kWindow},
    /* 6 MUL_MASK_2 */ {ObfLengthSource::kColsOrCustom, true, false, true, ObfAxisFit::kWindow},
    /* 7 COL_SHUFFLE_COEFFICIENT */ {ObfLengthSource::kColsOrCustom, true, false, true, ObfAxisFit::kWindow},
    /* 8 MTP_COL_SHUFFLE_COEFFICIENT */ {ObfLengthSource::kColsOrCustom, true, false, false, ObfAxisFit::kHalf},
    /* 9 SEGMENT_SWITCH */ {ObfLengthSource::kSegment, false, true, false, ObfAxisFit::kTwiceGroup},
    /* 10 SEGMENT_COL_SHUFFLE */ {ObfLengthSource::kSegment, false, false, false, ObfAxisFit::kGroup},
    /* 11 SEGMENT_NEG */ {ObfLengthSource::kSegment, false, true, false, ObfAxisFit::kTwiceGroup},
    /* 12 MOE_COL_SHUFFLE */ {ObfLengthSource::kMoe, false, false, false, ObfAxisFit::kGroup},
    /* 13 RESHAPE_SHUFFLE */ {ObfLengthSource::kCustom, false, false, false, ObfAxisFit::kMergedWindow},
    /* 14 VL_COL_SHUFFLE */ {ObfLengthSource::kVl, false, false, false, ObfAxisFit::kGroup},
};
static_assert(sizeof(kObfKindFacts) / sizeof(kObfKindFacts[0]) == VL_COL_SHUFFLE + 1, "one entry per ObfType");

}  // namespace kestrel

/* WeightObfuscator derives seeded index lists and reorders (or negates)
 * tensor elements with them. One object may be used by any number of threads
 * at once: seed, configuration and white set are read-only after creation, a
 * cache hit takes no lock and callers that hit never wait for each other;
 * only storing a list takes the cache's mutex. Destruction must not overlap
 * any other call. Statuses: 0 success, -1, -2 or -3 failure.
 *
 * The list cache keeps every list once for each direction, as built and (on
 * a de-obfuscating object) inverted, plus the composed list of kind 8; a hit
 * copies and inverts nothing. It holds at most kCacheLimitBytes of lists per
 * object: a list that would pass the bound is built for its call and not
 * kept, so results stay the same and only that call pays for the build. A
 * list that StoreToCache overwrites stays alive, and counted against the
 * bound, until the object is destroyed, since a call may still be using it.
 * A call refused for the size of its list builds nothing and keeps nothing. */
class KESTREL_EXPORT WeightObfuscator {
public:
    /* A cache entry is found by operation kind, custom flag and list length,
     * compared in that order. */
    struct CacheKey {
        int32_t kind;
        bool custom;
        uint32_t length;
        auto operator<=>(const CacheKey &) const = default;
    };

    /* The most bytes of lists one object's cache holds (256 MiB). */
    static constexpr uint64_t kCacheLimitBytes = uint64_t{256} << 20;

    /* Copies seed, config and the config's white set (which must hold
     * whiteSetNum values). Throws std::bad_alloc when memory runs out. */
    WeightObfuscator(const uint8_t *seed, uint32_t seedLen, const ObfConfig &config);
    ~WeightObfuscator();
    WeightObfuscator(const WeightObfuscator &) = delete;
    WeightObfuscator &operator=(const WeightObfuscator &) = delete;

    bool IsObfuscate() const { return isObfuscate_; }
    const ObfConfig &Config() const { return config_; }
    const std::vector<uint32_t> &WhiteSet() const { return whiteSet_; }
    /* CachedListBytes is the number of bytes of lists the cache holds now. */
    uint64_t CachedListBytes() const;

    /* ---- dispatch, list length, shape check, cache ---- */
    int32_t ApplyObfuscation(const std::vector<uint8_t> &in, const ObfOperation &op, std::vector<uint8_t> &out);
    /* length receives the list length when the list is newly built. */
    int32_t BuildActualObfList(const ObfOperation &op, bool custom, std::vector<uint32_t> &list,
                               uint32_t *length = nullptr);
    int32_t GetObfListLen(const ObfOperation &op, bool custom, std::vector<uint32_t> &list, uint32_t &length) const;
    int32_t CheckModelLayer(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                            const ObfOperation &op) const;
    bool FindFromCache(const CacheKey &key, std::vector<uint32_t> &list) const;
    void StoreToCache(const CacheKey &key, const std::vector<uint32_t> &list);

    /* ---- list primitives ---- */
    /* n words of the seed's stream; none for n 0, 4*n of 2^32 or more, a
     * seed the generator refuses, or a generator that cannot run. */
    std::vector<uint32_t> GenerateRandomSeedsByLength(uint32_t n, const std::vector<uint8_t> &addIn) const;
    std::vector<uint32_t> GenerateRandomObfList(const std::vector<uint32_t> &words) const;
    std::vector<uint32_t> GenerateDeObfTensor(const std::vector<uint32_t> &list) const;
    void RestoreWhiteSet(const uint32_t *white, uint32_t count, std::vector<uint32_t> &list) const;
    std::vector<uint32_t> SegmentedObfTensor(const std::vector<uint32_t> &words, uint32_t n, bool inverse,
                                             double ratio) const;
    std::vector<uint32_t> GenerateShuffledIndices(const std::vector<uint32_t> &words, uint32_t k) const;
    void ApplyMapping(const std::vector<uint32_t> &indices, uint32_t base, uint32_t count, bool inverse,
                      std::vector<uint32_t> &out) const;
    std::vector<uint32_t> CalObfCoeRandomList(uint32_t n) const;

    /* ---- list builders, one per kind; each replaces list and returns 0, or
     * -1 (list untouched) when the generator cannot run for want of memory
     * or a digest: a passing failure that must not leave an empty or identity
     * list where another object with the same seed derives a real one ---- */
    int32_t BuildRowShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildColShuffle(const ObfOperation &op, bool custom, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildCustomColShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildColShuffleAddIn(const ObfOperation &op, bool custom, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildMtpColShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildMulMask(const ObfOperation &op, bool custom, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildColShuffleCoefficient(const ObfOperation &op, bool custom, uint32_t n,
                                       std::vector<uint32_t> &list) const;
    int32_t BuildSegmentSpecial(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildSegmentColShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildMoeColShuffle(const ObfOperation &op, bool custom, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildReshapeShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;
    int32_t BuildVlColShuffle(const ObfOperation &op, uint32_t n, std::vector<uint32_t> &list) const;

    /* ---- window gather (kinds 0, 1, 2, 3, 7) ---- */
    int32_t HandleShuffle(const std::vector<uint8_t> &in, const ObfOperation &op, const std::vector<uint32_t> &list,
                          std::vector<uint8_t> &out, uint32_t elementSize) const;
    int32_t LayerPartColObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list, const ObfOperation &op,
                            std::vector<uint8_t> &out, uint32_t elementSize, uint32_t start) const;
    int32_t Process1DTensorObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                               const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize,
                               uint32_t start) const;
    int32_t ProcessMultiDTensorObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                                   const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize,
                                   uint32_t start, uint32_t axisLen, uint32_t outer, uint32_t inner) const;

    /* ---- grouped, split and composite gathers ---- */
    int32_t HandleMtpColShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                                const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                uint32_t elementSize) const;
    int32_t HandleMulMask(const std::vector<uint8_t> &in, const ObfOperation &op, const std::vector<uint32_t> &list,
                          std::vector<uint8_t> &out, uint32_t elementSize) const;
    /* Ignores list: fetches or builds the lists of kinds 3 and 7 itself. */
    int32_t HandleMtpColShuffleCoefficient(const std::vector<uint8_t> &in, const ObfOperation &op,
                                           const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                           uint32_t elementSize);
    int32_t HandleSegmentColShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                                    const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                    uint32_t elementSize) const;
    int32_t HandleMoeColShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                                const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                uint32_t elementSize) const;
    int32_t HandleReshapeShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                                 const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                 uint32_t elementSize) const;
    int32_t HandleVlColShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                               const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                               uint32_t elementSize) const;
    int32_t HandleSegmentShuffle(const std::vector<uint8_t> &in, const ObfOperation &op,
                                 const std::vector<uint32_t> &list, std::vector<uint8_t> &out,
                                 uint32_t elementSize) const;
    int32_t LayerSplitColObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list, const ObfOperation &op,
                             std::vector<uint8_t> &out, uint32_t elementSize) const;
    int32_t LayerSegmentColObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &list,
                               const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize) const;

    /* ---- segment negation and switch ---- */
    int32_t HandleSegmentNeg(const std::vector<uint8_t> &in, const ObfOperation &op, const std::vector<uint32_t> &bits,
                             std::vector<uint8_t> &out, uint32_t elementSize) const;
    int32_t HandleSegmentSwitch(const std::vector<uint8_t> &in, const ObfOperation &op,
                                const std::vector<uint32_t> &bits, std::vector<uint8_t> &out,
                                uint32_t elementSize) const;
    int32_t LayerSegmentNegObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &bits,
                               const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize) const;
    int32_t LayerSegmentSwitchObf(const std::vector<uint8_t> &in, const std::vector<uint32_t> &bits,
                                  const ObfOperation &op, std::vector<uint8_t> &out, uint32_t elementSize) const;
    std::vector<std::pair<uint32_t, uint32_t>> BuildSwapIndices(const std::vector<uint32_t> &bits, uint32_t m) const;
    int32_t BuildStridesAndBlocks(const ObfOperation &op, uint32_t elementSize, std::vector<uint32_t> &strides,
                                  uint32_t &total, uint32_t &outer, uint32_t &axisBlock, uint32_t &sliceBytes,
                                  uint32_t &inner) const;
    int32_t PerformDataSwapping(std::vector<uint8_t> &data, const ObfOperation &op, uint32_t elementSize, uint32_t m,
                                const std::vector<uint32_t> &strides, uint32_t outer, uint32_t axisBlock,
                                uint32_t sliceBytes, uint32_t inner,
                                const std::vector<std::pair<uint32_t, uint32_t>> &pairs) const;
    uint32_t ComputeOffset(const std::vector<uint32_t> &index, const std::vector<uint32_t> &shape, uint32_t n) const;

    /* WordsAvailable tells whether the seed gives count words with (or
     * without) the fixed additional input, without drawing them. */
    bool WordsAvailable(uint32_t count, bool fixedAddIn) const;

    /* The seed, the list cache and the rest of the state the library keeps
     * to itself. */
    struct Internals;

private:
    friend struct kestrel::obf::Access;
    /* DrawWords sets words to n words of the seed's stream: none (and 0) for
     * a draw the seed or n rules out, -1 when the generator cannot run. */
    int32_t DrawWords(uint32_t n, const std::vector<uint8_t> &addIn, std::vector<uint32_t> &words) const;
    /* CoefficientWords is CalObfCoeRandomList with the draw's status. */
    int32_t CoefficientWords(uint32_t n, std::vector<uint32_t> &words) const;

    ObfConfig config_;  // whole copy; config_.whiteSet is never followed
    bool isObfuscate_;
    std::vector<uint32_t> whiteSet_;        // private copy, in the caller's order
    std::unique_ptr<Internals> internals_;  // seed (wiped on destruction) and list cache
};

/* Transform decisions. The first one is part of the obfuscated format:
 * changing it breaks restoring models obfuscated by earlier builds.
 *  - Kinds 9 and 11 on 1-byte elements (dataType 3) flip bit 7, the sign bit
 *    of the 8-bit float formats, as they flip bit 15 and bit 31 of 2- and
 *    4-byte elements; the two directions stay exact inverses.
 *  - A tensor shorter than its shape is refused before any byte is read:
 *    -1 from the entry points and the gathers, -3 from LayerSegmentNegObf
 *    (its status for elements past the tensor). Longer tensors are accepted
 *    and their bytes past the shape are copied unchanged (kind 9 alone
 *    needs the exact shape).
 *  - A list value outside its window, group or half is refused with -2
 *    rather than read from a neighbouring slice or past the tensor.
 *  - A shape with a size of 0 holds no element: a call that passes the
 *    checks on its axis copies the tensor unchanged, on both roads. */
#endif /* __cplusplus */

#endif /* KESTREL_OBFUSCATION_H */
