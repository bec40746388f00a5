// Registration and deletion of master keys and seeds on dies: the messages
// to the agent, the per-die attempts over the in-memory TLS client, and the
// seed operations over the agent's die list.
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/ssl.h>

#include "base/fence.h"
#include "devtools/internal.h"
#include "kestrel/log.h"
#include "log/guard.h"
#include "tlv/list.h"

namespace kestrel::devtools {
namespace {

// Both registration and seed deletion allow three attempts per die. RetryWithPause numbers them 1
// to 3 and calls the failure callback after the third one too, so a pause given there is slept
// once more before the result comes back: at 100 ms, three failed deletions sleep 300 ms in all.
constexpr uint32_t kAttempts = 3;
// DeleteSeed reads this after each failed attempt and SetDeleteRetryPauseForTest writes it. It is
// atomic so that the two may run on different threads; relaxed order is enough because the number
// guards no other data.
std::atomic<uint32_t> g_deleteRetryPauseMs{100};

// LogOutOfStep says why an operation stops sending on its connection.
void LogOutOfStep() noexcept
{
    LogMsg(KESTREL_LOG_ERROR, "The agent connection is out of step after a framing error, nothing more is sent on it.");
}

// BuildMkInfoRequest serialises "domainId", "mkName" and "dieId" (in wire
// order dieId first) under tag; -1 on any failure.
[[nodiscard]] Status BuildMkInfoRequest(uint32_t tag, uint32_t domainId, const char *mkName, const uint8_t *dieId,
                                        SecretBuffer *out) noexcept
{
    tlv::RequestBuilder list("Init mkInfoReqList failed.");
    list.AddValue("domainId", domainId, "Set domainId to mkInfoReqList failed.");
    // A null name leaves the entry out instead of sending an empty one. A name that is given goes
    // without its terminating NUL, since strlen gives the length.
    if (mkName != nullptr) {
        list.Add("mkName", mkName, static_cast<uint32_t>(std::strlen(mkName)), "Set mkName to mkInfoReqList failed.");
    }
    list.Add("dieId", dieId, kDieIdLen, "Set dieId to mkInfoReqList failed.");
    // Only the result of Serialize is examined here, and whatever code it gives becomes -1, so
    // callers see a single failure value.
    return list.Serialize(tag, out, "Serialize mkInfoReqList failed.") == KESTREL_OK ? KESTREL_OK : KESTREL_REFUSED;
}

// BuildRegRequest serialises the registration request of tag 3.
[[nodiscard]] Status BuildRegRequest(const pskInfo *psk, const mkInfo *mk, SecretBuffer *out) noexcept
{
    // Both records are dereferenced without a check, so the caller must have validated them;
    // RegisterMk calls CheckRegMkParam first. The serialised bytes include the key and the psk,
    // which is why they go into a SecretBuffer that wipes them.
    tlv::RequestBuilder list("Init regReqList failed.");
    list.Add("mk", mk->mk, mk->mkLen, "Set mk to regReqList failed.")
        .AddValue("mkType", mk->mkType, "Set mkType to regReqList failed.")
        .Add("psk", psk->psk, psk->pskLen, "Set psk to regReqList failed.")
        .Add("pskCipherHash", psk->pskCipherHash, psk->pskCipherHashLen, "Set pskCipherHash to regReqList failed.");
    return list.Serialize(KESTREL_DEV_TAG_REG_REQUEST, out, "Serialize regReqList failed.") == KESTREL_OK
               ? KESTREL_OK
               : KESTREL_REFUSED;
}

// BuildDelRequest serialises the seed deletion request of tag 43.
[[nodiscard]] Status BuildDelRequest(uint32_t domainId, uint32_t seedType, SecretBuffer *out) noexcept
{
    // The request carries the domain and the seed type but neither a die ID nor a name. DeleteSeed
    // can therefore build it once and send the same bytes to each chosen die.
    tlv::RequestBuilder list("Init delReqList failed.");
    list.AddValue("domainId", domainId, "Set domainId to delReqList failed.")
        .AddValue("seedType", seedType, "Set seedType to delReqList failed.");
    KESTREL_LOG_ENSURE(list.Serialize(KESTREL_DEV_TAG_SEED_DEL_REQUEST, out, "Serialize regReqList failed.") ==
                           KESTREL_OK,
                       KESTREL_REFUSED, "Failed to serialize request!");
    return KESTREL_OK;
}

// SendDieIdInfo names the die of the next TLS connection (tag 18).
[[nodiscard]] Status SendDieIdInfo(const OrxProcCtx *procCtx, const uint8_t *dieId) noexcept
{
    // With a die ID the message is the 4-byte tag followed by kDieIdLen bytes. A null dieId would
    // make TagMessage send the tag alone, which names no die, so the pointer must be set.
    const TagMessage msg(KESTREL_DEV_TAG_DIE_SELECT, dieId);
    KESTREL_LOG_GUARD(MsgSend(procCtx, msg.data(), msg.size()), "Send dieid tag to agent failed!");
    // The whole reply, whatever its length, so a wrong one is refused by
    // its length and leaves nothing of itself in the stream.
    SecretBuffer reply;
    KESTREL_LOG_GUARD_CODE(RecvBody(procCtx, &reply), "Recv DieIdInfoResponse from agent failed, ret = %d");
    // The reply must be exactly one 4-byte tag. A reply of 5 bytes is refused here, before its tag
    // is looked at.
    KESTREL_LOG_ENSURE(reply.size() == sizeof(uint32_t), KESTREL_ERR_INVALID,
                       "Recv DieIdInfoResponse from agent failed, recvLen = %u", static_cast<uint32_t>(reply.size()));
    KESTREL_LOG_ENSURE(ReadTag(reply) == KESTREL_DEV_TAG_DONE, KESTREL_ERR_INVALID,
                       "Recv DieIdInfoResponse from agent success, buf agent process failed");
    return KESTREL_OK;
}

// RecvResult reads the die's verdict after a "tlsBuf" message: 0 for 27 and
// 46, 1 for 29, -1 otherwise.
[[nodiscard]] Status RecvResult(const OrxProcCtx *procCtx) noexcept
{
    SecretBuffer reply;
    // The transport's own code goes only to the log; the caller gets -1 for a failed receive.
    const Status got = RecvBody(procCtx, &reply);
    KESTREL_LOG_ENSURE(got == KESTREL_OK, KESTREL_REFUSED, "Recv message failed when process response, ret = %d",
                       got.code());
    LogMsg(KESTREL_LOG_INFO, "Recv message success when process response, DataLen = %u",
           static_cast<uint32_t>(reply.size()));
    const uint32_t tag = ReadTag(reply);
    // One switch serves both operations and is not told which request was sent, so either success
    // tag gives 0. The tag itself tells the two apart in the log.
    switch (tag) {
    case KESTREL_DEV_TAG_DUPLICATE:
        LogMsg(KESTREL_LOG_WARN, "Register masterKey failed, attempt to register a duplicate PskCipherHash!");
        // The value 1 is not KESTREL_OK, so RetryWithPause counts a duplicate as a failed attempt
        // and tries again while the link holds. If the third attempt says the same, RegisterMk
        // returns 1.
        return 1;
    case KESTREL_DEV_TAG_SEED_DELETED:
        LogMsg(KESTREL_LOG_INFO, "Delete seed success!");
        return KESTREL_OK;
    case KESTREL_DEV_TAG_DONE:
        LogMsg(KESTREL_LOG_INFO, "Register masterKey success!");
        return KESTREL_OK;
    default:
        LogMsg(KESTREL_LOG_ERROR, "Register masterKey failed, ret = %d.", static_cast<int>(tag));
        return KESTREL_REFUSED;
    }
}

}  // namespace

// Defined outside the unnamed namespace so that other translation units can link to it. The new
// value counts from the next failed deletion attempt on; with 0, RetryWithPause goes on without
// sleeping.
void SetDeleteRetryPauseForTest(uint32_t ms) noexcept
{
    g_deleteRetryPauseMs.store(ms, std::memory_order_relaxed);
}

namespace {

// GetDieIdList asks the agent for its die list (tag 48).
[[nodiscard]] Status GetDieIdList(const OrxProcCtx *procCtx, DieList *list)
{
    // One request and one reply on the plain agent link, before any TLS connection exists. Parsing
    // fills a vector, which may throw, so this function is not noexcept and is reached only
    // through the shells that use Fence.
    KESTREL_LOG_GUARD(SendTag(procCtx, KESTREL_DEV_TAG_DIE_LIST), "Send dieid tag to agent failed!");
    SecretBuffer reply;
    KESTREL_LOG_GUARD_CODE(RecvBody(procCtx, &reply), "Recv dieIdListResponse from agent failed, ret = %d");
    KESTREL_LOG_GUARD_CODE(ParseDieList(reply.data(), static_cast<uint32_t>(reply.size()), list),
                           "Parse dieIdListResponse failed, ret = %d");
    // ParseDieList accepts a "deviceNum" of 0 or less and leaves count at 0; a reply of -1, for
    // example, parses without error. An operation over no dies would then report success without
    // doing anything, so the empty list is refused here.
    KESTREL_LOG_ENSURE(list->count != 0, KESTREL_REFUSED, "Get dieId count from plover invalid.");
    return KESTREL_OK;
}

// The messages of one attempt, for registration and for seed deletion.
struct AttemptText {
    // The three messages are printf formats that each take one %d, the status of the failed step.
    // RunAttempt passes them straight to the log, so a changed text must keep that single
    // argument.
    const char *dieIdInfoFailed;
    const char *startFailed;
    const char *sendFailed;
    // The tag that SendPendingTlsData is given for the encrypted bytes. It equals the tag under
    // which the matching builder serialised the request inside.
    uint32_t tag;
};

constexpr AttemptText kRegisterText = {
    "Send dieIdInfo to agent failed when register mk, ret = %d.", "Start TlsClient failed when register mk, ret = %d.",
    "Send registrationInfo failed when register mk, ret = %d.", KESTREL_DEV_TAG_REG_REQUEST};
constexpr AttemptText kDeleteText = {
    "Send dieIdInfo to agent failed when delete seed, ret = %d.", "Start TlsClient failed when delete seed, ret = %d.",
    "Send registrationInfo failed when delete seed, ret = %d.", KESTREL_DEV_TAG_SEED_DEL_REQUEST};

// ClientGuard shuts the attempt's TLS client down on every path.
class ClientGuard {
public:
    ClientGuard() noexcept = default;
    // Runs even when the die could not be named and StartTlsClient was never called, so the
    // shutdown has to cope with a client still in its initial state.
    ~ClientGuard() { SslClientShutdown(&client_); }
    // A copy would shut the same client down twice.
    ClientGuard(const ClientGuard &) = delete;
    ClientGuard &operator=(const ClientGuard &) = delete;
    TlsClient *get() noexcept { return &client_; }

private:
    // Value-initialised, so the destructor never passes on indeterminate members when an attempt
    // ends early.
    TlsClient client_{};
};

// RunAttempt is one attempt on one die: name it, open a fresh TLS
// connection to it, send the request inside, read the verdict.
[[nodiscard]] Status RunAttempt(const OrxProcCtx *procCtx, const uint8_t *dieId, const devSslConf *conf,
                                const SecretBuffer &request, const AttemptText &text) noexcept
{
    // Declared before the first step so that each return below shuts the client down. On the last
    // one the verdict is read first, because the return value is computed before local objects are
    // destroyed. The next attempt gets a new client and carries nothing over.
    ClientGuard client;
    // This must come before the TLS start: the agent takes the die named here as the peer of the
    // next connection.
    KESTREL_LOG_GUARD_CODE(SendDieIdInfo(procCtx, dieId), text.dieIdInfoFailed);
    KESTREL_LOG_GUARD_CODE(StartTlsClient(client.get(), procCtx, conf), text.startFailed);
    // SSL_write only encrypts into the client's in-memory output; the bytes travel when
    // SendPendingTlsData passes on outBio. OpenSSL takes the length as an int, hence the casts.
    const int written = SSL_write(client.get()->ssl, request.data(), static_cast<int>(request.size()));
    // Zero, a negative result and a short count all fail the attempt. The rest of a request is not
    // resent on the same connection; a retry starts over from the die selection.
    if (written != static_cast<int>(request.size())) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to write regMkReqData, return len = %d.", written);
        LogMsg(KESTREL_LOG_ERROR, text.sendFailed, KESTREL_REFUSED);
        return KESTREL_REFUSED;
    }
    const Status st = SendPendingTlsData(&client.get()->outBio, procCtx, text.tag);
    if (st != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Send message to server failed ret = %d.", st.code());
        LogMsg(KESTREL_LOG_ERROR, text.sendFailed, st.code());
        return st;
    }
    return RecvResult(procCtx);
}

// The finish message is a courtesy at the end of an operation: when it cannot be sent, a warning
// is logged and the operation's result stays as it was.
void SendFinish(const OrxProcCtx *procCtx, uint32_t tag, const char *failure) noexcept
{
    if (SendTag(procCtx, tag) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "%s", failure);
    }
}

