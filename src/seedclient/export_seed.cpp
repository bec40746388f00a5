// The data-key export: ask the agent for its dies, then prove knowledge of
// the PSK with HMAC tokens and fetch the key material encrypted under a
// key both sides derive for this exchange alone. Every secret of an
// exchange (PSK, tokens, key block, plain request and response, the copy of
// "respWkInfo") lives in an owner that wipes it, whichever way the exchange
// ends.
#include "log/guard.h"
#include "seedclient/export_seed.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "base/cursor.h"
#include "base/fence.h"
#include "base/secret.h"
#include "base/unique.h"
#include "devtools/agent_protocol.h"
#include "kestrel/log.h"
#include "kestrel/tls.h"
#include "kestrel/tlv.h"
#include "kestrel/util.h"
#include "seedclient/internal.h"
#include "tlv/list.h"

namespace kestrel::seedclient {
namespace {

// Fetches key material from the agent in two stages: one connection reads the die list, then a new
// connection for each candidate die, or a single one without a die, runs an authenticated exchange
// until one succeeds. The order within an exchange is fixed: process-key message, client random
// number, server random number and token, then the encrypted request and response. Both tokens and
// the key block come out of one derivation over the PSK and the two random numbers, so the
// encrypted half can start only after the server's reply. The exported entry point repeats the
// whole attempt, die list included, after a pause.
constexpr uint32_t kTagGetDieList = 2;
constexpr uint32_t kTagProcessKey = 52;
constexpr uint32_t kTagAuthRequest = 22;
constexpr uint32_t kTagAuthResponse = 23;
constexpr uint32_t kTagDkRequest = 25;
constexpr uint32_t kTagDkResponse = 26;
// Same number as kTagProcessKey, but the two never compete here: that one opens the connection on
// its own, this one sits inside the encrypted request.
constexpr uint32_t kTagDkRequestDefault = 52;
constexpr uint32_t kTagDkResponseDefault = 1;
// Length of the IV cut from the end of the key block; Exchange rejects a block that is not exactly
// the cipher's key plus these bytes.
constexpr uint32_t kIvLen = 16;

// Atomic because the setter may run on another thread than an export; the value is read afresh
// before each pause.
std::atomic<uint32_t> g_retryPauseMs{1000};

[[nodiscard]] Status Send(const PeerConnection *conn, const uint8_t *data, uint32_t len)
{
    // ByteBuf has no const form, hence the cast. The buffer only borrows data for the call and
    // must not be written through or freed.
    ByteBuf msg{const_cast<uint8_t *>(data), len};
    return SendMsgToPeer(conn, &msg);
}

// The same struct is sent to the agent and fed to CalcAuthData. Both sides derive tokens and keys
// from these values, so what is sent and what is used must stay identical.
NegotInfo OfferedNegotiation()
{
    NegotInfo info{};
    info.deriveKeyIterNum = kNegotIterations;
    info.deriveHmacAlgId = kNegotDeriveDigest;
    info.encAlgId = kNegotCipher;
    info.hmacAlgId = kNegotTokenDigest;
    return info;
}

}  // namespace

int32_t ParseDieList(const ByteBuf &msg, DieList *out)
{
    // The shared reader logs with the caller's texts; their order must follow the fields of
    // DieListText.
    static constexpr devtools::DieListText kText = {"Deserialize get dieId response failed.",
                                                    "Parse device num failed.", "Parse dieId failed."};
    return devtools::ReadDieList(AsSpan(msg), kText, out);
}

namespace {

// The connection belongs to this function and is closed on return, so the exchanges that follow
// each open their own.
[[nodiscard]] Status FetchDieList(const sockaddr_in &addr, DieList *out)
{
    const UniquePtr<PeerConnection> conn(ConnectServer(addr));
    KESTREL_SECLOG_ENSURE(conn, KESTREL_SEED_ERR_CONNECT, "Connect server failed.");
    SecLogMsg(KESTREL_LOG_INFO, "Connect plover succeed.");
    const devtools::TagMessage tag(kTagGetDieList);
    Status r = Send(conn.get(), tag.data(), tag.size());
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Send getDieIdTag to plover failed.");
    SecretBuffer msg;
    r = RecvMsgFromPeer(conn.get(), msg.Out(), kAgentMaxBody);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Receive get dieId response from plover failed.");
    r = ParseDieList(msg.View(), out);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Deserialize dieId list failed.");
    }
    return r;
}

[[nodiscard]] Status SendProcessKey(const PeerConnection *conn, const uint8_t *dieId)
{
    const devtools::TagMessage msg(kTagProcessKey, dieId);
    return Send(conn, msg.data(), msg.size());
}

// With the codec writing the newest entry first, the message carries clientRandNum, then pskHash,
// then negotInfo. Reordering the calls below would change the bytes on the wire.
[[nodiscard]] Status SendAuthRequest(const PeerConnection *conn, const ByteBuf &clientRand, const uint8_t *pskHash,
                                     const NegotInfo &negot)
{
    // Added in the reverse of the wire order: the codec writes the newest first.
    tlv::RequestBuilder list("Init auth resp tlv list failed.");
    list.AddValue("negotInfo", negot, "Set negot info to dk request tlv failed.")
        .Add("pskHash", pskHash, KESTREL_PSK_HASH_LEN, "Set psk hash to dk request tlv failed.")
        .Add("clientRandNum", clientRand.data, clientRand.len, "Set client random number to dk request tlv failed.");
    SecretBuffer msg;
    Status r = list.Serialize(kTagAuthRequest, &msg, "Serialize dk request failed.");
    if (r != KESTREL_OK) {
        return r;
    }
    r = Send(conn, msg.data(), static_cast<uint32_t>(msg.size()));
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to send dk auth request msg.");
    }
    return r;
}

}  // namespace

