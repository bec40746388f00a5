// The list cache: what a call keeps, what a refused call does not keep, the
// bound on what one object holds, and hits that share one list object.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "obfuscator/fixture.h"
#include "obfuscator/internal.h"
#include "obfuscator/transforms.h"

namespace {

using kestrel::obf::ListCache;
using kestrel::obf::SharedList;
using obftest::Config;
using obftest::Make;
using obftest::Op;

SharedList ListOf(std::vector<uint32_t> v)
{
    return std::make_shared<const std::vector<uint32_t>>(std::move(v));
}

int32_t Apply(WeightObfuscator *obf, const ObfOperation &op, std::vector<uint8_t> in)
{
    std::vector<uint8_t> out(in.size());
    return ApplyWeightObfuscation(obf, in.data(), static_cast<uint32_t>(in.size()), &op, out.data());
}

TEST(ListCacheBound, KeepsWhatFitsAndHandsBackTheRest)
{
    ListCache cache(64);  // room for 16 words
    const WeightObfuscator::CacheKey a{1, false, 8};
    const WeightObfuscator::CacheKey b{1, true, 8};
    const WeightObfuscator::CacheKey c{3, false, 8};
    const SharedList eight = ListOf(obftest::Identity(8));

    EXPECT_EQ(cache.KeepBuilt(a, eight), eight);
    // The applied list of an obfuscating object is the built one: no more bytes.
    EXPECT_EQ(cache.KeepApplied(a, eight), eight);
    EXPECT_EQ(cache.Bytes(), 32U);
    // A racing builder gets the list kept first.
    EXPECT_EQ(cache.KeepBuilt(a, ListOf(obftest::Identity(8))), eight);

    const SharedList other = ListOf(obftest::Identity(8));
    EXPECT_EQ(cache.KeepBuilt(b, other), other);
    EXPECT_EQ(cache.Bytes(), 64U);

    // Past the bound: used by its caller, not kept, nothing else dropped.
    const SharedList extra = ListOf({1, 0});
    EXPECT_EQ(cache.KeepBuilt(c, extra), extra);
    EXPECT_EQ(cache.Built(c), nullptr);
    EXPECT_EQ(cache.Bytes(), 64U);

    // A replaced list stays held and counted (a call may still read it), so
    // the new one must fit beside it: here it does not, and a holds nothing.
    cache.Replace(a, ListOf({0, 1, 2}));
    EXPECT_EQ(cache.Built(a), nullptr);
    EXPECT_EQ(cache.Applied(a), nullptr);
    EXPECT_EQ(cache.Bytes(), 64U);
    EXPECT_EQ(*eight, obftest::Identity(8));
}

TEST(ListCacheBound, ReplacedListsStayReadableAndCounted)
{
    const WeightObfuscator::CacheKey a{1, false, 8};
    ListCache roomy(80);
    const SharedList first = roomy.KeepBuilt(a, ListOf(obftest::Identity(8)));
    roomy.Replace(a, ListOf({0, 1, 2}));
    EXPECT_EQ(*roomy.Built(a), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(roomy.Applied(a), nullptr);
    EXPECT_EQ(*first, obftest::Identity(8));
    EXPECT_EQ(roomy.Bytes(), 32U + 12U);
    // 44 + 40 bytes pass the bound: the key is left without a list.
    roomy.Replace(a, ListOf(obftest::Identity(10)));
    EXPECT_EQ(roomy.Built(a), nullptr);
    EXPECT_EQ(roomy.Bytes(), 44U);
}

TEST(ObfCache, HitsShareOneListPerDirection)
{
    auto deobf = Make(Config(false));
    const ObfOperation op = Op(SEGMENT_COL_SHUFFLE, {2, 8}, 1);
    ASSERT_EQ(Apply(deobf.get(), op, obftest::Tensor(32)), 0);
    // The list as built and its inverse, 4 words each.
    EXPECT_EQ(deobf->CachedListBytes(), 32U);
    const kestrel::obf::KindInfo &info = *kestrel::obf::KindOf(SEGMENT_COL_SHUFFLE);
    SharedList first;
    SharedList second;
    ASSERT_EQ(kestrel::obf::AppliedList(*deobf, info, op, false, 4, first), 0);
    ASSERT_EQ(kestrel::obf::AppliedList(*deobf, info, op, false, 4, second), 0);
    EXPECT_EQ(first, second);  // one object, neither copied nor inverted again
    std::vector<uint32_t> built;
    ASSERT_TRUE(deobf->FindFromCache({SEGMENT_COL_SHUFFLE, false, 4}, built));
    EXPECT_EQ(*first, deobf->GenerateDeObfTensor(built));
    ASSERT_EQ(Apply(deobf.get(), op, obftest::Tensor(32)), 0);
    EXPECT_EQ(deobf->CachedListBytes(), 32U);
}

TEST(ObfCache, CompositeKeepsItsComposedListOnce)
{
    for (const bool obfuscate : {true, false}) {
        SCOPED_TRACE(obfuscate);
        ObfConfig c = Config(obfuscate);
        c.colNum = 8;  // two blocks of 4: lists of 8, the axis 16
        auto obf = Make(c);
        const ObfOperation op = Op(MTP_COL_SHUFFLE_COEFFICIENT, {2, 16}, 1);
        ASSERT_EQ(Apply(obf.get(), op, obftest::Tensor(64)), 0);
        // Lists of kinds 3 and 7 (and their inverses on a de-obfuscating
        // object), then the composed list of the 16 positions.
        const uint64_t lists = obfuscate ? 2 * 32 : 4 * 32;
        EXPECT_EQ(obf->CachedListBytes(), lists + 64);
        ASSERT_EQ(Apply(obf.get(), op, obftest::Tensor(64)), 0);
        EXPECT_EQ(obf->CachedListBytes(), lists + 64);
        std::vector<uint32_t> none;
        EXPECT_FALSE(obf->FindFromCache({MTP_COL_SHUFFLE_COEFFICIENT, false, 8}, none));
    }
}

// Tests of the refusals follow: each is decided by the size of the list
// alone, so it must build nothing (a list of 2^28 words takes a second and a
// gigabyte; blockNum 2^32-1 used to walk four billion empty blocks).
TEST(ObfCache, RefusalsDecidedByTheListSizeBuildNothing)
{
    struct Case {
        const char *what;
        uint32_t kind;
        std::vector<uint32_t> dims;
        int32_t axis;
        int32_t customLen;
        uint32_t blockNum;
        size_t seedLen;
        int32_t status;
    };
    const Case cases[] = {
        {"column shuffle past the axis", COL_SHUFFLE, {4, 4}, 1, 1 << 28, 2, 64, -1},
        {"mask past the axis", MUL_MASK, {4, 4}, 1, 1 << 28, 2, 64, -1},
        {"coefficient list past the axis", COL_SHUFFLE_COEFFICIENT, {4, 4}, 1, 1 << 28, 2, 64, -1},
        {"customLen INT_MAX", COL_SHUFFLE_ADD_IN, {4, 4}, 1, INT_MAX, 2, 64, -1},
        {"custom permutation past the axis", CUSTOM_COL_SHUFFLE, {4, 4}, 1, INT_MAX, 2, 64, -1},
        {"expert shuffle past the axis", MOE_COL_SHUFFLE, {4, 4}, 1, 1 << 28, 2, 64, -1},
        {"composite past the axis", MTP_COL_SHUFFLE_COEFFICIENT, {4, 4}, 1, 1 << 28, 2, 64, -1},
        {"more blocks than positions", COL_SHUFFLE, {4, 8}, 1, 0, 0xFFFFFFFF, 64, -1},
        {"composite with more blocks than positions", MTP_COL_SHUFFLE_COEFFICIENT, {4, 16}, 1, 0, 0xFFFFFFFF, 64, -1},
        {"reshape list past the merged axis", RESHAPE_SHUFFLE, {1, 1, 1, 16, 16}, 3, 1 << 28, 2, 64, -2},
        // 4 * INT_MAX bytes are past one stream request: no words, an empty list.
        {"reshape list of no words", RESHAPE_SHUFFLE, {1, 1, 1, 16, 16}, 3, INT_MAX, 2, 64, -1},
        {"reshape of the wrong shape", RESHAPE_SHUFFLE, {1, 1, 1, 8, 16}, 3, INT_MAX, 2, 64, -1},
        {"permutation from a seed that gives no words", SEGMENT_COL_SHUFFLE, {4, 8}, 1, 0, 2, 16, -1},
        {"group gather on an axis no multiple of the list", SEGMENT_COL_SHUFFLE, {4, 6}, 1, 0, 2, 64, -2},
        {"split-half on an axis not twice the list", MTP_COL_SHUFFLE, {4, 12}, 1, 0, 2, 64, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ObfConfig c = Config();
        c.blockNum = k.blockNum;
        auto obf = Make(c, obftest::Seed(k.seedLen));
        const ObfOperation op = Op(k.kind, k.dims, k.axis, k.customLen, 0, 3);
        size_t bytes = 1;
        for (const uint32_t d : k.dims) {
            bytes *= d;
        }
        EXPECT_EQ(Apply(obf.get(), op, obftest::Tensor(bytes)), k.status);
        EXPECT_EQ(obf->CachedListBytes(), 0U);
        // The same operation through the vector road.
        std::vector<uint8_t> out;
        EXPECT_EQ(obf->ApplyObfuscation(obftest::Tensor(bytes), op, out), k.status);
        EXPECT_EQ(obf->CachedListBytes(), 0U);
    }
}

// A negative start is refused before any list is built, for every kind and
// whatever the custom flag: it used to widen the list-length guard, so that
// the mask kinds built a list of 2^31 - 1 entries for an 8 x 8 tensor.
TEST(ObfCache, NegativeStartIsRefusedForEveryKindAndBuildsNothing)
{
    for (uint32_t kind = 0; kind <= VL_COL_SHUFFLE; ++kind) {
        for (const int32_t customLen : {0, 4, INT_MAX}) {
            for (const int32_t startIdx : {-1, INT_MIN}) {
                SCOPED_TRACE("kind " + std::to_string(kind) + ", customLen " + std::to_string(customLen) +
                             ", startIdx " + std::to_string(startIdx));
                for (const bool obfuscate : {true, false}) {
                    auto obf = Make(Config(obfuscate));
                    const ObfOperation op = kind == RESHAPE_SHUFFLE
                                                ? Op(kind, {1, 1, 1, 16, 16}, 3, customLen, startIdx, 3)
                                                : Op(kind, {8, 8}, 1, customLen, startIdx, 3);
                    const size_t bytes = kind == RESHAPE_SHUFFLE ? 256 : 64;
                    std::vector<uint8_t> out(bytes, 0xA5);
                    const std::vector<uint8_t> in = obftest::Tensor(bytes);
                    EXPECT_EQ(
                        ApplyWeightObfuscation(obf.get(), in.data(), static_cast<uint32_t>(bytes), &op, out.data()),
                        -1);
                    EXPECT_EQ(out, std::vector<uint8_t>(bytes, 0xA5));
                    std::vector<uint8_t> viaVector = {42};
                    EXPECT_EQ(obf->ApplyObfuscation(in, op, viaVector), -1);
                    EXPECT_EQ(viaVector, std::vector<uint8_t>{42});
                    EXPECT_EQ(obf->CachedListBytes(), 0U);
                }
            }
        }
    }
}

}  // namespace
