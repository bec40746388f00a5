// ExportObfSeed against the simulated agent over mutual TLS: the die list
// and the choice of dies, the authenticated exchange and what a hostile
// agent gets back for each of its faults, and the attempts.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "seedclient/export_seed.h"
#include "support/seed_agent.h"

namespace kestrel::testing {
namespace {

using agentsim::FrameRecord;
using agentsim::Knobs;

// Byte i is 17 times (i mod 15) plus i, cut to 8 bits: byte 1 is 18, byte 16 is 17 + 16 = 33, and
// byte 44 wraps from 282 to 26.
const std::vector<uint8_t> kSeed = [] {
    std::vector<uint8_t> s(48);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(0x11 * (i % 15) + i);
    }
    return s;
}();

// Gives one line per log record: kind, level, text. The tests stream it into assertions, so it is
// built only when one of them fails.
std::string Dump(SeedWorld &w)
{
    std::string out;
    for (const auto &r : w.logs().Records()) {
        out += std::string(1, r.kind) + " " + std::to_string(r.level) + " " + r.text + "\n";
    }
    return out;
}

// Registers kSeed on every die through the library's own path, so the
// agent holds what the export then fetches.
void Register(SeedWorld &w)
{
    // Zeroing leaves the device list empty, which is how registration comes to cover all dies.
    RegSeedInfo info{};
    info.domainId = 7;
    std::string name = "export-seed";
    info.mkName = name.data();
    // The field wants a mutable pointer but kSeed is const, so the callee must only read through
    // it.
    info.seed = const_cast<uint8_t *>(kSeed.data());
    info.seedLen = static_cast<uint32_t>(kSeed.size());
    info.mkType = 1;
    const SecretInfo secret = w.secret();
    // A failed ASSERT here leaves only this helper. The calling test carries on and then fails at
    // its own export.
    ASSERT_EQ(ObfRegSeed(w.conf(), &info, &secret), 0) << Dump(w);
}

class ExportTest : public ::testing::Test {
protected:
    // Without this, an export that fails all three attempts would spend two seconds pausing, once
    // for each row of the failure tables.
    void SetUp() override { seedclient::SetExportRetryPauseForTest(0); }
    void TearDown() override
    {
        // Covers tests that set up a context themselves or stop early at an ASSERT, so that the
        // next test starts without one.
        DestroySslCtx();
        // The pause outlives the fixture, so the one-second value in milliseconds is put back for
        // whatever runs next in the process.
        seedclient::SetExportRetryPauseForTest(1000);
    }