int32_t ParseAuthResponse(const ByteBuf &msg, ByteBuf *serverRand, ByteBuf *serverToken)
{
    // The tag is checked before any TLV parsing, so a message of another kind is reported as an
    // unexpected tag and not as a codec error.
    KESTREL_LOG_ENSURE(GetTagFromBuf(msg.data, msg.len) == kTagAuthResponse, KESTREL_SEED_ERR_UNEXPECTED_TAG,
                       "The tag of the received auth resp is invalid.");
    tlv::ListPtr list;
    int32_t r = TlvDeserialization(msg.data, msg.len, tlv::Slot(list));
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Deserialize auth resp failed.");
    int32_t result = 0;
    r = GetIntFromTlv(&result, "resultCode", list.get());
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Get auth resp result code failed.");
    // The agent's own code becomes the return value. The caller therefore can't tell by the number
    // alone whether the agent or this client refused.
    KESTREL_LOG_ENSURE(result == 0, result, "Get an error resultCode from auth resp, resultCode = %d.", result);
    r = GetDataAndLenFromTlv(&serverRand->data, &serverRand->len, "serverRandNum", list.get());
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Get server random number from auth resp failed.");
    // If this lookup fails, serverRand already holds its copy. That is why the caller has to
    // release both buffers on failure as well; RecvAuthResponse does so by passing SecretBuffers.
    r = GetDataAndLenFromTlv(&serverToken->data, &serverToken->len, "serverToken", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get server token from auth resp failed.");
    }
    return r;
}

