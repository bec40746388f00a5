// The life cycle of a seed against the simulated agent: register it on
// every die, obfuscate tensors with it, fetch it back through the
// authenticated exchange, restore the tensors byte for byte with the
// fetched bytes, delete it. And what ObfRegSeed and ObfQuerySeed leave
// behind when they fail.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/obfuscation.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "seedclient/export_seed.h"
#include "support/child.h"
#include "support/seed_agent.h"

namespace kestrel::testing {
namespace {

using agentsim::Knobs;

constexpr uint32_t kDomain = 12;

// info holds raw pointers into bytes, name and the caller's ids, so a Seed must stay where it was
// built: a copy's info would still point into the first object. The ids vector must outlive it and
// must not grow.
struct Seed {
    std::vector<uint8_t> bytes;
    std::string name = "model-seed";
    RegSeedInfo info{};
    // Without ids, deviceIds stays null and the count 0, which registers the seed on all dies.
    explicit Seed(std::vector<uint32_t> *ids = nullptr)
    {
        for (size_t i = 0; i < 64; ++i) {
            // The cast keeps the low byte: i = 0, 1, 2 give 3, 160 and 61. The factor is odd, so
            // the 64 values are all different and a shifted or cut seed cannot compare equal.
            bytes.push_back(static_cast<uint8_t>(0x9D * i + 3));
        }
        info.domainId = kDomain;
        info.mkName = name.data();
        info.seed = bytes.data();
        info.seedLen = static_cast<uint32_t>(bytes.size());
        info.mkType = 1;
        if (ids != nullptr) {
            info.deviceIds = ids->data();
            info.deviceIdCount = static_cast<uint32_t>(ids->size());
        }
    }
};

// Obfuscates a tensor of each element size with seed, so that only the
// same seed restores it.
struct Tensors {
    static constexpr uint32_t kRows = 16;
    static constexpr uint32_t kCols = 24;
    struct One {
        uint32_t dataType;  // 3: 1-byte, 1: 2-byte, 0: 4-byte elements
        uint32_t elem;
        std::vector<uint8_t> original;
        std::vector<uint8_t> obfuscated;
    };
    std::vector<One> all;