    // Export runs one export under a context of its own.
    static int32_t Export(SeedWorld &w, ByteBuf *out, const DeviceIdList *ids = nullptr, int32_t dkReqType = 0)
    {
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // yields a value. The flag true selects TLS.
        EXPECT_EQ(InitGlobalSslCtx(w.conf(), true), 0);
        const DkRequest req = w.request(dkReqType);
        const int32_t r = ExportObfSeed(w.address(), &req, out, ids);
        // The context goes before the result is returned, so a test can call Export repeatedly and
        // each call starts from a clean setup.
        DestroySslCtx();
        return r;
    }
    // Copies the bytes, so the comparison does not depend on the buffer that the test later frees.
    // An empty result gives an empty vector.
    static std::vector<uint8_t> Bytes(const ByteBuf &b) { return {b.data, b.data + b.len}; }
    // Keeps the order in which the frames were recorded; a frame that names no die contributes -1.
    static std::vector<int> DiesOf(const std::vector<FrameRecord> &frames)
    {
        std::vector<int> dies;
        for (const auto &f : frames) {
            dies.push_back(f.die);
        }
        return dies;
    }
};

TEST_F(ExportTest, FetchesWhatTheDiesHoldWithEitherRequestType)
{
    SeedWorld w;
    Register(w);
    // Only type 1 changes the sealed tag, to 25. Type 7 shows that another value is handled like 0
    // and gives 52.
    for (const int32_t type : {1, 0, 7}) {
        SCOPED_TRACE(type);
        // The world is shared by all three rounds; without clearing, the second round would count
        // two die lists and two 52 frames.
        w.sim().ClearRecords();
        ByteBuf out{};
        ASSERT_EQ(Export(w, &out, nullptr, type), 0);
        EXPECT_EQ(Bytes(out), kSeed);
        SecureFreeBytes(&out);
        // One die list, then die 0 answers: 52 with its ID, 22, the sealed
        // request whose plain tag depends on the type.
        const auto keys = w.Frames(52);
        ASSERT_EQ(keys.size(), 1u);
        // The 24 bytes are the 4 that a frame without a die has, plus a die ID of 20.
        EXPECT_EQ(keys[0].len, 24u);
        EXPECT_EQ(keys[0].die, 0);
        EXPECT_EQ(w.Frames(2).size(), 1u);
        std::vector<int> inner;
        for (const auto &r : w.sim().Records()) {
            // Only records with a sealed request carry a positive inner tag; the rest are passed
            // over. Comparing the whole vector also proves that just one such request was sent.
            if (r.inner > 0) {
                inner.push_back(r.inner);
            }
        }
        EXPECT_EQ(inner, std::vector<int>{type == 1 ? 25 : 52});
    }
}

// Without dies the exchange names none, and the caller's selection is not
// looked at.
TEST_F(ExportTest, NoDiesMeansOneExchangeWithoutADie)
{
    SeedWorld w;
    // Registration comes before the knob is set, so it still sees the dies.
    Register(w);
    Knobs k;
    k.keys.reportNoDies = true;
    w.sim().SetKnobs(k);
    w.sim().ClearRecords();
    // With three dies this list would be refused twice over, for five entries and for index 9. The
    // export's success therefore shows that it was ignored.
    uint32_t bogus[] = {9, 9, 9, 9, 9};
    const DeviceIdList ids{bogus, 5};
    ByteBuf out{};
    ASSERT_EQ(Export(w, &out, &ids), 0);
    EXPECT_EQ(Bytes(out), kSeed);
    SecureFreeBytes(&out);
    const auto keys = w.Frames(52);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].len, 4u);
    EXPECT_EQ(keys[0].die, -1);
}

// A die that fails is skipped for the next candidate, in the order asked.
TEST_F(ExportTest, CandidateDiesAreTriedInOrderUntilOneSucceeds)
{
    // The field tried lists the dies named by the 52 frames, in order, and warnings counts the
    // failures before the one that answered. With {1, 1, 2} and die 1 failing, three frames go out
    // and two warnings are logged.
    struct Case {
        const char *name;
        std::vector<uint32_t> ids;
        std::set<uint32_t> failing;
        std::vector<int> tried;
        size_t warnings;
    };
    const std::vector<Case> cases = {
        {"all dies, die 0 fails", {}, {0}, {0, 1}, 1},
        {"indexes {2, 0}, die 2 fails", {2, 0}, {2}, {2, 0}, 1},
        {"indexes {2, 0}", {2, 0}, {}, {2}, 0},
        {"an index may repeat", {1, 1, 2}, {1}, {1, 1, 2}, 2},
    };
    SeedWorld w;
    Register(w);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Knobs k;
        k.keys.failDies = c.failing;
        w.sim().SetKnobs(k);
        w.sim().ClearRecords();
        w.logs().Clear();
        std::vector<uint32_t> ids = c.ids;
        // An empty selection becomes a list with a null pointer and count 0, which means all dies,
        // just as passing no list does.
        const DeviceIdList list{ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size())};
        ByteBuf out{};
        ASSERT_EQ(Export(w, &out, &list), 0);
        EXPECT_EQ(Bytes(out), kSeed);
        SecureFreeBytes(&out);
        EXPECT_EQ(DiesOf(w.Frames(52)), c.tried);
        size_t warnings = 0;
        for (const auto &r : w.logs().Records()) {
            // rfind with position 0 tests for a prefix, since the number after the bracket varies
            // from record to record.
            warnings += r.text.rfind("Failed to process the datakey on the [", 0) == 0 && r.level == 2 ? 1 : 0;
        }
        EXPECT_EQ(warnings, c.warnings);
        // The number in the message is the position among the candidates, not the die: for {2, 0}
        // with die 2 failing, die 0 answers and the log says [1].
        EXPECT_TRUE(
            w.logs().Has("Successfully process the datakey on the [" + std::to_string(c.tried.size() - 1) + "] device.",
                         KESTREL_LOG_INFO));
    }
}