namespace {

// RecvAuthResponse reads message 23 and hands out the server's random
// number and token; a nonzero result code of the agent is returned as is.
[[nodiscard]] Status RecvAuthResponse(const PeerConnection *conn, SecretBuffer *serverRand, SecretBuffer *serverToken)
{
    SecretBuffer msg;
    const int32_t r = RecvMsgFromPeer(conn, msg.Out(), kAgentMaxBody);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Failed to recv auth resp msg.");
    return ParseAuthResponse(msg.View(), serverRand->Out(), serverToken->Out());
}

// SendDkRequest encrypts and sends message 6 under key and iv.
[[nodiscard]] Status SendDkRequest(const PeerConnection *conn, const DkRequest &request, const ByteBuf &clientToken,
                                   const ByteBuf &key, const ByteBuf &iv)
{
    tlv::RequestBuilder list("Init get dk req tlv list failed.");
    // Added in reverse again: on the wire reqWkInfo precedes clientToken.
    list.Add("clientToken", clientToken.data, clientToken.len, "Set client token to get dk req tlv failed.")
        .Add("reqWkInfo", request.wkInfo, request.wkInfoLen, "Set dk(wk) info to get dk req tlv failed.");
    SecretBuffer plain;
    // The request type picks a pair of tags that OpenDkResponse must match: type 1 sends 25 and
    // expects 26, any other type sends 52 and expects 1. Change both places together.
    const uint32_t tag = request.dkReqType == 1 ? kTagDkRequest : kTagDkRequestDefault;
    int32_t r = list.Serialize(tag, &plain, "Serialize get dk request failed.");
    if (r != KESTREL_OK) {
        return r;
    }
    const ByteBuf in = plain.View();
    SecretBuffer sealed;
    r = EncryptWithUnAllocOutData(kNegotCipher, &in, sealed.Out(), &key, &iv);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Enc get dk request failed.");
    const ByteBuf out = sealed.View();
    r = SendMsgToPeer(conn, &out);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to send get dk request msg.");
    }
    return r;
}

}  // namespace

int32_t OpenDkResponse(const ByteBuf &sealed, int32_t dkReqType, const ByteBuf &key, const ByteBuf &iv, ByteBuf *result)
{
    SecretBuffer plain;
    // Decryption also verifies the GCM tag, so a tampered or wrongly keyed message ends here and
    // none of its content is parsed.
    int32_t r = DecryptWithUnAllocOutData(kNegotCipher, &sealed, plain.Out(), &key, &iv);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Failed to dec get dk resp.");
    // A plain text of 1 to 3 bytes has no tag: GetTagFromBuf answers 111.
    const uint32_t want = dkReqType == 1 ? kTagDkResponse : kTagDkResponseDefault;
    KESTREL_LOG_ENSURE(GetTagFromBuf(plain.data(), static_cast<uint32_t>(plain.size())) == want,
                       KESTREL_SEED_ERR_UNEXPECTED_TAG, "The tag of the received dk resp is invalid.");
    tlv::ListPtr list;
    r = TlvDeserialization(plain.data(), static_cast<uint32_t>(plain.size()), tlv::Slot(list));
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Deserialize dk resp failed.");
    int32_t code = 0;
    r = GetIntFromTlv(&code, "resultCode", list.get());
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Get result code from dk resp failed.");
    KESTREL_LOG_ENSURE(code == 0, code, "Get an error resultCode from dk resp, resultCode = %d.", code);
    // The value is first copied into an owner of its own. If the copy fails, result is still
    // untouched and the caller can pass the same empty buffer to another exchange.
    SecretBuffer value;
    r = tlv::CopyValue(list.get(), "respWkInfo", &value);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Get key from dk resp failed.");
    // The caller's buffer is written last, only once everything checked out.
    value.ReleaseTo(result);
    return KESTREL_OK;
}