    // Both directions use the same operation; whether rows are shuffled or put back is decided by
    // the ObfConfig alone.
    static ObfOperation Operation(uint32_t dataType)
    {
        ObfOperation op{};
        op.obfType = ROW_SHUFFLE;
        op.axis = 0;
        op.dimNum = 2;
        op.dims[0] = kRows;
        op.dims[1] = kCols;
        op.dataType = dataType;
        return op;
    }
    static ObfConfig Config(bool obfuscate)
    {
        ObfConfig c{};
        c.rowNum = kRows;
        c.blockNum = 1;
        c.isObfuscate = obfuscate ? 1 : 0;
        return c;
    }
    explicit Tensors(const std::vector<uint8_t> &seed)
    {
        const ObfConfig config = Config(true);
        WeightObfuscator *obf = CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config);
        EXPECT_NE(obf, nullptr);
        // Pairs of dataType and element size. With 16 x 24 elements the tensors take 384, 768 and
        // 1536 bytes.
        for (const auto &[type, elem] : {std::pair{3u, 1u}, std::pair{1u, 2u}, std::pair{0u, 4u}}) {
            One t{type, elem, std::vector<uint8_t>(kRows * kCols * elem), {}};
            for (size_t i = 0; i < t.original.size(); ++i) {
                // i * 7 alone repeats every 256 bytes, so in the 4-byte tensor, with rows of 96
                // bytes, row 8 at offset 768 would equal row 0. Adding i / 13 starts row 8 with 59
                // instead of 0, so swapping the two is visible.
                t.original[i] = static_cast<uint8_t>(i * 7 + i / 13);
            }
            t.obfuscated.resize(t.original.size());
            const ObfOperation op = Operation(type);
            EXPECT_EQ(ApplyWeightObfuscation(obf, t.original.data(), static_cast<uint32_t>(t.original.size()), &op,
                                             t.obfuscated.data()),
                      0);
            EXPECT_NE(t.obfuscated, t.original);
            all.push_back(std::move(t));
        }
        DestroyWeightObfuscator(obf);
    }
    // RestoredBy is true when fetched restores every tensor byte for byte.
    [[nodiscard]] bool RestoredBy(const ByteBuf &fetched) const
    {
        const ObfConfig config = Config(false);
        WeightObfuscator *deobf = CreateWeightObfuscator(fetched.data, fetched.len, &config);
        if (deobf == nullptr) {
            return false;
        }
        bool ok = true;
        for (const One &t : all) {
            std::vector<uint8_t> restored(t.obfuscated.size());
            const ObfOperation op = Operation(t.dataType);
            ok = ok &&
                 ApplyWeightObfuscation(deobf, t.obfuscated.data(), static_cast<uint32_t>(t.obfuscated.size()), &op,
                                        restored.data()) == 0 &&
                 restored == t.original;
        }
        DestroyWeightObfuscator(deobf);
        return ok;
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    // The pause between export retries is process-wide; zero keeps failing queries from slowing
    // the tests.
    void SetUp() override { seedclient::SetExportRetryPauseForTest(0); }
    void TearDown() override
    {
        // Restored ahead of the assertions, because a failed ASSERT returns from TearDown at once.
        seedclient::SetExportRetryPauseForTest(1000);
        ASSERT_EQ(g_sslCtx, nullptr);
        ASSERT_TRUE(g_isTlsConn);
    }
    static std::vector<uint8_t> Bytes(const ByteBuf &b) { return {b.data, b.data + b.len}; }
    // A file that cannot be opened reads as an empty string, so callers must check for that before
    // they search the text.
    static std::string ReadFile(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
};

TEST_F(LifecycleTest, RegisterQueryRestoreDelete)
{
    SeedWorld w(3);
    Seed seed;
    const Tensors tensors(seed.bytes);
    const SecretInfo secret = w.secret();
    ASSERT_EQ(ObfRegSeed(w.conf(), &seed.info, &secret), 0);
    for (uint32_t die = 0; die < 3; ++die) {
        const auto entries = w.sim().Entries(die);
        ASSERT_EQ(entries.size(), 1u) << die;
        EXPECT_EQ(entries[0].seed, seed.bytes);
        // The whole PSK area, though the PSK text is shorter.
        EXPECT_EQ(entries[0].pskLen, static_cast<uint32_t>(KESTREL_PSK_MAX_LEN));
    }
    // Makes sure the pskLen check above means something: a PSK of full length would give the same
    // number either way.
    ASSERT_LT(w.psk().size(), size_t{KESTREL_PSK_MAX_LEN});

    struct Query {
        const char *name;
        bool noDies;
        std::vector<uint32_t> ids;
        std::vector<int> dies;  // the dies the exchanges named (-1: none)
    };
    // All three dies hold the seed, so the first one asked answers and no other is tried. The list
    // {2, 0} therefore ends at die 2, which shows that the caller's order is kept.
    const std::vector<Query> queries = {
        {"no die", true, {}, {-1}},
        {"all dies", false, {}, {0}},
        {"indexes {2, 0}", false, {2, 0}, {2}},
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        Knobs k;
        k.keys.reportNoDies = q.noDies;
        w.sim().SetKnobs(k);
        // Drops the records of the registration and of earlier queries, so the frames counted
        // below belong to this query.
        w.sim().ClearRecords();
        std::vector<uint32_t> ids = q.ids;
        const DeviceIdList list{ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size())};
        ByteBuf fetched{};
        ASSERT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, &list), 0);
        EXPECT_EQ(Bytes(fetched), seed.bytes);
        EXPECT_TRUE(tensors.RestoredBy(fetched));
        SecureFreeBytes(&fetched);
        std::vector<int> dies;
        for (const auto &f : w.Frames(52)) {
            dies.push_back(f.die);
        }
        EXPECT_EQ(dies, q.dies);
        // ObfQuerySeed always asks with request type 0: tags 52 and 1.
        size_t requests = 0;
        // Records whose inner is 0 are passed over. A second key request would fail the count even
        // if it went to the same die.
        for (const auto &r : w.sim().Records()) {
            if (r.inner > 0) {
                EXPECT_EQ(r.inner, 52);
                ++requests;
            }
        }
        EXPECT_EQ(requests, 1u);
    }