// Selections and die lists that do not fit fail every attempt alike, and
// no exchange starts.
TEST_F(ExportTest, SelectionsAndDieListsThatDoNotFitAreRefused)
{
    // An unset count or arrLen leaves the agent's own report alone, so a row changes only what it
    // names.
    struct Case {
        const char *name;
        std::vector<uint32_t> ids;
        std::optional<int32_t> count;
        std::optional<uint32_t> arrLen;
        int32_t status;
        const char *message;
    };
    // {0, 1, 2, 0} holds only valid indexes, so its length alone gets it refused. 41 bytes is one
    // more than the 2 * 20 that two dies need.
    const std::vector<Case> cases = {
        {"index 3 of three dies", {3}, {}, {}, -1, "The dieIdList does not contain deviceId: 3."},
        {"four indexes on three dies", {0, 1, 2, 0}, {}, {}, -1, "DieIdList count less then deviceId count."},
        {"41 bytes for two dies", {}, 2, 41, -1, "Parse dieId failed."},
        // 214748365 * 20 is 4 modulo 2^32: a 32-bit check would pass it.
        {"a count whose array size wraps", {}, 214748365, 4, -1, "Parse dieId failed."},
        {"a negative count", {}, -1, {}, KESTREL_SEED_ERR_DIE_COUNT, "Get dieId count from plover invalid."},
        {"dies without an array", {}, 3, 0, 57, "Parse dieId failed."},
    };
    // Nothing is registered, because every row must fail before a seed is asked for.
    SeedWorld w;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Knobs k;
        k.keys.dieCount = c.count;
        k.keys.dieIdArrLen = c.arrLen;
        w.sim().SetKnobs(k);
        w.sim().ClearRecords();
        w.logs().Clear();
        std::vector<uint32_t> ids = c.ids;
        const DeviceIdList list{ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size())};
        ByteBuf out{};
        EXPECT_EQ(Export(w, &out, &list), c.status);
        EXPECT_EQ(out.data, nullptr);
        // Three attempts each log the message once, and each fetches the die list anew, hence the
        // three frames with tag 2 as well.
        EXPECT_EQ(w.logs().Count(c.message), 3u) << Dump(w);
        EXPECT_EQ(w.Frames(2).size(), 3u);
        EXPECT_TRUE(w.Frames(52).empty());
    }
}