namespace {

// RecvDkResponse reads message 7 and opens it into result.
[[nodiscard]] Status RecvDkResponse(const PeerConnection *conn, const DkRequest &request, const ByteBuf &key,
                                    const ByteBuf &iv, ByteBuf *result)
{
    SecretBuffer sealed;
    const int32_t r = RecvMsgFromPeer(conn, sealed.Out(), kAgentMaxBody);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Failed to recv get dk resp.");
    return OpenDkResponse(sealed.View(), request.dkReqType, key, iv, result);
}

// Exchange is the part of ProcessDataKey after the process-key message.
[[nodiscard]] Status Exchange(const PeerConnection *conn, const DkRequest &request, ByteBuf *result)
{
    char psk[KESTREL_PSK_BUF_LEN] = {};
    // Covers each early return before the explicit wipe further down; wiping the same buffer twice
    // does no harm.
    ScopedWipe pskWipe(psk, sizeof psk);
    uint8_t pskHash[KESTREL_PSK_HASH_LEN] = {};
    Status r = GetPskInfo(request.secretFile, request.wkInfo, request.wkInfoLen, psk, pskHash);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "Failed to get psk info.");
        return r;
    }
    SecretBuffer clientRand;
    r = GenRandomBytes(clientRand.Out(), kClientRandLen);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Failed to generate client random number.");
    NegotInfo negot = OfferedNegotiation();
    r = SendAuthRequest(conn, clientRand.View(), pskHash, negot);
    if (r != KESTREL_OK) {
        return r;
    }
    SecretBuffer serverRand;
    SecretBuffer serverToken;
    r = RecvAuthResponse(conn, &serverRand, &serverToken);
    if (r != KESTREL_OK) {
        return r;
    }
    SecretBuffer clientToken;
    SecretBuffer expectedToken;
    SecretBuffer keyBlock;
    // These are views into the SecretBuffers, and param points at the views. The random numbers
    // may be cleared only after CalcAuthData has returned, and the views must not be used after
    // that.
    ByteBuf clientRandBuf = clientRand.View();
    ByteBuf serverRandBuf = serverRand.View();
    CalParam param{&clientRandBuf, &serverRandBuf, &negot, psk};
    // One call yields the token to send, the token the server should have sent and the key block.
    // Its status is held back until the PSK and both random numbers are wiped, so a failed
    // derivation leaves none of them behind.
    r = CalcAuthData(&param, clientToken.Out(), expectedToken.Out(), keyBlock.Out());
    Wipe(psk, sizeof psk);
    clientRand.Clear();
    serverRand.Clear();
    if (r != KESTREL_OK) {
        return r;
    }
    // Lengths first, then a compare whose time does not depend on where
    // the tokens differ.
    KESTREL_LOG_ENSURE(serverToken.size() == expectedToken.size() &&
                           CRYPTO_memcmp(serverToken.data(), expectedToken.data(), expectedToken.size()) == 0,
                       KESTREL_SEED_ERR_SERVER_TOKEN, "Verify serverToken failed.");
    // For the offered AES-256-GCM this gives 32, so the key block must hold 32 + 16 = 48 bytes:
    // bytes 0 to 31 are the key, 32 to 47 the IV. The exact size check keeps both views below
    // inside the block.
    const uint32_t keyLen = GetAesAlgKeyLen(negot.encAlgId);
    if (keyBlock.size() != keyLen + kIvLen) {
        return KESTREL_ERR_INVALID;
    }
    const ByteBuf key{keyBlock.data(), keyLen};
    const ByteBuf iv{keyBlock.data() + keyLen, kIvLen};
    // The client's token leaves only after the server's token has matched, and only in encrypted
    // form. key and iv borrow from keyBlock, which lives until this function returns.
    r = SendDkRequest(conn, request, clientToken.View(), key, iv);
    if (r != KESTREL_OK) {
        return r;
    }
    return RecvDkResponse(conn, request, key, iv, result);
}

}  // namespace

void SetExportRetryPauseForTest(uint32_t ms) noexcept
{
    // Takes effect from the next pause on; one already running keeps its length.
    g_retryPauseMs.store(ms);
}

Status ProcessDataKey(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result, const uint8_t *dieId)
{
    const UniquePtr<PeerConnection> conn(ConnectServer(addr));
    KESTREL_SECLOG_ENSURE(conn, KESTREL_SEED_ERR_CONNECT, "Connect server failed.");
    // The process-key message has to be the first on the connection, ahead of the authentication
    // request. A null dieId is handed to the message as it is.
    Status r = SendProcessKey(conn.get(), dieId);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "Send proc key Msg to plover failed.");
        return r;
    }
    r = Exchange(conn.get(), request, result);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "Failed to process the datakey, ret is %d.", r.code());
    }
    return r;
}

