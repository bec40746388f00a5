// The host interface of the device tools: the checks of the function table
// and the records, the writeLog hook, and framing over the host transport.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devtools/scripted_host.h"
#include "kestrel/devtools.h"
#include "support/agent_sim_fixture.h"

namespace kestrel::testing {
namespace {

// A writeLog hook is a bare function pointer with no context argument, so the recorded lines have
// to live in static storage that the tests reach through this accessor. They outlast a test: one
// that counts lines clears them first. The vector has no lock, so the hook that fills it belongs
// in single-threaded tests.
std::vector<std::pair<uint32_t, std::string>> &HookLines()
{
    static std::vector<std::pair<uint32_t, std::string>> lines;
    return lines;
}
void RecordingHook(uint32_t level, const char *text)
{
    HookLines().emplace_back(level, text);
}
// Drops its arguments and touches no shared state, so two threads may log through it at once.
void OtherHook(uint32_t, const char *) {}
// This and NoSend fill table slots that must merely be non-null. The parameter checks are expected
// to succeed with them, although both report failure when called.
int NoRecv(void *, void *, uint32_t)
{
    return -1;
}
int NoSend(void *, const void *, uint32_t)
{
    return -1;
}

// A valid registration; each case breaks one field.
struct RegFixture {
    std::vector<uint8_t> psk = std::vector<uint8_t>(64, 0x11);
    std::vector<uint8_t> hash = std::vector<uint8_t>(32, 0x22);
    std::vector<uint8_t> mk = std::vector<uint8_t>(32, 0x33);
    std::vector<uint8_t> dieId = std::vector<uint8_t>(20, 0x44);
    std::string name = "seed-a";
    OrxProcFunc funcs{&RecordingHook, &NoRecv, &NoSend};
    int dummy = 0;
    OrxProcCtx ctx{&dummy, &funcs};
    // The records hold raw pointers into the members above, so those must be declared first. A
    // case that reallocates a vector has to set the pointer again, and a copied fixture would
    // still point into the original.
    pskInfo p{psk.data(), 64, hash.data(), 32};
    mkInfo m{7, name.data(), mk.data(), 32, dieId.data(), 0};
    DevSslConfHolder ssl;
    // Kept apart from the holder so that a case can pass a null configuration while ssl still owns
    // the real one.
    devSslConf *conf = ssl.get();
};

struct RegCase {
    const char *what;
    std::function<void(RegFixture &)> mutate;
    int32_t result;
    const char *message;  // nullptr: logged elsewhere or nothing
};

TEST(DeviceToolChecks, RegistrationFieldsAreCheckedInOrderWithTheirLimits)
{
    // Static, so that the captureless lambdas below can name these strings, and non-const because
    // the record fields take the mutable pointer from data().
    static std::string longName(129, 'n');
    static std::string name128(128, 'n');
    static std::string longSuites(1025, 'A');
    static std::string unsupported = "TLS_AES_128_CCM_SHA256";
    static std::string badVersion = "TLSv1.2";
    // Limits are probed from both sides: pskLen 31 is refused and 32 accepted, 128 accepted and
    // 129 refused. Where only the length field is raised past the buffer, as with 129 over 64
    // bytes, the call must refuse before it reads that far.
    const std::vector<RegCase> cases = {
        {"valid", [](RegFixture &) {}, 0, nullptr},
        {"null ctx field", [](RegFixture &f) { f.ctx.ctx = nullptr; }, 111, "Osprey tools: register mk ctx is null."},
        {"pskLen 31", [](RegFixture &f) { f.p.pskLen = 31; }, 111, "Osprey tools: psk len is invalid."},
        {"pskLen 32", [](RegFixture &f) { f.p.pskLen = 32; }, 0, nullptr},
        {"pskLen 128",
         [](RegFixture &f) {
             // An accepted length needs a buffer that really holds it. Growing from 64 to 128
             // bytes may move the storage, so the record is rebuilt afterwards.
             f.psk.resize(128);
             f.p = {f.psk.data(), 128, f.hash.data(), 32};
         },
         0, nullptr},
        {"pskLen 129", [](RegFixture &f) { f.p.pskLen = 129; }, 111, "Osprey tools: psk len is invalid."},
        {"null psk", [](RegFixture &f) { f.p.psk = nullptr; }, 111, "Osprey tools: psk is null."},
        {"hash 31", [](RegFixture &f) { f.p.pskCipherHashLen = 31; }, 111,
         "Osprey tools: psk cipher hash len is invalid."},
        {"hash 33", [](RegFixture &f) { f.p.pskCipherHashLen = 33; }, 111,
         "Osprey tools: psk cipher hash len is invalid."},
        {"domain 0", [](RegFixture &f) { f.m.domainId = 0; }, 111, "Osprey tools: mkInfo domainId is invalid."},
        {"domain 1", [](RegFixture &f) { f.m.domainId = 1; }, 0, nullptr},
        {"domain 500", [](RegFixture &f) { f.m.domainId = 500; }, 0, nullptr},
        {"domain 501", [](RegFixture &f) { f.m.domainId = 501; }, 111, "Osprey tools: mkInfo domainId is invalid."},
        {"empty name",
         [](RegFixture &f) {
             // The pointer stays valid and leads to a lone terminator, so this case reaches the
             // length check and not a null check.
             f.name.clear();
             f.m.mkName = f.name.data();
         },
         111, "Osprey tools: mkName len is invalid."},
        {"name 128", [](RegFixture &f) { f.m.mkName = name128.data(); }, 0, nullptr},
        {"name 129", [](RegFixture &f) { f.m.mkName = longName.data(); }, 111, "Osprey tools: mkName len is invalid."},
        {"mkLen 31", [](RegFixture &f) { f.m.mkLen = 31; }, 111, "Osprey tools: mk len is invalid."},
        {"mkLen 112",
         [](RegFixture &f) {
             f.mk.resize(112);
             f.m.mk = f.mk.data();
             f.m.mkLen = 112;
         },
         0, nullptr},
        {"mkLen 113", [](RegFixture &f) { f.m.mkLen = 113; }, 111, "Osprey tools: mk len is invalid."},
        {"null die", [](RegFixture &f) { f.m.dieId = nullptr; }, 111, "Osprey tools: dieid is null."},
        {"mkType 2", [](RegFixture &f) { f.m.mkType = 2; }, 0, nullptr},
        {"mkType 3", [](RegFixture &f) { f.m.mkType = 3; }, 111, "Osprey tools: mk type is invalid."},
        {"null conf", [](RegFixture &f) { f.conf = nullptr; }, 111, "Osprey tools: devSslConf is null."},
        {"suites 1025", [](RegFixture &f) { f.conf->cipherSuites = longSuites.data(); }, 111,
         "Osprey tools: The cipher suites is empty."},
        {"suites before version",
         [](RegFixture &f) {
             // Two fields are broken at once. The expected message names the suites, which pins
             // that they are checked before the version.
             f.conf->cipherSuites = nullptr;
             f.conf->tlsVersion = badVersion.data();
         },
         111, "Osprey tools: The cipher suites is null."},
        {"version", [](RegFixture &f) { f.conf->tlsVersion = badVersion.data(); }, 111,
         "Osprey tools: The tls version is unsupported."},
        {"suite outside the policy", [](RegFixture &f) { f.conf->cipherSuites = unsupported.data(); }, 111,
         "Not recommended or unsupported cipher suites exist!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, since the mutations are never undone.
        RegFixture f;
        c.mutate(f);
        LogCapture log;
        EXPECT_EQ(CheckRegMkParam(&f.ctx, &f.p, &f.m, f.conf), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message));
        } else {
            EXPECT_TRUE(log.All().empty());
        }
    }
}

TEST(DeviceToolChecks, DeletionArgumentsAreChecked)
{
    OrxProcFunc funcs{&RecordingHook, &NoRecv, &NoSend};
    int dummy = 0;
    OrxProcCtx ctx{&dummy, &funcs};
    // The context record itself exists; only the host pointer inside it is null.
    OrxProcCtx noCtx{nullptr, &funcs};
    const uint8_t die[20] = {0};
    // One character over the longest accepted name, which is 128.
    const std::string n129(129, 'x');
    struct Case {
        const OrxProcCtx *ctx;
        uint32_t domain;
        const char *name;
        const uint8_t *die;
        int32_t result;
        const char *message;
    } cases[] = {
        {&ctx, 1, "a", die, 0, nullptr},
        {&noCtx, 1, "a", die, 111, "Osprey tools: delete mk ctx is null."},
        {&ctx, 0, "a", die, 111, "Osprey tools: delete mk domainId is invalid."},
        {&ctx, 501, "a", die, 111, "Osprey tools: delete mk domainId is invalid."},
        {&ctx, 500, nullptr, die, 111, "Osprey tools: delete mk mkName is null."},
        {&ctx, 500, "", die, 111, "Osprey tools: delete mk mkName len is invalid."},
        {&ctx, 500, n129.c_str(), die, 111, "Osprey tools: delete mk mkName len is invalid."},
        {&ctx, 500, "a", nullptr, 111, "Osprey tools: delete mk dieid is null."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message == nullptr ? "valid" : c.message);
        LogCapture log;
        EXPECT_EQ(CheckDelMkParam(c.ctx, c.domain, c.name, c.die), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message));
        }
    }
}

