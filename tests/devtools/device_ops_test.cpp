// Registration and deletion on dies, end to end against the simulated agent
// and dies over loopback, plus the exact bytes of the device messages.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devtools/scripted_host.h"
#include "kestrel/devtools.h"
#include "support/agent_sim_fixture.h"

namespace kestrel::testing {
namespace {

using agentsim::DieCertKind;
using agentsim::FlightFault;
using agentsim::Knobs;

// One seed and the records that describe it.
struct Seed {
    std::vector<uint8_t> psk = std::vector<uint8_t>(128, 'p');
    std::vector<uint8_t> hash = std::vector<uint8_t>(32, 'h');
    std::vector<uint8_t> seed = std::vector<uint8_t>(64, 's');
    std::string name = "seed-1";
    // Left empty, Bind passes a null pointer and a count of 0, which RegSeed and DelSeed take as a
    // request for the whole die list.
    std::vector<uint32_t> ids;
    pskInfo p{};
    RegSeedInfo reg{};
    DelSeedInfo del{};
    // The buffers above are already filled when Bind runs, because members are initialised in the
    // order they are declared. The records point into this object, so a copy would still point at
    // the buffers of its source until Bind is called on it.
    explicit Seed(std::vector<uint32_t> deviceIds = {}) : ids(std::move(deviceIds)) { Bind(); }
    // Rebuilds the three records from the current buffers. Call it again after changing a string
    // or vector here: the records hold raw pointers and lengths, which an assignment or a resize
    // can leave stale.
    void Bind()
    {
        p = {psk.data(), static_cast<uint32_t>(psk.size()), hash.data(), 32};
        // Domain 9 and the final 1 are what the simulated die later reports as domainId and
        // mkType, so a change here must be matched in the expectations of
        // RegistersOnEveryDieInListOrder.
        reg = {9,
               name.data(),
               seed.data(),
               static_cast<uint32_t>(seed.size()),
               ids.empty() ? nullptr : ids.data(),
               static_cast<uint32_t>(ids.size()),
               1};
        del = {9, name.data(), ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size()), 1};
    }
};

// Run runs one operation on a fresh host connection and waits until the
// agent has finished with it, so its records are complete.
template <class Op> int32_t Run(SimAgent &agent, Op op, int timeoutMs = 30000)
{
    // Read before connecting, so that before + 1 counts the connection opened below even if the
    // agent accepts it at once.
    const uint64_t before = agent.server().Connections();
    int32_t st = 0;
    {
        // The inner block destroys the host connection before the wait below starts; the status is
        // kept outside it.
        HostConnection host(agent.port(), timeoutMs);
        st = op(host);
    }
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns int32_t.
    EXPECT_TRUE(agent.server().WaitServed(before + 1, 60000));
    return st;
}

// Runs RegSeed with the two records of the seed. The seed is captured by reference, which is
// enough because Run calls the operation before it returns.
int32_t Register(SimAgent &agent, Seed &s, devSslConf *conf, int timeoutMs = 30000)
{
    return Run(
        agent, [&](HostConnection &h) { return RegSeed(h.ctx(), h.funcs(), &s.p, &s.reg, conf); }, timeoutMs);
}

// ShortAfterSelect is a host whose receives keep the connection's generous
// time-out until it has sent a die selection (tag 18) and have a short one
// from then on: only the replies to the selection can time out, however
// long a loaded machine takes to answer what comes before.
struct ShortAfterSelect {
    // Not owned. The connection must outlive this wrapper, which forwards the traffic to it.
    HostConnection *host;
    int shortMs;
    // RegSeed gets the wrapper itself as its context, so the receive and send entries must be the
    // static functions below, which cast that pointer back. The log entry is the connection's own.
    OrxProcFunc funcs{&HostConnection::WriteLog, &ShortAfterSelect::Recv, &ShortAfterSelect::Send};