// A die list that can't be read ends the attempt at once. Otherwise the announced count decides
// the route: negative is an error, zero means one exchange without a die, and a positive count
// means trying the selected dies in turn.
Status ExportObfSeedOnce(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result,
                         const DeviceIdList *deviceIds)
{
    DieList dies;
    Status r = FetchDieList(addr, &dies);
    KESTREL_LOG_ENSURE(r == KESTREL_OK, r, "Get dieId list from plover failed.");
    KESTREL_LOG_ENSURE(dies.announced >= 0, KESTREL_SEED_ERR_DIE_COUNT, "Get dieId count from plover invalid.");
    if (dies.announced == 0) {
        r = ProcessDataKey(addr, request, result, nullptr);
        if (r != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Failed to process the datakey in no-tee scenario, ret is %d.", r.code());
        }
        return r;
    }
    std::vector<uint32_t> candidates;
    // Without a device list the filter is passed as null with length 0. candidates receives
    // indices into dies, not die ids.
    KESTREL_GUARD(devtools::SelectDies(dies.count, deviceIds == nullptr ? nullptr : deviceIds->deviceIds,
                                       deviceIds == nullptr ? 0 : deviceIds->deviceIdCount, &candidates));
    for (size_t pos = 0; pos < candidates.size(); ++pos) {
        // The same result buffer serves each candidate, which works because a failed exchange
        // leaves it empty. The loop stops at the first success, so later dies are not contacted.
        r = ProcessDataKey(addr, request, result, dies.At(candidates[pos]));
        if (r == KESTREL_OK) {
            // The logged number is the position among the candidates. With candidates {3, 5}, "[1]
            // device" means die 5 of the list.
            LogMsg(KESTREL_LOG_INFO, "Successfully process the datakey on the [%d] device.", static_cast<int>(pos));
            return KESTREL_OK;
        }
        LogMsg(KESTREL_LOG_WARN, "Failed to process the datakey on the [%d] device.", static_cast<int>(pos));
    }
    LogMsg(KESTREL_LOG_ERROR, "Failed to process datakey in device-tee scenario, ret is %d.", r.code());
    // Holds the status of the last candidate tried; the codes of the earlier ones appear only in
    // the log of ProcessDataKey.
    return r;
}

}  // namespace kestrel::seedclient

extern "C" {

int32_t ExportObfSeed(struct sockaddr_in addr, const DkRequest *request, ByteBuf *result, const DeviceIdList *deviceIds)
{
    using namespace kestrel::seedclient;
    // result->data must be null on entry because a success hands a new allocation to it; an older
    // pointer would be lost.
    KESTREL_LOG_ENSURE(request != nullptr && result != nullptr && result->data == nullptr, KESTREL_ERR_INVALID,
                       "Export obf seed failed because invalid param.");
    // The attempt fills a std::vector, which can throw, and no exception may cross into a C
    // caller.
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&] {
        return kestrel::devtools::RetryWithPause(
                   kExportAttempts, [&](uint32_t) { return ExportObfSeedOnce(addr, *request, result, deviceIds); },
                   [](uint32_t attempt, Status) -> std::optional<std::chrono::milliseconds> {
                       // The last attempt asks for no further pause. With 3 attempts there are at
                       // most two pauses, after attempts 1 and 2, each 1000 ms by default. The
                       // failure's status is ignored here, so a refusal by the agent is retried
                       // just like a lost connection.
                       if (attempt == kExportAttempts) {
                           return std::nullopt;
                       }
                       SecLogMsg(KESTREL_LOG_ERROR, "Decrypt dataKey failed, sleep 1s to retry : %u.", attempt);
                       return std::chrono::milliseconds(g_retryPauseMs.load());
                   })
            .code();
    });
}

}  // extern "C"
