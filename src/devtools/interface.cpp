// The host interface: the writeLog hook, the checks of the function table
// and the caller records, the framed transfer over the host's send and
// receive functions, and the Link that guards one operation's stream.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/fence.h"
#include "devtools/internal.h"
#include "devtools/policy.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "platform/annexk/annexk.h"
#include "sys/fd.h"

namespace kestrel::devtools {
namespace {

using WriteLogFn = void (*)(uint32_t, const char *);

// One process-wide hook. Checks of function tables may run on several
// threads; the last one stored wins, and a reader sees either the old or
// the new function, never a torn pointer.
std::atomic<WriteLogFn> g_writeLog{nullptr};

// PSK lengths are accepted with both ends included: 32 and 128 pass, 31 and 129 are refused.
constexpr uint32_t kMinPskLen = 32;
constexpr uint32_t kMaxPskLen = 128;
constexpr uint32_t kPskHashLen = 32;
constexpr uint32_t kMinDomainId = 1;
constexpr uint32_t kMaxDomainId = 500;
// Counted without the closing NUL, so a name of exactly 128 bytes still passes.
constexpr size_t kMaxMkNameLen = 128;
constexpr uint32_t kMinMkLen = 32;
constexpr uint32_t kMaxMkLen = 112;
constexpr uint32_t kMaxMkType = 2;
constexpr size_t kMaxCipherSuitesLen = 1024;

void PrintLine(const char *text) noexcept
{
    sys::ConsolePrintf("%s\n", text);
}

// Refuse logs the message of a failed check and gives 111.
[[nodiscard]] Status Refuse(const char *message) noexcept
{
    LogMsg(KESTREL_LOG_ERROR, "%s", message);
    return KESTREL_ERR_INVALID;
}

// The caller must rule out null first, since strnlen reads through the pointer. The scan stops
// after 129 bytes, enough to tell a full-length name from one that is too long: 128 bytes give n =
// 128 and pass, while 129 or 5000 bytes both give 129 and fail. An empty name gives 0 and fails as
// well.
[[nodiscard]] bool NameLenValid(const char *name) noexcept
{
    const size_t n = strnlen(name, kMaxMkNameLen + 1);
    return n >= 1 && n <= kMaxMkNameLen;
}

// This is more than a check: it installs the table's writeLog as the process-wide hook. The two
// tests before that step print straight to the console, because the table has not yet supplied a
// usable hook.
[[nodiscard]] Status CheckTable(const OrxProcFunc *funcs) noexcept
{
    if (funcs == nullptr) {
        PrintLine("Osprey tools funcs is null.");
        return KESTREL_ERR_INVALID;
    }
    if (funcs->writeLog == nullptr) {
        PrintLine("Osprey tools: write log func is null.");
        return KESTREL_ERR_INVALID;
    }
    // The hook is stored before the other two functions are tested, so a table refused for a null
    // recvData or sendData still leaves its writeLog installed.
    SetWriteLogFunc(funcs->writeLog);
    if (funcs->recvData == nullptr) {
        return Refuse("Osprey tools: recv data func is null.");
    }
    if (funcs->sendData == nullptr) {
        return Refuse("Osprey tools: send data func is null.");
    }
    return KESTREL_OK;
}

// Tests run from the outside in: the struct, then each pointer, then its length. The key and hash
// bytes themselves are not read here.
[[nodiscard]] Status CheckPsk(const pskInfo *psk) noexcept
{
    if (psk == nullptr) {
        return Refuse("Osprey tools: pskInfo is null.");
    }
    if (psk->psk == nullptr) {
        return Refuse("Osprey tools: psk is null.");
    }
    if (psk->pskLen < kMinPskLen || psk->pskLen > kMaxPskLen) {
        return Refuse("Osprey tools: psk len is invalid.");
    }
    if (psk->pskCipherHash == nullptr) {
        return Refuse("Osprey tools: psk cipher hash is null.");
    }
    if (psk->pskCipherHashLen != kPskHashLen) {
        return Refuse("Osprey tools: psk cipher hash len is invalid.");
    }
    return KESTREL_OK;
}

// Domain ids 1 to 500 and key lengths 32 to 112 pass, ends included. The die id is tested for null
// only, as no length comes with it in this check.
[[nodiscard]] Status CheckMk(const mkInfo *mk) noexcept
{
    if (mk == nullptr) {
        return Refuse("Osprey tools: mkInfo is null.");
    }
    if (mk->domainId < kMinDomainId || mk->domainId > kMaxDomainId) {
        return Refuse("Osprey tools: mkInfo domainId is invalid.");
    }
    if (mk->mkName == nullptr) {
        return Refuse("Osprey tools: mkName is null.");
    }
    // Must follow the null test on mkName, because the length scan dereferences it.
    if (!NameLenValid(mk->mkName)) {
        return Refuse("Osprey tools: mkName len is invalid.");
    }
    if (mk->mk == nullptr) {
        return Refuse("Osprey tools: mk is null.");
    }
    if (mk->mkLen < kMinMkLen || mk->mkLen > kMaxMkLen) {
        return Refuse("Osprey tools: mk len is invalid.");
    }
    if (mk->dieId == nullptr) {
        return Refuse("Osprey tools: dieid is null.");
    }
    if (mk->mkType > kMaxMkType) {
        return Refuse("Osprey tools: mk type is invalid.");
    }
    return KESTREL_OK;
}

[[nodiscard]] Status CheckSslConf(const devSslConf *conf) noexcept
{
    if (conf == nullptr) {
        return Refuse("Osprey tools: devSslConf is null.");
    }
    if (!IsPathValid(conf->caCertPath, KESTREL_PATH_TYPE_FILE, KESTREL_LINK_MODE_MUST_EXIST)) {
        return KESTREL_ERR_INVALID;
    }
    // The CRL is optional: a null path skips the test, but a path that is given has to be valid,
    // or the whole configuration is refused.
    if (conf->crlPath != nullptr && !IsPathValid(conf->crlPath, KESTREL_PATH_TYPE_FILE, KESTREL_LINK_MODE_MUST_EXIST)) {
        return KESTREL_ERR_INVALID;
    }
    if (conf->cipherSuites == nullptr) {
        return Refuse("Osprey tools: The cipher suites is null.");
    }
    // The bounded scan comes before the policy check, so that check only ever gets a terminated
    // string of 1 to 1024 characters.
    const size_t suitesLen = strnlen(conf->cipherSuites, kMaxCipherSuitesLen + 1);
    if (suitesLen == 0 || suitesLen > kMaxCipherSuitesLen) {
        return Refuse("Osprey tools: The cipher suites is empty.");
    }
    if (conf->tlsVersion == nullptr) {
        return Refuse("Osprey tools: The tls version is null.");
    }
    // The match is exact and case-sensitive: "TLSv1.2" and "tlsv1.3" are both refused.
    if (std::strcmp(conf->tlsVersion, "TLSv1.3") != 0) {
        return Refuse("Osprey tools: The tls version is unsupported.");
    }
    if (PolicyCipherSuitesCheck(conf->tlsVersion, conf->cipherSuites) != KESTREL_OK) {
        return KESTREL_ERR_INVALID;
    }
    return KESTREL_OK;
}

// Sends the length prefix and then the body as two host calls. Arguments are not checked here;
// MsgSend has done so before calling.
[[nodiscard]] Status SendFrame(const OrxProcCtx *procCtx, const void *data, uint32_t length) noexcept
{
    // The prefix is big-endian whatever the machine's byte order: a length of 300 (0x12C) goes out
    // as 00 00 01 2C.
    const uint8_t prefix[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    KESTREL_LOG_ENSURE(procCtx->funcs->sendData(procCtx->ctx, prefix, sizeof(prefix)) == 0, KESTREL_DEV_ERR_SEND,
                       "Send msgLen failed.");
    KESTREL_LOG_ENSURE(procCtx->funcs->sendData(procCtx->ctx, data, length) == 0, KESTREL_DEV_ERR_SEND,
                       "Send msg failed.");
    return KESTREL_OK;
}

// Works in two modes, chosen by *buffer. If it is null, a body of the announced size is allocated
// and passes to the caller; otherwise *length must hold the capacity of the caller's buffer on
// entry. In both modes *length is the body size on success and keeps its old value on failure.
[[nodiscard]] Status RecvFrame(const OrxProcCtx *procCtx, uint8_t **buffer, uint32_t *length) noexcept
{
    uint8_t prefix[4] = {0};
    KESTREL_LOG_ENSURE(procCtx->funcs->recvData(procCtx->ctx, prefix, sizeof(prefix)) == 0, KESTREL_DEV_ERR_RECV,
                       "Recv msg len = 0.");
    // Each byte is widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit. The bytes 00 00 01 2C give 300.
    const uint32_t n =
        (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    // The announced length comes from the peer, so it is bounded before it sizes an allocation: a
    // prefix of FF FF FF FF ends here instead of asking for 4 GiB.
    if (n == 0 || n > KESTREL_DEV_MAX_FRAME) {
        LogMsg(KESTREL_LOG_ERROR, "msgLen is invalid: %u.", n);
        MarkFramingError(procCtx);  // the body, if any, is still in the stream
        return KESTREL_ERR_INVALID;
    }
    if (*buffer == nullptr) {
        void *body = nullptr;
        KESTREL_LOG_ENSURE(MemAllocate(&body, n, 0), KESTREL_ERR_ALLOC, "Malloc msgBuf failed.");
        if (procCtx->funcs->recvData(procCtx->ctx, body, n) != 0) {
            LogMsg(KESTREL_LOG_ERROR, "Recv msg len = 0.");
            // Part of the body may already have arrived, so the block is wiped before it is freed.
            // *buffer has not been set yet and stays null, leaving the caller nothing to release.
            WipeFreePtr(&body, n);
            return KESTREL_DEV_ERR_RECV;
        }
        *buffer = static_cast<uint8_t *>(body);
        *length = n;
        return KESTREL_OK;
    }
    // With a capacity of 100 and a prefix of 300, nothing more is read. The 300 body bytes remain
    // in the stream, which is why the link is marked broken.
    if (*length < n) {
        LogMsg(KESTREL_LOG_ERROR, "Invalid message len: %u.", n);
        MarkFramingError(procCtx);
        return KESTREL_ERR_INVALID;
    }
    KESTREL_LOG_ENSURE(procCtx->funcs->recvData(procCtx->ctx, *buffer, n) == 0, KESTREL_DEV_ERR_RECV,
                       "Recv msg len = 0.");
    *length = n;
    return KESTREL_OK;
}

// Fills the writeLog slot of the table shared by all Links, so the slot is not null; lines given
// to it are dropped.
void NoLog(uint32_t, const char *) {}

}  // namespace

OrxProcFunc Link::funcs_ = {&NoLog, &Link::Recv, &Link::Send};

// The guarded context holds this object's own address, so the Link must stay in place and outlive
// every use of ctx(). The host's table is kept by pointer and must outlive the Link too.
Link::Link(void *hostCtx, OrxProcFunc *hostFuncs) noexcept : host_{hostCtx, hostFuncs}, guarded_{this, &funcs_} {}

// MsgRecv's null tests see the Link's own table, not the host's, so the host's table and recvData
// must be known to be non-null before a Link is used.
int Link::Recv(void *ctx, void *buffer, uint32_t length)
{
    auto *self = static_cast<Link *>(ctx);
    if (self->broken_) {
        return KESTREL_DEV_ERR_RECV;
    }
    const int r = self->host_.funcs->recvData(self->host_.ctx, buffer, length);
    if (r != 0) {
        self->broken_ = true;  // how much of the frame was taken is unknown
    }
    return r;
}

int Link::Send(void *ctx, const void *data, uint32_t length)
{
    auto *self = static_cast<Link *>(ctx);
    // Refused locally once a receive has failed or a prefix was rejected, so the host's sendData
    // is not called again for this Link.
    if (self->broken_) {
        return KESTREL_DEV_ERR_SEND;
    }
    return self->host_.funcs->sendData(self->host_.ctx, data, length);
}

void MarkFramingError(const OrxProcCtx *procCtx) noexcept
{
    // The table's address identifies a Link: only when funcs points at Link::funcs_ is ctx known
    // to be a Link, which makes the cast below valid.
    if (procCtx != nullptr && procCtx->funcs == &Link::funcs_ && procCtx->ctx != nullptr) {
        static_cast<Link *>(procCtx->ctx)->MarkBroken();
    }
}

// Goes through MsgSend, so the tag gets the same length prefix and checks as any other frame.
Status SendTag(const OrxProcCtx *procCtx, uint32_t tag) noexcept
{
    const TagMessage body(tag);
    return MsgSend(procCtx, body.data(), body.size());
}

}  // namespace kestrel::devtools

using kestrel::Status;
using namespace kestrel::devtools;

extern "C" {

void SetWriteLogFunc(OrxWriteLogFunc writeLog)
{
    // Release pairs with the acquire load in OrxLogMsg. Storing null removes the hook and sends
    // later lines back to the console.
    g_writeLog.store(writeLog, std::memory_order_release);
}

void OrxLogMsg(uint32_t level, const char *format, ...)
{
    char line[KESTREL_DEV_LOG_LINE_SIZE] = {0};
    va_list args;
    va_start(args, format);
    // A null format is turned into a failure without calling the formatter, and va_end still runs
    // on both paths.
    const int rc = format == nullptr ? -1 : vsprintf_s(line, sizeof(line), format, args);
    va_end(args);
    if (rc < 0) {
        PrintLine("[ORX] Failed to get formatted log.");
        return;
    }
    // Loaded once into a local, so the null test and the call use the same function even if
    // another thread replaces the hook in between.
    const WriteLogFn hook = g_writeLog.load(std::memory_order_acquire);
    if (hook == nullptr) {
        // No host has registered a hook yet: the line still reaches someone.
        PrintLine(line);
        return;
    }
    // The line lives on this stack frame, so a hook that wants to keep the text must copy it
    // before returning.
    kestrel::FenceVoid([&] { hook(level, line); });
}

int32_t CheckOrxProcFuncParam(const OrxProcFunc *funcs)
{
    return CheckTable(funcs).code();
}

// The function table is checked first, which also installs the log hook. The first failing check
// ends the run and its code is returned.
int32_t CheckRegMkParam(const OrxProcCtx *procCtx, const pskInfo *psk, const mkInfo *mk, const devSslConf *sslConf)
{
    // A missing context is read as a missing function table.
    KESTREL_GUARD(CheckTable(procCtx == nullptr ? nullptr : procCtx->funcs).code());
    // Reading procCtx is valid here: a null one was passed on as a null table, which CheckTable
    // refused above.
    if (procCtx->ctx == nullptr) {
        return Refuse("Osprey tools: register mk ctx is null.").code();
    }
    KESTREL_GUARD(CheckPsk(psk).code());
    KESTREL_GUARD(CheckMk(mk).code());
    return CheckSslConf(sslConf).code();
}

// Applies the same name and domain id limits as registration, so an id of 0 or 501 is refused here
// as well.
int32_t CheckDelMkParam(const OrxProcCtx *procCtx, uint32_t domainId, const char *mkName, const uint8_t *dieId)
{
    KESTREL_GUARD(CheckTable(procCtx == nullptr ? nullptr : procCtx->funcs).code());
    if (procCtx->ctx == nullptr) {
        return Refuse("Osprey tools: delete mk ctx is null.").code();
    }
    if (domainId < kMinDomainId || domainId > kMaxDomainId) {
        return Refuse("Osprey tools: delete mk domainId is invalid.").code();
    }
    if (mkName == nullptr) {
        return Refuse("Osprey tools: delete mk mkName is null.").code();
    }
    if (!NameLenValid(mkName)) {
        return Refuse("Osprey tools: delete mk mkName len is invalid.").code();
    }
    if (dieId == nullptr) {
        return Refuse("Osprey tools: delete mk dieid is null.").code();
    }
    return KESTREL_OK;
}

// Both checks come before the first byte is sent, so a refused message leaves the stream at a
// frame boundary. Null data with length 0 gets past the first check and is refused by the second.
int32_t MsgSend(const OrxProcCtx *procCtx, const void *data, uint32_t length)
{
    // A missing table, function or body cannot be sent.
    KESTREL_LOG_ENSURE(procCtx != nullptr && procCtx->funcs != nullptr && procCtx->funcs->sendData != nullptr &&
                           (data != nullptr || length == 0),
                       KESTREL_DEV_ERR_SEND, "Send msgLen failed.");
    // The peer refuses a frame outside 1 to 2 MiB; do not send one.
    KESTREL_LOG_ENSURE(length != 0 && length <= KESTREL_DEV_MAX_FRAME, KESTREL_DEV_ERR_SEND,
                       "Send msg len is invalid: %u.", length);
    return SendFrame(procCtx, data, length).code();
}

int32_t MsgRecv(const OrxProcCtx *procCtx, uint8_t **buffer, uint32_t *length)
{
    // A null *buffer is allowed and asks for allocation; only the pointer to it must be non-null.
    KESTREL_LOG_ENSURE(procCtx != nullptr && procCtx->funcs != nullptr && procCtx->funcs->recvData != nullptr &&
                           buffer != nullptr && length != nullptr,
                       KESTREL_ERR_INVALID, "Osprey tools: recv msg argument is null.");
    return RecvFrame(procCtx, buffer, length).code();
}

}  // extern "C"