    w.sim().SetKnobs(Knobs{});
    DelSeedInfo del{};
    del.domainId = kDomain;
    del.mkName = seed.name.data();
    del.seedType = 1;
    ASSERT_EQ(ObfDelSeed(w.conf(), &del), 0);
    for (uint32_t die = 0; die < 3; ++die) {
        EXPECT_TRUE(w.sim().Entries(die).empty()) << die;
    }
    ByteBuf fetched{};
    // The agent's own code comes back unchanged, and the buffer stays null, so there is nothing to
    // free.
    EXPECT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), agentsim::kKeyNoSeed);
    EXPECT_EQ(fetched.data, nullptr);

    // The PSK never reached a log record.
    const std::string log = ReadFile(w.logFile());
    // An unreadable log would also contain no PSK, so the search below needs a log with text in
    // it.
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(w.psk()), std::string::npos);
}

// A seed registered on a subset of the dies is found through that subset,
// and with no dies from wherever it was registered last.
TEST_F(LifecycleTest, QueryFindsTheDiesThatHoldTheSeed)
{
    SeedWorld w(3);
    // Declared before seed because seed.info points into it.
    std::vector<uint32_t> onTwo{2};
    Seed seed(&onTwo);
    const SecretInfo secret = w.secret();
    ASSERT_EQ(ObfRegSeed(w.conf(), &seed.info, &secret), 0);
    EXPECT_TRUE(w.sim().Entries(0).empty());
    ASSERT_EQ(w.sim().Entries(2).size(), 1u);

    w.sim().ClearRecords();
    ByteBuf fetched{};
    ASSERT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 0);
    EXPECT_EQ(Bytes(fetched), seed.bytes);
    SecureFreeBytes(&fetched);
    std::vector<int> dies;
    for (const auto &f : w.Frames(52)) {
        dies.push_back(f.die);
    }
    // A null list asks the dies in index order; the misses on 0 and 1 do not end the search.
    EXPECT_EQ(dies, (std::vector<int>{0, 1, 2}));

    Knobs k;
    k.keys.reportNoDies = true;
    w.sim().SetKnobs(k);
    ASSERT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 0);
    EXPECT_EQ(Bytes(fetched), seed.bytes);
    SecureFreeBytes(&fetched);
}

// A bad address is refused before anything else: before the secret file
// is read, without a context left behind; the next operation sets its
// context up again.
TEST_F(LifecycleTest, BadAddressIsRefusedFirstAndLeavesNothingBehind)
{
    SeedWorld w(2);
    Seed seed;
    // The file does not exist, so reading it before checking the address would leave the stat
    // message in the log.
    SecretInfo missing = w.secret();
    missing.secretFile = "/nonexistent/secret.hex";
    w.conf()->serverIp = "127.0.0.256";
    EXPECT_EQ(ObfRegSeed(w.conf(), &seed.info, &missing), 1);
    EXPECT_FALSE(w.logs().Has("Stat secret file failed."));
    EXPECT_TRUE(w.logs().Has("Failed to format the input ip."));
    ByteBuf fetched{};
    // A usable secret this time, which leaves the address as the only reason for the refusal.
    const SecretInfo secret = w.secret();
    EXPECT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 1);
    EXPECT_EQ(g_sslCtx, nullptr);
    EXPECT_EQ(w.sim().Connections(), 0u);

    w.conf()->serverIp = "127.0.0.1";
    ASSERT_EQ(ObfRegSeed(w.conf(), &seed.info, &secret), 0);
    ASSERT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 0);
    EXPECT_EQ(Bytes(fetched), seed.bytes);
    SecureFreeBytes(&fetched);
    EXPECT_FALSE(w.logs().Has("Ssl ctx is not null"));
}