    // Looks at the outgoing bytes before forwarding them, and shortens the receive time-out when
    // they begin a die selection. The length prefix and the body arrive in separate calls, so the
    // tag is at the start of a body.
    static int Send(void *ctx, const void *data, uint32_t length)
    {
        auto *self = static_cast<ShortAfterSelect *>(ctx);
        // The tag is little-endian, the length prefix big-endian. Read as a prefix, 18, 0, 0, 0
        // would announce 301989888 bytes, far above the limit of 2097152.
        const auto *p = static_cast<const uint8_t *>(data);
        // A length prefix never reads 18, 0, 0, 0: that is over the frame limit.
        if (length >= 4 && p[0] == 18 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
            // Splits milliseconds into seconds and microseconds: 150 gives {0, 150000} and 1500
            // gives {1, 500000}. It is set before the selection goes out, so the wait for its
            // reply is already covered, and it stays in force for later receives on this socket.
            const timeval tv{self->shortMs / 1000, (self->shortMs % 1000) * 1000};
            (void)::setsockopt(self->host->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        // The connection's own function expects the connection as its context, not this wrapper.
        return HostConnection::Send(self->host, data, length);
    }
    static int Recv(void *ctx, void *buffer, uint32_t length)
    {
        return HostConnection::Recv(static_cast<ShortAfterSelect *>(ctx)->host, buffer, length);
    }
};

// Does the work of Register with the wrapper as the host. The wrapper lives inside the lambda, so
// the context and table pointers stay valid exactly as long as the RegSeed call needs them.
int32_t RegisterShortAfterSelect(SimAgent &agent, Seed &s, devSslConf *conf, int shortMs)
{
    return Run(agent, [&](HostConnection &h) {
        ShortAfterSelect host{&h, shortMs};
        return RegSeed(&host, &host.funcs, &s.p, &s.reg, conf);
    });
}

// Deletion counterpart of Register. It needs no PSK record, only the name, domain and die indexes
// in s.del.
int32_t Delete(SimAgent &agent, Seed &s, devSslConf *conf)
{
    return Run(agent, [&](HostConnection &h) { return DelSeed(h.ctx(), h.funcs(), &s.del, conf); });
}

// DieOrder lists the dies that received a request inside TLS, in order.
std::vector<int> DieOrder(SimAgent &agent, uint32_t tag)
{
    // Repeats are kept on purpose: three attempts on die 0 give {0, 0, 0}, which is how the tests
    // see retries.
    std::vector<int> dies;
    for (const auto &r : agent.server().Records()) {
        if (r.tag == tag) {
            dies.push_back(r.die);
        }
    }
    return dies;
}

// Counts the records with this tag whatever their die, for tests that care how often a message was
// sent rather than where.
size_t CountTag(SimAgent &agent, uint32_t tag)
{
    size_t n = 0;
    for (const auto &r : agent.server().Records()) {
        n += r.tag == tag ? 1 : 0;
    }
    return n;
}

// With no indexes in the seed, registration must visit dies 0, 1 and 2 in turn and store the same
// record on each.
TEST(RegSeed, RegistersOnEveryDieInListOrder)
{
    SimAgent agent(3);
    DevSslConfHolder ssl;
    Seed s;
    ASSERT_EQ(Register(agent, s, ssl.get()), 0);
    // Tag 3 is the registration request that a die receives inside TLS.
    EXPECT_EQ(DieOrder(agent, 3), (std::vector<int>{0, 1, 2}));
    for (uint32_t d = 0; d < 3; ++d) {
        const auto entries = agent.server().Entries(d);
        // Fatal, because the lines below index entries[0] and would read past the end of an empty
        // list.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].mkName, "seed-1");
        EXPECT_EQ(entries[0].domainId, 9u);
        EXPECT_EQ(entries[0].seed, s.seed);
        EXPECT_EQ(entries[0].pskHash, s.hash);
        EXPECT_EQ(entries[0].mkType, 1u);
    }
    // One finish message per die, each after its request.
    EXPECT_EQ(DieOrder(agent, 31), (std::vector<int>{0, 1, 2}));
}

TEST(RegSeed, SubsetInIndexOrderAndIndexesOutOfRange)
{
    SimAgent agent(3);
    DevSslConfHolder ssl;
    Seed s({2, 0});
    ASSERT_EQ(Register(agent, s, ssl.get()), 0);
    EXPECT_EQ(DieOrder(agent, 3), (std::vector<int>{2, 0}));
    EXPECT_TRUE(agent.server().Entries(1).empty());

    for (const std::vector<uint32_t> &ids : {std::vector<uint32_t>{3}, std::vector<uint32_t>{0, 1, 2, 0}}) {
        agent.server().ClearRecords();
        LogCapture log;
        Seed bad(ids);
        EXPECT_EQ(Register(agent, bad, ssl.get()), -1);
        EXPECT_EQ(agent.Tags(), (std::vector<uint32_t>{48}));  // nothing reaches a die
        EXPECT_TRUE(log.Has(ids.size() == 1 ? "The dieIdList does not contain deviceId: 3."
                                            : "DieIdList count less then deviceId count."));
    }
}

TEST(RegSeed, DuplicateNameStopsAtOnceWithoutFinish)
{
    SimAgent agent(2);
    DevSslConfHolder ssl;
    Seed s;
    ASSERT_EQ(Register(agent, s, ssl.get()), 0);
    agent.server().ClearRecords();
    LogCapture log;
    EXPECT_EQ(Register(agent, s, ssl.get()), 1);
    EXPECT_EQ(agent.Tags(), (std::vector<uint32_t>{48, 53}));
    EXPECT_TRUE(log.Has("Register masterKey failed, attempt to register a duplicate MK!"));
}

TEST(RegSeed, DuplicatePskHashIsTriedThreeTimesThenFinished)
{
    SimAgent agent(2);
    DevSslConfHolder ssl;
    Seed first;
    ASSERT_EQ(Register(agent, first, ssl.get()), 0);
    agent.server().ClearRecords();
    Seed second;
    second.name = "seed-2";
    second.Bind();
    LogCapture log;
    EXPECT_EQ(Register(agent, second, ssl.get()), 1);
    EXPECT_EQ(DieOrder(agent, 3), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(CountTag(agent, 31), 1u);
    EXPECT_EQ(CountTag(agent, 53), 1u);  // RegSeed stopped at the first die
    EXPECT_EQ(log.Count("Register masterKey fail(device scenario), ret = 1, regMk will be retry."), 3u);
    EXPECT_EQ(agent.server().Entries(0).size(), 1u);
}

TEST(DelSeed, DeletesWhereHeldAndSkipsDiesWithoutTheSeed)
{
    SimAgent agent(3);
    DevSslConfHolder ssl;
    Seed some({0, 2});
    ASSERT_EQ(Register(agent, some, ssl.get()), 0);
    agent.server().ClearRecords();
    Seed all;
    LogCapture log;
    EXPECT_EQ(Delete(agent, all, ssl.get()), 0);
    for (uint32_t d = 0; d < 3; ++d) {
        EXPECT_TRUE(agent.server().Entries(d).empty()) << d;
    }
    EXPECT_EQ(DieOrder(agent, 43), (std::vector<int>{0, 2}));
    EXPECT_TRUE(log.Has("Failed to del mk on the [1] device, ret = 1."));
    EXPECT_EQ(agent.Tags().back(), 45u);

    // A second deletion finds nothing anywhere: still done.
    agent.server().ClearRecords();
    EXPECT_EQ(Delete(agent, all, ssl.get()), 0);
    EXPECT_EQ(CountTag(agent, 43), 0u);
    EXPECT_EQ(agent.Tags().back(), 45u);
}

TEST(DelSeed, RetriesAfterPausesAndReportsADieThatKeepsFailing)
{
    DevSslConfHolder ssl;
    {
        SimAgent agent(1);
        Seed s;
        ASSERT_EQ(Register(agent, s, ssl.get()), 0);
        Knobs k;
        k.forcedResults = {57, 57};  // two failed attempts, the third deletes
        agent.server().SetKnobs(k);
        agent.server().ClearRecords();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Delete(agent, s, ssl.get()), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        EXPECT_EQ(CountTag(agent, 43), 3u);
        EXPECT_TRUE(agent.server().Entries(0).empty());
    }
    {
        // Every attempt fails: the seed stays on the die, and the result
        // must say so rather than report success.
        SimAgent agent(2);
        Seed s;
        ASSERT_EQ(Register(agent, s, ssl.get()), 0);
        agent.server().ClearRecords();
        DevSslConfHolder wrongCa;
        wrongCa.ca = SharedPki().otherCaCert;
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Delete(agent, s, wrongCa.get()), -1);
        // Every failed attempt, the third included, is followed by the
        // retry message and a 100 ms pause.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
        EXPECT_EQ(log.Count("DelSeed will be retry."), 6u);
        EXPECT_TRUE(log.Has("Delete seed failed on the [0] device, ret = 1."));
        EXPECT_TRUE(log.Has("Delete seed failed on the [1] device, ret = 1."));
        EXPECT_EQ(agent.Tags().back(), 45u);
    }
}

// The die deletes by domain and seed type, not by name. A plain deletion
// skips a die whose agent does not know the name, so another seed of the
// same domain and type on it survives. After a deletion that was cut off
// between the agent's removal of the name and the die's deletion, a plain
// retry therefore reports success while the dies still hold the seed; a
// retry that names the dies deletes it there.
TEST(DelSeed, NamedDiesAreDeletedEvenWhenTheirAgentLostTheName)
{
    DevSslConfHolder ssl;
    Knobs k;
    k.dieDeletesByDomainAndType = true;
    SimAgent agent(2, k);
    Seed other;
    other.name = "other-model";
    other.hash = std::vector<uint8_t>(32, 'o');
    other.Bind();
    ASSERT_EQ(Register(agent, other, ssl.get()), 0);
    Seed ghost;
    ghost.name = "never-registered";
    ghost.Bind();
    EXPECT_EQ(Delete(agent, ghost, ssl.get()), 0);
    EXPECT_EQ(CountTag(agent, 43), 0u);
    for (uint32_t d = 0; d < 2; ++d) {
        EXPECT_EQ(agent.server().Entries(d).size(), 1u) << d;
    }

    // A second agent: the seed, a deletion whose dies all fail after the
    // agent removed the name, then the two kinds of retry.
    SimAgent cut(2, k);
    Seed s;
    ASSERT_EQ(Register(cut, s, ssl.get()), 0);
    DevSslConfHolder wrongCa;
    wrongCa.ca = SharedPki().otherCaCert;
    EXPECT_EQ(Delete(cut, s, wrongCa.get()), -1);
    EXPECT_EQ(Delete(cut, s, ssl.get()), 0);  // both dies answer 36 and are skipped
    EXPECT_EQ(cut.server().Entries(0).size(), 1u);
    EXPECT_EQ(cut.server().Entries(1).size(), 1u);
    Seed named({1, 0});
    LogCapture log;
    EXPECT_EQ(Delete(cut, named, ssl.get()), 0);
    EXPECT_TRUE(log.Has("The [0] device was named, delete the seed on it all the same."));
    EXPECT_TRUE(cut.server().Entries(0).empty());
    EXPECT_TRUE(cut.server().Entries(1).empty());

    // A named die that cannot confirm the deletion is not counted clean.
    SimAgent failing(1, k);
    Seed f({0});
    ASSERT_EQ(Register(failing, f, ssl.get()), 0);
    EXPECT_EQ(Delete(failing, f, wrongCa.get()), -1);
    EXPECT_EQ(Delete(failing, f, wrongCa.get()), -1);
    EXPECT_EQ(failing.server().Entries(0).size(), 1u);
}

// A reply whose frame is whole but of the wrong length is read to its end:
// it fails its attempt, and the next attempt finds the stream in step.
TEST(DeviceOps, AWholeReplyOfTheWrongLengthFailsOnlyItsAttempt)
{
    DevSslConfHolder ssl;
    for (const uint32_t len : {65u, 2097152u}) {
        SCOPED_TRACE(len);
        Knobs k;
        k.paddedReplies[18] = {len};
        SimAgent agent(1, k);
        Seed s;
        LogCapture log;
        EXPECT_EQ(Register(agent, s, ssl.get()), 0);
        EXPECT_TRUE(log.Has("Recv DieIdInfoResponse from agent failed, recvLen = " + std::to_string(len)));
        EXPECT_EQ(CountTag(agent, 18), 2u);
        EXPECT_EQ(agent.server().Entries(0).size(), 1u);
    }
}

// After a framing error proper (a length the receiver refuses, a body cut
// short) the operation sends nothing more on that connection: no further
// attempt, die or finish message.
TEST(DeviceOps, AfterAFramingErrorNothingMoreIsSent)
{
    DevSslConfHolder ssl;
    struct Case {
        const char *what;
        std::function<void(Knobs &)> knobs;
        bool deletion;
        std::vector<uint32_t> tags;  // everything the agent received
    };
    const std::vector<Case> cases = {
        {"oversized die selection reply", [](Knobs &k) { k.oversizedReply[18] = true; }, false, {48, 53, 18}},
        {"oversized result", [](Knobs &k) { k.oversizedReply[3] = true; }, false, {48, 53, 18, 15, 15, 3}},
        {"oversized deletion answer", [](Knobs &k) { k.oversizedReply[5] = true; }, true, {48, 5}},
        {"deletion result cut short", [](Knobs &k) { k.closeMidFrame[43] = true; }, true, {48, 5, 18, 15, 15, 43}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SimAgent agent(2);
        Seed s;
        if (c.deletion) {
            ASSERT_EQ(Register(agent, s, ssl.get()), 0);
        }
        Knobs k;
        c.knobs(k);
        agent.server().SetKnobs(k);
        agent.server().ClearRecords();
        LogCapture log;
        EXPECT_NE(c.deletion ? Delete(agent, s, ssl.get()) : Register(agent, s, ssl.get()), 0);
        EXPECT_EQ(agent.Tags(), c.tags);
        EXPECT_TRUE(log.Has("The agent connection is out of step after a framing error, nothing more is sent on it."));
    }
}

// Bad arguments must be refused with -1 before a single byte goes to the host, not even the
// request for the die list.
TEST(DeviceOps, RefusedBeforeAnyMessage)
{
    DevSslConfHolder ssl;
    Seed s;
    OrxProcFunc noLog{nullptr, nullptr, nullptr};
    struct Case {
        const char *what;
        std::function<int32_t(ScriptedHost &)> call;
    } cases[] = {
        {"RegSeed null record", [&](ScriptedHost &h) { return RegSeed(&h, h.funcs(), &s.p, nullptr, ssl.get()); }},
        {"RegSeed null conf", [&](ScriptedHost &h) { return RegSeed(&h, h.funcs(), &s.p, &s.reg, nullptr); }},
        {"RegSeed null psk", [&](ScriptedHost &h) { return RegSeed(&h, h.funcs(), nullptr, &s.reg, ssl.get()); }},
        {"RegSeed null ctx", [&](ScriptedHost &h) { return RegSeed(nullptr, h.funcs(), &s.p, &s.reg, ssl.get()); }},
        {"RegSeed null table", [&](ScriptedHost &) { return RegSeed(nullptr, nullptr, &s.p, &s.reg, ssl.get()); }},
        {"RegSeed empty table", [&](ScriptedHost &h) { return RegSeed(&h, &noLog, &s.p, &s.reg, ssl.get()); }},
        {"DelSeed null record", [&](ScriptedHost &h) { return DelSeed(&h, h.funcs(), nullptr, ssl.get()); }},
        {"DelSeed null conf", [&](ScriptedHost &h) { return DelSeed(&h, h.funcs(), &s.del, nullptr); }},
        {"DelSeed seedType 0",
         [&](ScriptedHost &h) {
             // A copy, so that the changed type does not leak into later cases. Its pointers still
             // refer to the buffers of s, which outlives the loop.
             DelSeedInfo d = s.del;
             d.seedType = 0;
             return DelSeed(&h, h.funcs(), &d, ssl.get());
         }},
        {"DelSeed seedType 3",
         [&](ScriptedHost &h) {
             DelSeedInfo d = s.del;
             d.seedType = 3;
             return DelSeed(&h, h.funcs(), &d, ssl.get());
         }},
        {"RegMk null records", [&](ScriptedHost &h) { return RegMk(&h, h.funcs(), nullptr, nullptr, nullptr); }},
        {"DelMk null name", [&](ScriptedHost &h) { return DelMk(&h, h.funcs(), 1, nullptr, s.hash.data()); }},
    };
    ::testing::internal::CaptureStdout();
    // Some cases refuse the call before a log hook can be taken from the table, and their messages
    // then go to standard output, which is captured around this loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host per case, so that an empty sent() speaks for this call alone.
        ScriptedHost host;
        EXPECT_EQ(c.call(host), -1);
        EXPECT_TRUE(host.sent().empty());
    }
    (void)::testing::internal::GetCapturedStdout();
}

// Each hostile behaviour of the agent ends the call with a clean status.
TEST(DeviceOps, HostileAgentGivesCleanStatus)
{
    struct Case {
        const char *what;
        std::function<void(Knobs &)> knobs;
        int32_t result;
        const char *message;
        int selectTimeoutMs = 0;  // > 0: the receives after the die selection wait this long
    };
    const std::vector<Case> cases = {
        {"die count wraps 32 bits", [](Knobs &k) { k.dieListCountOverflow = true; }, -1,
         "Get dieIdArr from dieIdList failed."},
        {"die list refused (49)", [](Knobs &k) { k.replyTag[48] = 49; }, -1, "Failed to get dieId list from agent."},
        {"die list unknown tag", [](Knobs &k) { k.replyTag[48] = 77; }, -1, "Parse response invalid msg tag."},
        {"die list of 2 bytes", [](Knobs &k) { k.shortReply[48] = 2; }, -1, "Parse response invalid msg tag."},
        {"die list oversized", [](Knobs &k) { k.oversizedReply[48] = true; }, -1, "msgLen is invalid: 2097153."},
        {"mkInfo answer of 3 bytes", [](Knobs &k) { k.shortReply[53] = 3; }, -1,
         "The msg tag is invalid when parse dieId from response."},
        {"mkInfo unknown tag", [](Knobs &k) { k.replyTag[53] = 1000; }, -1,
         "The msg tag is invalid when parse dieId from response."},
        {"die selection answered 26", [](Knobs &k) { k.replyTag[18] = 26; }, 111,
         "Recv DieIdInfoResponse from agent success, buf agent process failed"},
        {"die selection of 1 byte", [](Knobs &k) { k.shortReply[18] = 1; }, 111,
         "Recv DieIdInfoResponse from agent failed, recvLen = 1"},
        {"result of 1 byte", [](Knobs &k) { k.shortReply[3] = 1; }, -1, "Register masterKey failed, ret = 111."},
        {"truncated server flight", [](Knobs &k) { k.firstFlight = FlightFault::kTruncated; }, 1,
         "The ssl handshake is not finished."},
        {"garbage server flight", [](Knobs &k) { k.firstFlight = FlightFault::kGarbage; }, 1,
         "Get pending failed while sending handshake msg, pending = 0"},
        {"handshake reply of 1 byte", [](Knobs &k) { k.shortReply[15] = 1; }, 1, "The ssl handshake is not finished."},
        {"self-signed die", [](Knobs &k) { k.dieCert[1] = DieCertKind::kSelfSigned; }, 1,
         "Register seed failed on the [1] device, ret = 1."},
        {"expired die", [](Knobs &k) { k.dieCert[0] = DieCertKind::kExpired; }, 1,
         "Verify cert failed error: certificate has expired"},
        // A cut frame ends the call: nothing more is sent on the stream.
        {"closed mid-frame", [](Knobs &k) { k.closeMidFrame[15] = true; }, 33,
         "The agent connection is out of step after a framing error, nothing more is sent on it."},
        // Each of the three attempts selects the die and waits 150 ms; the
        // stalled reply comes a second after the last has given up.
        {"stall beyond the host's time-out", [](Knobs &k) { k.stallMs[18] = 1500; }, 33, "Recv msg len = 0.", 150},
        {"29 three times",
         [](Knobs &k) {
             k.forcedResults = {29, 29, 29};
         },
         1, "Register masterKey failed, result = 1."},
        {"hello retry (P-384 only)", [](Knobs &k) { k.helloRetry = true; }, 0, nullptr},
        {"frames split over segments", [](Knobs &k) { k.splitFrames = true; }, 0, nullptr},
    };
    DevSslConfHolder ssl;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Knobs k;
        c.knobs(k);
        SimAgent agent(2, k);
        Seed s;
        LogCapture log;
        EXPECT_EQ(c.selectTimeoutMs > 0 ? RegisterShortAfterSelect(agent, s, ssl.get(), c.selectTimeoutMs)
                                        : Register(agent, s, ssl.get()),
                  c.result)
            << ::testing::PrintToString(log.All());
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message));
        } else {
            EXPECT_EQ(agent.server().Entries(1).size(), 1u);
        }
    }
}