// SendMkInfo announces a master key (registration or deletion) to the agent.
[[nodiscard]] Status SendMkInfo(const OrxProcCtx *procCtx, uint32_t tag, uint32_t domainId, const char *mkName,
                                const uint8_t *dieId) noexcept
{
    // Registration and deletion share this message and differ only in the tag. Its reply is left
    // unread, so the caller must receive it before sending anything else on the link.
    SecretBuffer info;
    KESTREL_GUARD(BuildMkInfoRequest(tag, domainId, mkName, dieId, &info));
    const Status sent = MsgSend(procCtx, info.data(), static_cast<uint32_t>(info.size()));
    if (sent != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Send mkInfo to agent failed, ret = %d", sent.code());
    }
    return sent;
}

// Registers one key on one die: announce it, wait for the agent's consent, then send the key
// itself over TLS with retries. The result is 0, 1 for a duplicate, -1, or the code of the last
// attempt. RegMk calls this without Fence, so nothing that throws may be added here; being
// noexcept, it would end the process.
[[nodiscard]] Status RegisterMk(Link &link, const pskInfo *psk, const mkInfo *mk, const devSslConf *conf) noexcept
{
    if (CheckRegMkParam(link.host(), psk, mk, conf) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    const OrxProcCtx *procCtx = link.ctx();
    if (SendMkInfo(procCtx, KESTREL_DEV_TAG_REG_MKINFO, mk->domainId, mk->mkName, mk->dieId) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    {
        // The inner scope wipes and frees the reply before the key request is built.
        SecretBuffer reply;
        const Status got = RecvBody(procCtx, &reply);
        KESTREL_LOG_ENSURE(got == KESTREL_OK, KESTREL_REFUSED, "Recv dieid info from agent failed, ret = %d",
                           got.code());
        const uint32_t tag = ReadTag(reply);
        // A duplicate found at the announcement ends the registration at once, with no TLS attempt
        // and no finish message. One reported later, by RecvResult, goes through the retries
        // instead.
        if (tag == KESTREL_DEV_TAG_DUPLICATE) {
            LogMsg(KESTREL_LOG_WARN, "Register masterKey failed, attempt to register a duplicate MK!");
            return 1;
        }
        KESTREL_LOG_ENSURE(tag == KESTREL_DEV_TAG_MKINFO_OK, KESTREL_REFUSED,
                           "The msg tag is invalid when parse dieId from response.");
    }
    // Built once and only read by RunAttempt, so each retry sends the same bytes.
    SecretBuffer request;
    if (BuildRegRequest(psk, mk, &request) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    LogMsg(KESTREL_LOG_INFO, "Begin to register mk with each device.");
    const Status last = RetryWithPause(
        kAttempts, [&](uint32_t) { return RunAttempt(procCtx, mk->dieId, conf, request, kRegisterText); },
        [&](uint32_t, Status st) -> std::optional<std::chrono::milliseconds> {
            LogMsg(KESTREL_LOG_ERROR, "Register masterKey fail(device scenario), ret = %d, regMk will be retry.",
                   st.code());
            if (link.broken()) {
                return std::nullopt;  // no attempt can start on this stream
            }
            // Zero means try again at once; only nullopt stops the loop early.
            return std::chrono::milliseconds(0);
        });
    // Wipes the key material as soon as the last attempt is over, before the closing messages,
    // instead of leaving it until the function returns.
    request.Clear();
    if (last == KESTREL_OK) {
        LogMsg(KESTREL_LOG_INFO, "Register masterKey finish(device scenario)");
    }
    // The finish message goes out after failed attempts as well as after a success. Only a broken
    // link holds it back, since the stream no longer has a known message boundary to write at.
    if (link.broken()) {
        LogOutOfStep();
    } else {
        SendFinish(procCtx, KESTREL_DEV_TAG_REG_FINISH, "Send reg mk finish msg to agent failed!");
    }
    if (last != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Register masterKey failed, result = %d.", last.code());
    }
    return last;
}

// Deletes by name in one plain exchange, without TLS or retries. DeleteSeed relies on the
// difference between 1, the agent does not know the name, and -1, the deletion failed.
[[nodiscard]] Status DeleteMk(Link &link, uint32_t domainId, const char *mkName, const uint8_t *dieId) noexcept
{
    if (CheckDelMkParam(link.host(), domainId, mkName, dieId) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    if (SendMkInfo(link.ctx(), KESTREL_DEV_TAG_DEL_MKINFO, domainId, mkName, dieId) != KESTREL_OK) {
        return KESTREL_REFUSED;
    }
    SecretBuffer reply;
    const Status got = RecvBody(link.ctx(), &reply);
    KESTREL_LOG_ENSURE(got == KESTREL_OK, KESTREL_REFUSED, "Recv result from agent failed, ret = %d", got.code());
    const uint32_t tag = ReadTag(reply);
    if (tag == KESTREL_DEV_TAG_MK_DELETED) {
        LogMsg(KESTREL_LOG_INFO, "Delete master key success!");
        return KESTREL_OK;
    }
    if (tag == KESTREL_DEV_TAG_MK_NOT_FOUND) {
        LogMsg(KESTREL_LOG_WARN, "The master key is not found.");
        return 1;
    }
    LogMsg(KESTREL_LOG_ERROR, "Delete master key failed!");
    return KESTREL_REFUSED;
}

// CheckSeedCall refuses, before any message, what the seed operations
// would otherwise dereference: the table, the transport context, the
// records and the device TLS settings.
[[nodiscard]] bool CheckSeedCall(void *ctx, const OrxProcFunc *funcs, const void *info, const devSslConf *conf,
                                 const char *infoNull, const char *ctxNull) noexcept
{
    // The function table is checked first, and the caller supplies the texts for the other
    // records. info is a void pointer because only its being null matters, which lets both seed
    // operations share the check. psk is not covered; RegisterSeed tests it itself.
    if (CheckOrxProcFuncParam(funcs) != KESTREL_OK) {
        return false;
    }
    KESTREL_LOG_ENSURE(ctx != nullptr, false, "%s", ctxNull);
    KESTREL_LOG_ENSURE(info != nullptr, false, "%s", infoNull);
    KESTREL_LOG_ENSURE(conf != nullptr, false, "Osprey tools: devSslConf is null.");
    return true;
}

// Registers the seed as a master key on each chosen die in turn, over one Link, and stops at the
// first die that does not return 0. Nothing is undone: if the second of three dies fails, the
// first keeps its seed and the third is never tried.
[[nodiscard]] Status RegisterSeed(void *ctx, OrxProcFunc *funcs, const pskInfo *psk, const RegSeedInfo *info,
                                  const devSslConf *conf)
{
    if (!CheckSeedCall(ctx, funcs, info, conf, "Osprey tools: regSeedInfo is null.",
                       "Osprey tools: register seed ctx is null.")) {
        return KESTREL_REFUSED;
    }
    KESTREL_LOG_ENSURE(psk != nullptr, KESTREL_REFUSED, "Osprey tools: pskInfo is null.");
    Link link(ctx, funcs);
    DieList dies;
    KESTREL_LOG_ENSURE(GetDieIdList(link.ctx(), &dies) == KESTREL_OK, KESTREL_REFUSED,
                       "Get dieId list from plover failed.");
    // The same condition by which SelectDies decides whether to use the caller's list. Here it
    // only picks the wording of the failure message.
    const bool named = info->deviceIds != nullptr && info->deviceIdCount != 0;
    std::vector<uint32_t> chosen;
    KESTREL_GUARD(SelectDies(dies.count, info->deviceIds, info->deviceIdCount, &chosen));
    for (uint32_t i : chosen) {
        // The seed takes the place of the master key in the record. The die ID points into
        // dies.ids, at offset 2 * kDieIdLen for index 2, so dies must stay unchanged while the
        // loop runs. The cast only fits the record's non-const field.
        mkInfo mk{info->domainId, info->mkName, info->seed, info->seedLen, const_cast<uint8_t *>(dies.At(i)),
                  info->mkType};
        const Status st = RegisterMk(link, psk, &mk, conf);
        if (st == KESTREL_OK) {
            continue;
        }
        if (named) {
            LogMsg(KESTREL_LOG_ERROR, "Register seed failed, ret = %d.", st.code());
        } else {
            LogMsg(KESTREL_LOG_ERROR, "Register seed failed on the [%d] device, ret = %d.", static_cast<int>(i),
                   st.code());
        }
        // A duplicate, status 1, also ends the loop and reaches the caller as 1.
        return st;
    }
    return KESTREL_OK;
}

// Deletes on each chosen die in two steps, the master key by name and then the seed over TLS.
// Unlike RegisterSeed it goes on to the next die after a failure and reports the sum at the end;
// only a broken link cuts it short.
[[nodiscard]] Status DeleteSeed(void *ctx, OrxProcFunc *funcs, const DelSeedInfo *info, const devSslConf *conf)
{
    if (!CheckSeedCall(ctx, funcs, info, conf, "Osprey tools: delSeedInfo is null.",
                       "Osprey tools: delete seed ctx is null.")) {
        return KESTREL_REFUSED;
    }
    KESTREL_LOG_ENSURE(info->seedType == 1 || info->seedType == 2, KESTREL_REFUSED, "The seedType is invalid!");
    SecretBuffer request;
    // Built before the Link and the die list, so a request that cannot be serialised fails with
    // nothing sent.
    KESTREL_GUARD(BuildDelRequest(info->domainId, info->seedType, &request));
    Link link(ctx, funcs);
    const OrxProcCtx *procCtx = link.ctx();
    DieList dies;
    KESTREL_LOG_ENSURE(GetDieIdList(procCtx, &dies) == KESTREL_OK, KESTREL_REFUSED,
                       "Get dieId list from plover failed.");
    const bool named = info->deviceIds != nullptr && info->deviceIdCount != 0;
    std::vector<uint32_t> chosen;
    KESTREL_GUARD(SelectDies(dies.count, info->deviceIds, info->deviceIdCount, &chosen));
    // Stays true while each die visited has either lost its seed or was skipped because its agent
    // did not know the name.
    bool allGone = true;
    // i counts the chosen dies, as the messages do.
    for (uint32_t i = 0; i < chosen.size() && !link.broken(); ++i) {
        // i is a position in chosen, not a die index. With deviceIds {4, 7}, the second round has
        // i = 1 and works on die 7, while the messages say [1].
        const uint8_t *dieId = dies.At(chosen[i]);
        const Status mkSt = DeleteMk(link, info->domainId, info->mkName, dieId);
        if (mkSt != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Failed to del mk on the [%d] device, ret = %d.", static_cast<int>(i),
                   mkSt.code());
            // The die deletes by domain and seed type, not by name: on a die
            // whose agent does not know the name, the deletion could remove
            // another seed of that domain and type, so such a die is skipped.
            // Unless the caller named it: the name may be gone already from
            // an earlier deletion that was cut off before the die's turn.
            if (!named || mkSt != 1) {
                // A skipped die with status 1 leaves allGone as it was; another failure clears it,
                // named or not. Only a named die with status 1 misses this branch and goes on to
                // the seed deletion.
                allGone = allGone && mkSt == 1;
                continue;
            }
            LogMsg(KESTREL_LOG_WARN, "The [%d] device was named, delete the seed on it all the same.",
                   static_cast<int>(i));
        }
        LogMsg(KESTREL_LOG_INFO, "Begin to delete seed with each device.");
        const Status st = RetryWithPause(
            kAttempts, [&](uint32_t) { return RunAttempt(procCtx, dieId, conf, request, kDeleteText); },
            [&](uint32_t, Status failed) -> std::optional<std::chrono::milliseconds> {
                LogMsg(KESTREL_LOG_INFO, "Delete seed finish(device scenario), ret = %d.", failed.code());
                if (link.broken()) {
                    return std::nullopt;  // no attempt can start on this stream
                }
                LogMsg(KESTREL_LOG_ERROR, "DelSeed will be retry.");
                // Read afresh on each failure, so a changed pause takes effect within a running
                // operation.
                return std::chrono::milliseconds(g_deleteRetryPauseMs.load(std::memory_order_relaxed));
            });
        if (st != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Delete seed failed on the [%d] device, ret = %d.", static_cast<int>(i),
                   st.code());
            // The remaining dies still get their turn; the failure shows only in the final result.
            allGone = false;
        }
    }
    request.Clear();
    // The loop may have ended before the last die, so a broken link gives -1 even if each die
    // reached so far succeeded. No finish message is sent on it.
    if (link.broken()) {
        LogOutOfStep();
        return KESTREL_REFUSED;
    }
    SendFinish(procCtx, KESTREL_DEV_TAG_SEED_DEL_FINISH, "Send del seed finish msg to agent failed!");
    return allGone ? KESTREL_OK : KESTREL_REFUSED;
}

}  // namespace
}  // namespace kestrel::devtools