// What each fault of a hostile agent gives. A wrong server token stops the
// exchange before the request is sent.
TEST_F(ExportTest, HostileAgentFaultsGiveTheirStatus)
{
    // A plain function pointer is enough for set, as the lambdas capture nothing. requestSent
    // separates faults found in the auth response from those found only after the sealed request
    // went out.
    struct Case {
        const char *name;
        void (*set)(agentsim::KeyKnobs &);
        int32_t status;
        const char *message;
        bool requestSent;
    };
    const std::vector<Case> cases = {
        {"wrong server token", [](agentsim::KeyKnobs &k) { k.wrongServerToken = true; }, KESTREL_SEED_ERR_SERVER_TOKEN,
         "Verify serverToken failed.", false},
        {"result code 5", [](agentsim::KeyKnobs &k) { k.authResult = 5; }, 5,
         "Get an error resultCode from auth resp, resultCode = 5.", false},
        {"tag 24 instead of 23", [](agentsim::KeyKnobs &k) { k.authTag = 24; }, KESTREL_SEED_ERR_UNEXPECTED_TAG,
         "The tag of the received auth resp is invalid.", false},
        {"server random of 15 bytes", [](agentsim::KeyKnobs &k) { k.serverRandLen = 15; }, KESTREL_ERR_INVALID,
         "RandNum len invalid.", false},
        {"tampered GCM tag", [](agentsim::KeyKnobs &k) { k.tamperTag = true; }, KESTREL_SEED_ERR_TAG,
         "Failed to dec get dk resp.", true},
        {"plain text of 1 byte", [](agentsim::KeyKnobs &k) { k.shortPlain = 1; }, KESTREL_SEED_ERR_UNEXPECTED_TAG,
         "The tag of the received dk resp is invalid.", true},
        {"plain text of 3 bytes", [](agentsim::KeyKnobs &k) { k.shortPlain = 3; }, KESTREL_SEED_ERR_UNEXPECTED_TAG,
         "The tag of the received dk resp is invalid.", true},
        {"response tag 26 for type 0", [](agentsim::KeyKnobs &k) { k.respTag = 26; }, KESTREL_SEED_ERR_UNEXPECTED_TAG,
         "The tag of the received dk resp is invalid.", true},
        {"nothing registered for the PSK", [](agentsim::KeyKnobs &k) { k.failDies = {}; }, agentsim::kKeyNoSeed,
         "Get an error resultCode from dk resp, resultCode = 10.", true},
    };
    // One die keeps it to one exchange per attempt, so the counts below are 3. The last row also
    // relies on this test never calling Register.
    SeedWorld w(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Knobs k;
        c.set(k.keys);
        w.sim().SetKnobs(k);
        w.sim().ClearRecords();
        w.logs().Clear();
        ByteBuf out{};
        EXPECT_EQ(Export(w, &out), c.status);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(w.logs().Count(c.message), 3u) << Dump(w);
        // Message 6 is the frame after the 22 of its connection.
        const auto records = w.sim().Records();
        size_t sent = 0;
        // Writing the bound as i + 1 < size keeps an empty record list from wrapping below zero. A
        // 22 followed by a frame of another connection means that the client stopped after the
        // auth response.
        for (size_t i = 0; i + 1 < records.size(); ++i) {
            sent += records[i].tag == 22 && records[i + 1].conn == records[i].conn ? 1 : 0;
        }
        EXPECT_EQ(sent, c.requestSent ? 3u : 0u);
    }
}

TEST_F(ExportTest, ResponseUnderTheEarlierTwelveByteIvIsAccepted)
{
    SeedWorld w(1);
    Register(w);
    Knobs k;
    k.keys.shortIv = true;
    w.sim().SetKnobs(k);
    ByteBuf out{};
    ASSERT_EQ(Export(w, &out), 0);
    EXPECT_EQ(Bytes(out), kSeed);
    SecureFreeBytes(&out);
    // The warning proves that the seed came through the fallback: the first decryption failed and
    // the second try, in the earlier format, succeeded.
    EXPECT_TRUE(w.logs().Has("Decryption failed. Try an earlier version format.", KESTREL_LOG_WARN));
}

TEST_F(ExportTest, ResponseTagFollowsTheRequestType)
{
    SeedWorld w(1);
    Register(w);
    Knobs k;
    // Response tag 1 belongs to request type 0, so the same answer is refused for type 1 and
    // accepted for type 0.
    k.keys.respTag = 1;
    w.sim().SetKnobs(k);
    ByteBuf out{};
    EXPECT_EQ(Export(w, &out, nullptr, 1), KESTREL_SEED_ERR_UNEXPECTED_TAG);
    // Reusing out works only because the failed export left it empty; a result that holds data is
    // refused.
    EXPECT_EQ(Export(w, &out, nullptr, 0), 0);
    SecureFreeBytes(&out);
}