TEST(DeviceOps, RevokedDieAndCrlThatDoesNotCoverTheIssuer)
{
    DevSslConfHolder ssl;
    ssl.withCrl = true;
    ssl.crl = SharedPki().deviceCrl;
    Knobs k;
    k.dieCert[0] = DieCertKind::kRevoked;
    SimAgent agent(1, k);
    Seed s;
    LogCapture log;
    EXPECT_EQ(Register(agent, s, ssl.get()), 1);
    EXPECT_TRUE(log.Has("Verify cert failed error: certificate revoked"));
    // The aborted handshake ends in the pending check, never as "over".
    EXPECT_EQ(log.Count("Get pending failed while sending handshake msg, pending = 0"), 3u);
    EXPECT_EQ(log.Count("Send handshake message failed, ret = 1"), 3u);
    EXPECT_FALSE(log.Has("The handshake is over!"));
    // Per attempt: the client hello, then the alert of the aborted
    // handshake, each answered once; nothing is sent inside TLS.
    EXPECT_EQ(CountTag(agent, 15), 6u);
    EXPECT_EQ(CountTag(agent, 3), 0u);

    // A CRL of another CA: the check is tolerated in the handshake, but the
    // verification result is still reported.
    SimAgent other(1);
    DevSslConfHolder foreign;
    foreign.withCrl = true;
    foreign.crl = SharedPki().foreignCrl;
    LogCapture log2;
    EXPECT_EQ(Register(other, s, foreign.get()), 944);
    EXPECT_TRUE(log2.Has("The ssl verification result = 3!"));
    EXPECT_TRUE(log2.Has("Verify cert failed but ignored: 3"));
}

