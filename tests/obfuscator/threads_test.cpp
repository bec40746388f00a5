// One object serving eight threads at once over mixed kinds: the cache
// starts empty, so threads race to build and store the same lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "obfuscator/fixture.h"

namespace {

using obftest::Op;

// Objects from this function differ only in direction. The sizes stay the same, so an object made
// with true and one made with false can undo each other's work on the same operation.
ObfConfig SharedConfig(bool obfuscate)
{
    return obftest::ConfigWith(
        obfuscate, {.rowNum = 16, .colNum = 32, .blockNum = 4, .segmentLen = 16, .moeColNum = 8, .vlColNum = 8});
}

std::vector<ObfOperation> MixedOperations()
{
    return {
        Op(ROW_SHUFFLE, {16, 24}, 0),
        Op(COL_SHUFFLE, {8, 32}, 1, 0, 0, 3),
        Op(CUSTOM_COL_SHUFFLE, {8, 40}, 1, 20, 4, 0),
        Op(COL_SHUFFLE_ADD_IN, {4, 32, 2}, 1),
        Op(MTP_COL_SHUFFLE, {8, 64}, 1),
        Op(COL_SHUFFLE_COEFFICIENT, {8, 32}, 1),
        Op(MTP_COL_SHUFFLE_COEFFICIENT, {8, 64}, 1, 0, 0, 0),
        Op(SEGMENT_SWITCH, {8, 32}, 1),
        Op(SEGMENT_COL_SHUFFLE, {8, 48}, 1, 0, 0, 3),
        Op(SEGMENT_NEG, {8, 32}, 1, 0, 0, 0),
        Op(MOE_COL_SHUFFLE, {8, 24}, 1),
        Op(RESHAPE_SHUFFLE, {2, 1, 2, 16, 16}, 3, 256),
        Op(VL_COL_SHUFFLE, {16, 8}, 0, 0, 0, 3),
    };
}

// The element width follows dataType: 2 bytes for 1, 1 byte for 3 and 4 bytes for anything else.
// {8, 32} with dataType 3 gives 256 bytes, and {8, 40} with dataType 0 gives 1280.
size_t Bytes(const ObfOperation &op)
{
    size_t bytes = op.dataType == 1 ? 2 : op.dataType == 3 ? 1 : 4;
    for (int32_t d = 0; d < op.dimNum; ++d)
        bytes *= op.dims[d];
    return bytes;
}

// A refused call comes back as an empty vector, which can't equal any non-empty expected tensor,
// so the threads count a failure and a wrong result the same way.
std::vector<uint8_t> Transform(WeightObfuscator *obf, const ObfOperation &op, const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out(in.size());
    if (ApplyWeightObfuscation(obf, in.data(), static_cast<uint32_t>(in.size()), &op, out.data()) != 0) {
        out.clear();
    }
    return out;
}

TEST(ObfThreads, OneObjectServesEightThreadsOverMixedKinds)
{
    const std::vector<ObfOperation> ops = MixedOperations();
    std::vector<std::vector<uint8_t>> inputs;
    // inputs and expected run parallel to ops: index k names the same operation in all three. They
    // are filled before any thread starts and only read afterwards, so they need no lock.
    std::vector<std::vector<uint8_t>> expected;
    {
        // The expected bytes come from a private object of the same seed.
        const obftest::Obfuscator reference = obftest::Make(SharedConfig(true));
        for (const ObfOperation &op : ops) {
            inputs.push_back(obftest::Tensor(Bytes(op)));
            expected.push_back(Transform(reference.get(), op, inputs.back()));
            ASSERT_FALSE(expected.back().empty()) << "kind " << op.obfType;
        }
    }
    // This is a new object rather than the reference, whose calls above have already run every
    // kind.
    const obftest::Obfuscator obf = obftest::Make(SharedConfig(true));
    const obftest::Obfuscator deobf = obftest::Make(SharedConfig(false));
    // Threads only count mismatches. An ASSERT inside the lambda would leave just that lambda, so
    // the verdict is given once, after the joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        // The rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 20; ++round) {
                // With 13 operations, the starts 5t mod 13 are 0, 5, 10, 2, 7, 12, 4 and 9, so no
                // two threads begin a round on the same kind. Each round moves every start on by
                // one.
                for (size_t i = 0; i < ops.size(); ++i) {
                    // Each thread walks the kinds from its own starting point.
                    const size_t k = (i + t * 5 + round) % ops.size();
                    const std::vector<uint8_t> y = Transform(obf.get(), ops[k], inputs[k]);
                    if (y != expected[k] || Transform(deobf.get(), ops[k], y) != inputs[k])
                        ++mismatches;
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Calls that read a cached list while another thread overwrites it: every
// call sees the old list or the new one, whole, and none blocks the others.
TEST(ObfThreads, ReadersSeeOneWholeListWhileItIsReplaced)
{
    const ObfOperation op = Op(SEGMENT_COL_SHUFFLE, {4, 64}, 1, 0, 0, 3);
    // The 16 in the key equals segmentLen in SharedConfig and the length of both lists, so the
    // calls on op pick up the stored list.
    const WeightObfuscator::CacheKey key{SEGMENT_COL_SHUFFLE, false, 16};
    std::vector<uint32_t> reversed(16);
    for (uint32_t i = 0; i < 16; ++i)
        reversed[i] = 15 - i;
    const std::vector<std::vector<uint32_t>> lists = {obftest::Identity(16), reversed};
    const std::vector<uint8_t> in = obftest::Tensor(Bytes(op));
    std::vector<std::vector<uint8_t>> expected;
    // Each list gets an object of its own with the list stored before the call, which yields the
    // full result for that list alone.
    for (const std::vector<uint32_t> &list : lists) {
        const obftest::Obfuscator reference = obftest::Make(SharedConfig(true));
        reference->StoreToCache(key, list);
        expected.push_back(Transform(reference.get(), op, in));
        ASSERT_FALSE(expected.back().empty());
    }
    const obftest::Obfuscator obf = obftest::Make(SharedConfig(true));
    // The first list goes in before the readers start. Otherwise an early reader could run on a
    // list built from the seed, which need match neither expected result.
    obf->StoreToCache(key, lists[0]);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::vector<uint8_t> y = Transform(obf.get(), op, in);
                if (y != expected[0] && y != expected[1])
                    ++mismatches;
            }
        });
    }
    // Each store keeps the list it replaces: 64 bytes a round, well inside the bound.
    for (int round = 0; round < 200; ++round)
        obf->StoreToCache(key, lists[round % 2]);
    // The flag is raised only after the last store, so readers overlap the replacements. Each
    // reader finishes its current call and then leaves its loop.
    done = true;
    for (std::thread &th : readers)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // One store before the readers and 200 in the loop make 201 lists of 16 four-byte values, 64
    // bytes each: 12864 bytes. Replaced lists still count, since a reader may be using one.
    EXPECT_EQ(obf->CachedListBytes(), 201U * 64U);
}

}  // namespace