// Three attempts with two pauses of a second, each logged to the security
// log; a later attempt that succeeds ends the export.
TEST_F(ExportTest, AttemptsAreRetriedTwiceOneSecondApart)
{
    seedclient::SetExportRetryPauseForTest(1000);
    SeedWorld w(1);
    Register(w);
    Knobs k;
    k.keys.authResult = 5;
    w.sim().SetKnobs(k);
    ByteBuf out{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Export(w, &out), 5);
    const auto took = std::chrono::steady_clock::now() - start;
    // Two pauses of 1000 ms give the lower bound. There is no upper bound, so a slow machine
    // cannot fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(w.Frames(22).size(), 3u);
    for (const char *m :
         {"Decrypt dataKey failed, sleep 1s to retry : 1.", "Decrypt dataKey failed, sleep 1s to retry : 2."}) {
        EXPECT_EQ(w.logs().Count(m, KESTREL_LOG_ERROR, 's'), 1u) << m;
    }
    // After the third attempt there is nothing left to retry, so no pause is announced.
    EXPECT_FALSE(w.logs().Has("Decrypt dataKey failed, sleep 1s to retry : 3."));

    seedclient::SetExportRetryPauseForTest(0);
    k.keys.authResult = 0;
    // The first two exchanges fail and the third succeeds, which makes three die lists in all. The
    // records are cleared first so that the earlier run's lists are not counted.
    k.keys.failExchanges = 2;
    w.sim().SetKnobs(k);
    w.sim().ClearRecords();
    ASSERT_EQ(Export(w, &out), 0);
    EXPECT_EQ(Bytes(out), kSeed);
    SecureFreeBytes(&out);
    EXPECT_EQ(w.Frames(2).size(), 3u);
}

TEST_F(ExportTest, AnAgentThatCannotBeReachedGives32)
{
    SeedWorld w(1);
    sockaddr_in addr = w.address();
    w.sim().Stop();
    // Export is not used here because it asks the world for the address after the agent has
    // stopped. TearDown removes this context.
    ASSERT_EQ(InitGlobalSslCtx(w.conf(), true), 0);
    const DkRequest req = w.request();
    ByteBuf out{};
    EXPECT_EQ(ExportObfSeed(addr, &req, &out, nullptr), KESTREL_SEED_ERR_CONNECT);
    EXPECT_EQ(w.logs().Count("Connect server failed.", KESTREL_LOG_ERROR, 's'), 3u);
    // Fetching the die list is the first step of an attempt, so a failed connection surfaces
    // there, once per attempt.
    EXPECT_EQ(w.logs().Count("Get dieId list from plover failed."), 3u);
}

// Missing records are refused before anything is sent; a result that
// already holds data would be overwritten and is refused too.
TEST_F(ExportTest, MissingRecordsAreRefused)
{
    SeedWorld w(1);
    const DkRequest req = w.request();
    ByteBuf out{};
    uint8_t held = 1;
    ByteBuf full{&held, 1};
    // No TLS context is set up, since the arguments are checked before one is needed.
    EXPECT_EQ(ExportObfSeed(w.address(), nullptr, &out, nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(ExportObfSeed(w.address(), &req, nullptr, nullptr), KESTREL_ERR_INVALID);
    EXPECT_EQ(ExportObfSeed(w.address(), &req, &full, nullptr), KESTREL_ERR_INVALID);
    // One record for each of the three calls: a refused argument is not retried, otherwise there
    // would be nine.
    EXPECT_EQ(w.logs().Count("Export obf seed failed because invalid param."), 3u);
    EXPECT_EQ(w.sim().Connections(), 0u);
}

}  // namespace
}  // namespace kestrel::testing