// After a query that failed in the exchange, the next one works.
TEST_F(LifecycleTest, AFailedQueryDoesNotSpoilTheNext)
{
    SeedWorld w(1);
    Seed seed;
    const SecretInfo secret = w.secret();
    ASSERT_EQ(ObfRegSeed(w.conf(), &seed.info, &secret), 0);
    Knobs k;
    k.keys.wrongServerToken = true;
    w.sim().SetKnobs(k);
    ByteBuf fetched{};
    EXPECT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), KESTREL_SEED_ERR_SERVER_TOKEN);
    // Only the agent's answer was spoiled; the seed is still registered and needs no second
    // registration.
    w.sim().SetKnobs(Knobs{});
    ASSERT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 0);
    EXPECT_EQ(Bytes(fetched), seed.bytes);
    SecureFreeBytes(&fetched);
}

// Registration speaks through TLS: with the plain-TCP switch on it is
// refused before it connects.
TEST_F(LifecycleTest, RegistrationNeedsTls)
{
    SeedWorld w(1);
    Seed seed;
    const SecretInfo secret = w.secret();
    // Selects plain TCP in the global state before the library call, which must respect that
    // choice and not replace it.
    ASSERT_EQ(InitGlobalSslCtx(w.conf(), false), 0);
    EXPECT_EQ(ObfRegSeed(w.conf(), &seed.info, &secret), 1);
    EXPECT_EQ(w.sim().Connections(), 0u);
    // This test created the context itself, so it has to release it, or TearDown fails.
    DestroySslCtx();
}

// The query's two sealed messages share one key and IV, so over plain TCP
// it runs only against an agent on loopback, with a warning; elsewhere it
// is refused before anything is read or sent.
TEST_F(LifecycleTest, QueryOverPlainTcpOnlyOnLoopback)
{
    Knobs k;
    k.keys.reportNoDies = true;
    SeedWorld w(1, k, SeedWorld::kDefaultPsk, /*tls=*/false);
    const SecretInfo secret = w.secret();
    const std::string warning =
        "ObfQuerySeed runs over plain TCP on loopback: the key material is not protected by TLS.";
    {
        ASSERT_EQ(InitGlobalSslCtx(nullptr, false), 0);
        ByteBuf fetched{};
        EXPECT_NE(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 1);
        SecureFreeBytes(&fetched);
        EXPECT_EQ(w.logs().Count(warning), 1u);
        EXPECT_GT(w.sim().Connections(), 0u);
    }
    // The simulator counts a connection when its side of it ends, which may
    // come after the query returned: let the count settle first.
    (void)WaitUntil(
        [&] {
            const uint64_t seen = w.sim().Connections();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return w.sim().Open() == 0 && w.sim().Connections() == seen;
        },
        std::chrono::seconds(10));
    for (const char *ip : {"192.0.2.1", "10.0.0.1", "128.0.0.1"}) {
        SCOPED_TRACE(ip);
        const uint64_t before = w.sim().Connections();
        w.conf()->serverIp = ip;
        ASSERT_EQ(InitGlobalSslCtx(nullptr, false), 0);
        ByteBuf fetched{};
        EXPECT_EQ(ObfQuerySeed(w.conf(), &secret, &fetched, nullptr), 1);
        EXPECT_EQ(fetched.data, nullptr);
        EXPECT_TRUE(w.logs().Has("ObfQuerySeed over plain TCP is refused for an agent that is not on loopback."));
        EXPECT_EQ(w.sim().Connections(), before);
        EXPECT_EQ(g_sslCtx, nullptr);
        EXPECT_TRUE(g_isTlsConn);
    }
}

// One argument is null at a time and the others are valid, so the code can come from nothing else.
// The device list is left out because null is a legal value there.
TEST_F(LifecycleTest, MissingRecordsAreRefused)
{
    SeedWorld w(1);
    Seed seed;
    const SecretInfo secret = w.secret();
    ByteBuf out{};
    EXPECT_EQ(ObfRegSeed(nullptr, &seed.info, &secret), KESTREL_ERR_INVALID);
    EXPECT_EQ(ObfRegSeed(w.conf(), nullptr, &secret), KESTREL_ERR_INVALID);
    EXPECT_EQ(ObfRegSeed(w.conf(), &seed.info, nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(ObfQuerySeed(nullptr, &secret, &out, nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(ObfQuerySeed(w.conf(), nullptr, &out, nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(ObfQuerySeed(w.conf(), &secret, nullptr, nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(w.sim().Connections(), 0u);
}

}  // namespace
}  // namespace kestrel::testing