TEST(DeviceToolChecks, TableChecksPrintBeforeTheHookExistsAndRegisterItFirst)
{
    // The hook is process-wide and may be left over from an earlier test. Without this reset the
    // messages expected on stdout could go to that hook instead.
    SetWriteLogFunc(nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckOrxProcFuncParam(nullptr), 111);
    OrxProcFunc noLog{nullptr, &NoRecv, &NoSend};
    EXPECT_EQ(CheckOrxProcFuncParam(&noLog), 111);
    // A null context pointer reads as a null table.
    EXPECT_EQ(CheckRegMkParam(nullptr, nullptr, nullptr, nullptr), 111);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Osprey tools funcs is null.\nOsprey tools: write log func is null.\nOsprey tools funcs is null.\n");

    LogCapture log;
    HookLines().clear();
    // The log function is present, so the check installs it before it finds the missing receive
    // function.
    OrxProcFunc noRecv{&RecordingHook, nullptr, &NoSend};
    EXPECT_EQ(CheckOrxProcFuncParam(&noRecv), 111);
    EXPECT_TRUE(log.Has("Osprey tools: recv data func is null."));
    OrxLogMsg(2, "after %s", "refusal");
    // Exactly one line: the refusal went to the log that LogCapture reads, not to the hook. That
    // OrxLogMsg arrives here proves the hook was installed even though the table was refused.
    ASSERT_EQ(HookLines().size(), 1u);
    EXPECT_EQ(HookLines()[0], std::make_pair(2u, std::string("after refusal")));
    OrxProcFunc noSend{&RecordingHook, &NoRecv, nullptr};
    EXPECT_EQ(CheckOrxProcFuncParam(&noSend), 111);
    EXPECT_TRUE(log.Has("Osprey tools: send data func is null."));
}