// Whatever goes wrong in a deletion, the call must return -1 and still send the closing message
// 45.
TEST(DeviceOps, DeletionSurvivesHostileReplies)
{
    DevSslConfHolder ssl;
    struct Case {
        const char *what;
        std::function<void(Knobs &)> knobs;
    } cases[] = {
        {"mkInfo answer of 2 bytes", [](Knobs &k) { k.shortReply[5] = 2; }},
        {"result of 3 bytes", [](Knobs &k) { k.shortReply[43] = 3; }},
        {"unknown result",
         [](Knobs &k) {
             k.forcedResults = {99, 99, 99};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with default knobs, because the registration has to succeed before there is
        // something to delete. The faults are switched on afterwards.
        SimAgent agent(1);
        Seed s;
        ASSERT_EQ(Register(agent, s, ssl.get()), 0);
        Knobs k;
        c.knobs(k);
        agent.server().SetKnobs(k);
        agent.server().ClearRecords();
        EXPECT_EQ(Delete(agent, s, ssl.get()), -1);
        EXPECT_EQ(agent.Tags().back(), 45u);
    }
}

// The exact bytes of the messages to the agent.
TEST(DeviceWire, MkInfoAndDieSelectionBytes)
{
    std::vector<uint8_t> die(20);
    for (size_t i = 0; i < die.size(); ++i) {
        die[i] = static_cast<uint8_t>(0xd0 + i);
    }
    std::vector<uint8_t> expected = Le32(53);
    auto append = [&](const std::vector<uint8_t> &b) { expected.insert(expected.end(), b.begin(), b.end()); };
    append(Le32(72));
    append(Le32(6));
    append({'d', 'i', 'e', 'I', 'd', 0});
    append(Le32(20));
    append(die);
    append(Le32(7));
    append({'m', 'k', 'N', 'a', 'm', 'e', 0});
    append(Le32(2));
    append({'a', 'b'});
    append(Le32(9));
    append({'d', 'o', 'm', 'a', 'i', 'n', 'I', 'd', 0});
    append(Le32(4));
    append({7, 0, 0, 0});
    ASSERT_EQ(expected.size(), 80u);

    std::vector<uint8_t> psk(32, 1);
    std::vector<uint8_t> hash(32, 2);
    std::vector<uint8_t> mk(32, 3);
    std::string name = "ab";
    pskInfo p{psk.data(), 32, hash.data(), 32};
    mkInfo m{7, name.data(), mk.data(), 32, die.data(), 0};
    DevSslConfHolder ssl;
    {
        // The name is on the die already: only the mkInfo request goes out.
        ScriptedHost host;
        host.ScriptFrame(Le32(29));
        EXPECT_EQ(RegMk(&host, host.funcs(), &p, &m, ssl.get()), 1);
        ASSERT_EQ(host.Frames().size(), 1u);
        EXPECT_EQ(host.Frames()[0], expected);
    }
    {
        // Eight-byte answers to the die selection fail each attempt with 111.
        ScriptedHost host;
        host.ScriptFrame(Le32(2));
        for (int i = 0; i < 3; ++i) {
            host.ScriptFrame(std::vector<uint8_t>{27, 0, 0, 0, 0, 0, 0, 0});
        }
        LogCapture log;
        EXPECT_EQ(RegMk(&host, host.funcs(), &p, &m, ssl.get()), 111);
        EXPECT_TRUE(log.Has("Recv DieIdInfoResponse from agent failed, recvLen = 8"));
        const auto frames = host.Frames();
        ASSERT_EQ(frames.size(), 5u);
        std::vector<uint8_t> select = Le32(18);
        select.insert(select.end(), die.begin(), die.end());
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(frames[i], select);
        }
        EXPECT_EQ(frames[4], Le32(31));
    }
}

// Die lists built by hand: lengths that disagree with the count, and a
// count stored in fewer than four bytes.
TEST(DeviceWire, DieListLengthsAreCheckedAndShortCountsReadAsZeroExtended)
{
    // Builds the agent's answer to the list request: tag 50, the body length, then the fields
    // deviceNum and dieIdArr. The count is passed as raw bytes, so that a case can make it shorter
    // than four.
    auto dieList = [](const std::vector<uint8_t> &count, size_t arrBytes) {
        std::vector<uint8_t> body;
        // Appends one field in the same encoding as the lookup message, with the zero counted in
        // the name length.
        auto entry = [&](const std::string &n, const std::vector<uint8_t> &v) {
            const auto l = Le32(static_cast<uint32_t>(n.size() + 1));
            body.insert(body.end(), l.begin(), l.end());
            body.insert(body.end(), n.begin(), n.end());
            body.push_back(0);
            const auto vl = Le32(static_cast<uint32_t>(v.size()));
            body.insert(body.end(), vl.begin(), vl.end());
            body.insert(body.end(), v.begin(), v.end());
        };
        entry("deviceNum", count);
        entry("dieIdArr", std::vector<uint8_t>(arrBytes, 0x42));
        std::vector<uint8_t> msg = Le32(50);
        const auto len = Le32(static_cast<uint32_t>(body.size()));
        msg.insert(msg.end(), len.begin(), len.end());
        msg.insert(msg.end(), body.begin(), body.end());
        return msg;
    };
    DevSslConfHolder ssl;
    Seed s;
    struct Case {
        const char *what;
        // An id has 20 bytes, so 3 dies would need 60, not 40. The one-byte count 2 matches 2 * 20
        // = 40 and is accepted.
        std::vector<uint8_t> reply;
        size_t framesSent;  // 48, and 53 when the list was accepted
    } cases[] = {
        {"40 bytes for 3 dies", dieList(Le32(3), 40), 1},
        {"count 0", dieList(Le32(0), 20), 1},
        {"negative count", dieList(Le32(0xffffffff), 20), 1},
        {"one-byte count of 2", dieList({2}, 40), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedHost host;
        host.ScriptFrame(c.reply);
        // The accepted list ends in -1 too, because no answer to the lookup is scripted. Only the
        // number of frames sent tells acceptance from refusal.
        EXPECT_EQ(RegSeed(&host, host.funcs(), &s.p, &s.reg, ssl.get()), -1);
        EXPECT_EQ(host.Frames().size(), c.framesSent);
    }
}

}  // namespace
}  // namespace kestrel::testing