using namespace kestrel::devtools;

extern "C" {

// Runs without Fence because RegisterMk is noexcept and keeps its data in SecretBuffers and
// records, not in containers that grow.
int32_t RegMk(void *ctx, OrxProcFunc *funcs, const pskInfo *psk, const mkInfo *mk, const devSslConf *sslConf)
{
    Link link(ctx, funcs);
    return RegisterMk(link, psk, mk, sslConf).code();
}

int32_t RegSeed(void *ctx, OrxProcFunc *funcs, const pskInfo *psk, const RegSeedInfo *seedInfo,
                const devSslConf *sslConf)
{
    // RegisterSeed fills vectors with the die IDs and the chosen indexes, so an allocation may
    // throw. Fence turns that into -1, after unwinding has destroyed the Link and the buffers.
    return kestrel::Fence<int32_t>(KESTREL_REFUSED,
                                   [&] { return RegisterSeed(ctx, funcs, psk, seedInfo, sslConf).code(); });
}

int32_t DelMk(void *ctx, OrxProcFunc *funcs, uint32_t domainId, const char *mkName, const uint8_t *dieId)
{
    // No Fence here for the same reason as in RegMk: DeleteMk is noexcept. A result of 1 tells the
    // caller that the name was not found.
    Link link(ctx, funcs);
    return DeleteMk(link, domainId, mkName, dieId).code();
}

int32_t DelSeed(void *ctx, OrxProcFunc *funcs, const DelSeedInfo *delInfo, const devSslConf *sslConf)
{
    // DeleteSeed uses the same vectors as RegisterSeed. If one cannot grow, the caller gets -1,
    // the value it also gets when some die kept its seed.
    return kestrel::Fence<int32_t>(KESTREL_REFUSED, [&] { return DeleteSeed(ctx, funcs, delInfo, sslConf).code(); });
}

}  // extern "C"