TEST(DeviceToolLog, LinesAreBoundedAndPassedUnchanged)
{
    SetWriteLogFunc(&RecordingHook);
    HookLines().clear();
    // The percent signs are in the argument, not the format. If the finished line were used as a
    // format again, "%d" would be expanded and the text would change.
    OrxLogMsg(1, "%s", "100% of 5%d dies");
    const std::string max(511, 'x');
    OrxLogMsg(3, "%s", max.c_str());
    ASSERT_EQ(HookLines().size(), 2u);
    EXPECT_EQ(HookLines()[0].second, "100% of 5%d dies");
    EXPECT_EQ(HookLines()[1].second, max);

    ::testing::internal::CaptureStdout();
    // A line that is too long is dropped whole, not cut: a fixed notice goes to stdout and the
    // hook still has two lines. Lengths between 511 and 600 are not covered here.
    OrxLogMsg(1, "%s", std::string(600, 'y').c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ORX] Failed to get formatted log.\n");
    EXPECT_EQ(HookLines().size(), 2u);

    // With no hook, the formatted line falls back to stdout and gains a newline.
    SetWriteLogFunc(nullptr);
    ::testing::internal::CaptureStdout();
    OrxLogMsg(1, "no hook %d", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no hook 5\n");
}

// Checks of tables on several threads race with logging; the hook must be
// read and replaced whole (the thread sanitizer sees a plain pointer).
TEST(DeviceToolLog, HookReplacedWhileOtherThreadsLog)
{
    std::atomic<bool> stop{false};
    OrxProcFunc a{&OtherHook, &NoRecv, &NoSend};
    OrxProcFunc b{&OtherHook, &NoRecv, nullptr};
    LogCapture log;
    std::thread checker([&] {
        // Both tables carry the same hook, and it is stored before the send function is checked,
        // so the 1000 refused calls with b write the pointer as well as the 1000 accepted ones
        // with a.
        for (int i = 0; i < 2000; ++i) {
            (void)CheckOrxProcFuncParam(i % 2 == 0 ? &a : &b);
        }
        // Set after the last check, so the logger keeps reading the hook for as long as it is
        // being replaced.
        stop = true;
    });
    std::thread logger([&] {
        while (!stop.load()) {
            OrxLogMsg(3, "tick");
        }
    });
    // Both threads use locals of this test by reference, so they must end before the scope does
    // and before the hook is cleared.
    checker.join();
    logger.join();
    SetWriteLogFunc(nullptr);
}

TEST(DeviceToolFraming, SendWritesLengthThenBody)
{
    ScriptedHost host;
    const OrxProcCtx ctx = host.procCtx();
    const uint8_t body[3] = {1, 2, 3};
    ASSERT_EQ(MsgSend(&ctx, body, 3), 0);
    // The length prefix is four bytes, most significant first, unlike the little-endian integers
    // inside the device messages.
    EXPECT_EQ(host.sent(), (std::vector<uint8_t>{0, 0, 0, 3, 1, 2, 3}));

    LogCapture log;
    EXPECT_EQ(MsgSend(&ctx, body, 0), 34);
    std::vector<uint8_t> big(KESTREL_DEV_MAX_FRAME + 1);
    EXPECT_EQ(MsgSend(&ctx, big.data(), KESTREL_DEV_MAX_FRAME + 1), 34);
    // Still the 4 + 3 bytes of the first message: a refused length writes nothing, not even its
    // prefix.
    EXPECT_EQ(host.sent().size(), 7u);
    ASSERT_EQ(MsgSend(&ctx, big.data(), KESTREL_DEV_MAX_FRAME), 0);
    EXPECT_EQ(host.sent().size(), 7u + 4 + KESTREL_DEV_MAX_FRAME);

    ScriptedHost failing;
    // The argument is the number of sends that succeed first. With 0 the length fails and with 1
    // the body does, so the two go out as separate calls.
    failing.FailSendAfter(0);
    const OrxProcCtx f0 = failing.procCtx();
    EXPECT_EQ(MsgSend(&f0, body, 3), 34);
    EXPECT_TRUE(log.Has("Send msgLen failed."));
    ScriptedHost failingBody;
    failingBody.FailSendAfter(1);
    const OrxProcCtx f1 = failingBody.procCtx();
    EXPECT_EQ(MsgSend(&f1, body, 3), 34);
    EXPECT_TRUE(log.Has("Send msg failed."));
}

TEST(DeviceToolFraming, ReceiveEnforcesTheFrameLimitAndTheCallersCapacity)
{
    struct Case {
        // The length prefix and the bytes that really follow are set separately. With 5 announced
        // and 4 present the body runs dry, which gives 33, whereas a length outside 1 to 2097152
        // gives 111 before any body is read.
        uint32_t announced;
        uint32_t bodyBytes;
        int32_t result;
        const char *message;
    } cases[] = {
        {0, 0, 111, "msgLen is invalid: 0."},
        {KESTREL_DEV_MAX_FRAME + 1, 0, 111, "msgLen is invalid: 2097153."},
        {KESTREL_DEV_MAX_FRAME, KESTREL_DEV_MAX_FRAME, 0, nullptr},
        {1, 1, 0, nullptr},
        {5, 4, 33, "Recv msg len = 0."},
        {UINT32_MAX - 1, 0, 111, "msgLen is invalid: 4294967294."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.announced);
        ScriptedHost host;
        host.Script(Frame(std::vector<uint8_t>(c.bodyBytes, 0x5a), c.announced));
        const OrxProcCtx ctx = host.procCtx();
        LogCapture log;
        // A null buffer asks MsgRecv to allocate one, which the caller then releases with free.
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(MsgRecv(&ctx, &buf, &len), c.result);
        if (c.result == 0) {
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(len, c.announced);
            // The last byte shows that the body was filled to its end, which matters for the
            // largest frame.
            EXPECT_EQ(buf[len - 1], 0x5a);
        } else {
            // A failed receive hands back no buffer, so the free below gets null and does nothing.
            EXPECT_EQ(buf, nullptr);
            EXPECT_TRUE(log.Has(c.message));
        }
        free(buf);
    }
}

TEST(DeviceToolFraming, ReceiveIntoCallerBuffer)
{
    ScriptedHost host;
    host.ScriptFrame(std::vector<uint8_t>(11, 7));
    host.ScriptFrame(std::vector<uint8_t>(10, 8));
    const OrxProcCtx ctx = host.procCtx();
    uint8_t storage[10] = {0};
    uint8_t *buf = storage;
    // Goes in as the capacity of the buffer and comes back as the length received, so it is set
    // again before the next call.
    uint32_t len = sizeof storage;
    LogCapture log;
    EXPECT_EQ(MsgRecv(&ctx, &buf, &len), 111);
    EXPECT_TRUE(log.Has("Invalid message len: 11."));

    ScriptedHost ok;
    ok.ScriptFrame(std::vector<uint8_t>(10, 8));
    const OrxProcCtx okCtx = ok.procCtx();
    len = sizeof storage;
    ASSERT_EQ(MsgRecv(&okCtx, &buf, &len), 0);
    EXPECT_EQ(len, 10u);
    // The caller's own buffer was filled and not swapped for an allocated one.
    EXPECT_EQ(buf, storage);
    EXPECT_EQ(storage[9], 8);

    ScriptedHost empty;
    const OrxProcCtx emptyCtx = empty.procCtx();
    // Nothing is scripted, so the read of the prefix itself fails. That is a transport failure,
    // 33, while the null context below is a bad argument, 111.
    EXPECT_EQ(MsgRecv(&emptyCtx, &buf, &len), 33);
    EXPECT_EQ(MsgRecv(nullptr, &buf, &len), 111);
}

}  // namespace
}  // namespace kestrel::testing
