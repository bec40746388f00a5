// The data-key export: ask the agent for its dies, then prove knowledge of
// the PSK with HMAC tokens and fetch the key material encrypted under a
// key both sides derive for this exchange alone. Every secret of an
// exchange (PSK, tokens, key block, plain request and response, the copy of
// "respWkInfo") lives in an owner that wipes it, whichever way the exchange
// ends.
#include "seedclient/export_seed.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "base/fence.h"
#include "base/secret.h"
#include "base/unique.h"
#include "platform/annexk/annexk.h"
#include "kestrel/log.h"
#include "kestrel/tls.h"
#include "kestrel/tlv.h"
#include "kestrel/util.h"

namespace kestrel::seedclient {
namespace {

constexpr uint32_t kTagGetDieList = 2;
constexpr uint32_t kTagProcessKey = 52;
constexpr uint32_t kTagAuthRequest = 22;
constexpr uint32_t kTagAuthResponse = 23;
constexpr uint32_t kTagDkRequest = 25;
constexpr uint32_t kTagDkResponse = 26;
constexpr uint32_t kTagDkRequestDefault = 52;
constexpr uint32_t kTagDkResponseDefault = 1;
constexpr uint32_t kIvLen = 16;

std::atomic<uint32_t> g_retryPauseMs{1000};

// Connection closes its agent connection when it goes.
class Connection {
public:
    explicit Connection(const sockaddr_in &addr) : conn_(ConnectServer(addr)) {}
    ~Connection() { Close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    [[nodiscard]] bool ok() const { return conn_ != nullptr; }
    [[nodiscard]] const PeerConnection *get() const { return conn_; }
    void Close() { CloseHandle(&conn_); }

private:
    PeerConnection *conn_;
};

// Bytes owns a ByteBuf of the library's allocator; secret ones are wiped.
class Bytes {
public:
    explicit Bytes(bool secret = true) : secret_(secret) {}
    ~Bytes() { Clear(); }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ByteBuf *get() { return &buf_; }
    [[nodiscard]] const ByteBuf &buf() const { return buf_; }
    void Clear()
    {
        if (secret_) {
            SecureFreeBytes(&buf_);
        } else {
            FreeBytes(&buf_);
        }
        buf_ = ByteBuf{};
    }

private:
    ByteBuf buf_{};
    bool secret_;
};

// Raw owns a buffer handed out by the TLV codec (malloc); its contents are
// wiped before it is freed.
struct Raw {
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ~Raw()
    {
        Wipe(data, len);
        std::free(data);
    }
};

// List owns a TLV list; the values are wiped before the list is released,
// since lists here carry tokens and key material.
class List {
public:
    List() = default;
    explicit List(TlvNode *head) : head_(head) {}
    ~List()
    {
        for (TlvNode *n = head_; n != nullptr; n = n->next) {
            Wipe(n->value, n->valueLen);
        }
        FreeList(&head_);
    }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    TlvNode *get() const { return head_; }
    TlvNode **out() { return &head_; }

private:
    TlvNode *head_ = nullptr;
};

int32_t Send(const PeerConnection *conn, const uint8_t *data, uint32_t len)
{
    ByteBuf msg{const_cast<uint8_t *>(data), len};
    return SendMsgToPeer(conn, &msg);
}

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
    List list;
    int32_t r = TlvDeserialization(msg.data, msg.len, list.out());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Deserialize get dieId response failed.");
        return r;
    }
    // Zeroed first: a shorter stored value fills only its first bytes.
    int32_t count = 0;
    r = GetIntFromTlv(&count, "deviceNum", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Parse device num failed.");
        return r;
    }
    out->count = count;
    if (count <= 0) {
        return KESTREL_OK;
    }
    Raw arr;
    r = GetDataAndLenFromTlv(&arr.data, &arr.len, "dieIdArr", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Parse dieId failed.");
        return r;
    }
    // In 64 bits: count * 20 wraps in 32 bits for large counts.
    if (uint64_t{arr.len} != uint64_t(count) * kDieIdLen) {
        LogMsg(KESTREL_LOG_ERROR, "Parse dieId failed.");
        return KESTREL_REFUSED;
    }
    out->ids.assign(arr.data, arr.data + arr.len);
    return KESTREL_OK;
}

namespace {

int32_t FetchDieList(const sockaddr_in &addr, DieList *out)
{
    Connection conn(addr);
    if (!conn.ok()) {
        SecLogMsg(KESTREL_LOG_ERROR, "Connect server failed.");
        return KESTREL_SEED_ERR_CONNECT;
    }
    SecLogMsg(KESTREL_LOG_INFO, "Connect plover succeed.");
    uint8_t tag[4];
    const uint32_t t = kTagGetDieList;
    std::memcpy(tag, &t, sizeof tag);
    int32_t r = Send(conn.get(), tag, sizeof tag);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Send getDieIdTag to plover failed.");
        return r;
    }
    Bytes msg(false);
    r = RecvMsgFromPeer(conn.get(), msg.get(), kAgentMaxBody);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Receive get dieId response from plover failed.");
        return r;
    }
    r = ParseDieList(msg.buf(), out);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Deserialize dieId list failed.");
    }
    return r;
}

int32_t SendProcessKey(const PeerConnection *conn, const uint8_t *dieId)
{
    const uint32_t tag = kTagProcessKey;
    if (dieId == nullptr) {
        uint8_t msg[4];
        std::memcpy(msg, &tag, sizeof msg);
        return Send(conn, msg, sizeof msg);
    }
    MallocPtr<uint8_t> msg(static_cast<uint8_t *>(std::malloc(sizeof tag + kDieIdLen)));
    if (msg == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc procKeyMsg failed.");
        return KESTREL_ERR_ALLOC;
    }
    if (memcpy_s(msg.get(), sizeof tag + kDieIdLen, &tag, sizeof tag) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Memcpy proc key tag failed.");
        return KESTREL_ERR_MEMCPY;
    }
    if (memcpy_s(msg.get() + sizeof tag, kDieIdLen, dieId, kDieIdLen) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Memcpy dieId failed.");
        return KESTREL_ERR_MEMCPY;
    }
    return Send(conn, msg.get(), sizeof tag + kDieIdLen);
}

int32_t SendAuthRequest(const PeerConnection *conn, const ByteBuf &clientRand, const uint8_t *pskHash,
                        const NegotInfo &negot)
{
    List list(InitTlvBaseList());
    if (list.get() == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Init auth resp tlv list failed.");
        return KESTREL_TLV_ERR_HEAD;
    }
    // Added in the reverse of the wire order: the codec writes the newest first.
    int32_t r = SetData2Tlv(reinterpret_cast<const uint8_t *>(&negot), sizeof negot, "negotInfo", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Set negot info to dk request tlv failed.");
        return r;
    }
    r = SetData2Tlv(pskHash, KESTREL_PSK_HASH_LEN, "pskHash", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Set psk hash to dk request tlv failed.");
        return r;
    }
    r = SetData2Tlv(clientRand.data, clientRand.len, "clientRandNum", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Set client random number to dk request tlv failed.");
        return r;
    }
    Raw msg;
    r = TlvSerialization(&msg.data, kTagAuthRequest, &msg.len, list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Serialize dk request failed.");
        return r;
    }
    r = Send(conn, msg.data, msg.len);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to send dk auth request msg.");
    }
    return r;
}

}  // namespace

int32_t ParseAuthResponse(const ByteBuf &msg, ByteBuf *serverRand, ByteBuf *serverToken)
{
    if (GetTagFromBuf(msg.data, msg.len) != kTagAuthResponse) {
        LogMsg(KESTREL_LOG_ERROR, "The tag of the received auth resp is invalid.");
        return KESTREL_SEED_ERR_UNEXPECTED_TAG;
    }
    List list;
    int32_t r = TlvDeserialization(msg.data, msg.len, list.out());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Deserialize auth resp failed.");
        return r;
    }
    int32_t result = 0;
    r = GetIntFromTlv(&result, "resultCode", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get auth resp result code failed.");
        return r;
    }
    if (result != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get an error resultCode from auth resp, resultCode = %d.", result);
        return result;
    }
    r = GetDataAndLenFromTlv(&serverRand->data, &serverRand->len, "serverRandNum", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get server random number from auth resp failed.");
        return r;
    }
    r = GetDataAndLenFromTlv(&serverToken->data, &serverToken->len, "serverToken", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get server token from auth resp failed.");
    }
    return r;
}

namespace {

// RecvAuthResponse reads message 23 and hands out the server's random
// number and token; a nonzero result code of the agent is returned as is.
int32_t RecvAuthResponse(const PeerConnection *conn, Bytes *serverRand, Bytes *serverToken)
{
    Bytes msg(false);
    const int32_t r = RecvMsgFromPeer(conn, msg.get(), kAgentMaxBody);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to recv auth resp msg.");
        return r;
    }
    return ParseAuthResponse(msg.buf(), serverRand->get(), serverToken->get());
}

// SendDkRequest encrypts and sends message 6 under key and iv.
int32_t SendDkRequest(const PeerConnection *conn, const DkRequest &request, const ByteBuf &clientToken,
                      const ByteBuf &key, const ByteBuf &iv)
{
    List list(InitTlvBaseList());
    if (list.get() == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Init get dk req tlv list failed.");
        return KESTREL_TLV_ERR_HEAD;
    }
    int32_t r = SetData2Tlv(clientToken.data, clientToken.len, "clientToken", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Set client token to get dk req tlv failed.");
        return r;
    }
    r = SetData2Tlv(request.wkInfo, request.wkInfoLen, "reqWkInfo", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Set dk(wk) info to get dk req tlv failed.");
        return r;
    }
    Raw plain;
    const uint32_t tag = request.dkReqType == 1 ? kTagDkRequest : kTagDkRequestDefault;
    r = TlvSerialization(&plain.data, tag, &plain.len, list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Serialize get dk request failed.");
        return r;
    }
    const ByteBuf in{plain.data, plain.len};
    Bytes sealed;
    r = EncryptWithUnAllocOutData(kNegotCipher, &in, sealed.get(), &key, &iv);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Enc get dk request failed.");
        return r;
    }
    r = SendMsgToPeer(conn, sealed.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to send get dk request msg.");
    }
    return r;
}

}  // namespace

int32_t OpenDkResponse(const ByteBuf &sealed, int32_t dkReqType, const ByteBuf &key, const ByteBuf &iv, ByteBuf *result)
{
    Bytes plain;
    int32_t r = DecryptWithUnAllocOutData(kNegotCipher, &sealed, plain.get(), &key, &iv);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to dec get dk resp.");
        return r;
    }
    // A plain text of 1 to 3 bytes has no tag: GetTagFromBuf answers 111.
    const uint32_t want = dkReqType == 1 ? kTagDkResponse : kTagDkResponseDefault;
    if (GetTagFromBuf(plain.buf().data, plain.buf().len) != want) {
        LogMsg(KESTREL_LOG_ERROR, "The tag of the received dk resp is invalid.");
        return KESTREL_SEED_ERR_UNEXPECTED_TAG;
    }
    List list;
    r = TlvDeserialization(plain.buf().data, plain.buf().len, list.out());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Deserialize dk resp failed.");
        return r;
    }
    int32_t code = 0;
    r = GetIntFromTlv(&code, "resultCode", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get result code from dk resp failed.");
        return r;
    }
    if (code != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get an error resultCode from dk resp, resultCode = %d.", code);
        return code;
    }
    Raw value;
    r = GetDataAndLenFromTlv(&value.data, &value.len, "respWkInfo", list.get());
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get key from dk resp failed.");
        return r;
    }
    // The caller's buffer is written last, only once everything checked out.
    result->data = std::exchange(value.data, nullptr);
    result->len = std::exchange(value.len, 0);
    return KESTREL_OK;
}

namespace {

// RecvDkResponse reads message 7 and opens it into result.
int32_t RecvDkResponse(const PeerConnection *conn, const DkRequest &request, const ByteBuf &key, const ByteBuf &iv,
                       ByteBuf *result)
{
    Bytes sealed(false);
    const int32_t r = RecvMsgFromPeer(conn, sealed.get(), kAgentMaxBody);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to recv get dk resp.");
        return r;
    }
    return OpenDkResponse(sealed.buf(), request.dkReqType, key, iv, result);
}

// Exchange is the part of ProcessDataKey after the process-key message.
int32_t Exchange(const PeerConnection *conn, const DkRequest &request, ByteBuf *result)
{
    char psk[KESTREL_PSK_BUF_LEN] = {};
    ScopedWipe pskWipe(psk, sizeof psk);
    uint8_t pskHash[KESTREL_PSK_HASH_LEN] = {};
    int32_t r = GetPskInfo(request.secretFile, request.wkInfo, request.wkInfoLen, psk, pskHash);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "Failed to get psk info.");
        return r;
    }
    Bytes clientRand(false);
    r = GenRandomBytes(clientRand.get(), kClientRandLen);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to generate client random number.");
        return r;
    }
    NegotInfo negot = OfferedNegotiation();
    r = SendAuthRequest(conn, clientRand.buf(), pskHash, negot);
    if (r != KESTREL_OK) {
        return r;
    }
    Bytes serverRand(false);
    Bytes serverToken;
    r = RecvAuthResponse(conn, &serverRand, &serverToken);
    if (r != KESTREL_OK) {
        return r;
    }
    Bytes clientToken;
    Bytes expectedToken;
    Bytes keyBlock;
    CalParam param{clientRand.get(), serverRand.get(), &negot, psk};
    r = CalcAuthData(&param, clientToken.get(), expectedToken.get(), keyBlock.get());
    Wipe(psk, sizeof psk);
    clientRand.Clear();
    serverRand.Clear();
    if (r != KESTREL_OK) {
        return r;
    }
    // Lengths first, then a compare whose time does not depend on where
    // the tokens differ.
    const ByteBuf &got = serverToken.buf();
    const ByteBuf &want = expectedToken.buf();
    if (got.len != want.len || CRYPTO_memcmp(got.data, want.data, want.len) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Verify serverToken failed.");
        return KESTREL_SEED_ERR_SERVER_TOKEN;
    }
    const uint32_t keyLen = GetAesAlgKeyLen(negot.encAlgId);
    if (keyBlock.buf().len != keyLen + kIvLen) {
        return KESTREL_ERR_INVALID;
    }
    const ByteBuf key{keyBlock.get()->data, keyLen};
    const ByteBuf iv{keyBlock.get()->data + keyLen, kIvLen};
    r = SendDkRequest(conn, request, clientToken.buf(), key, iv);
    if (r != KESTREL_OK) {
        return r;
    }
    return RecvDkResponse(conn, request, key, iv, result);
}

}  // namespace

void SetExportRetryPauseForTest(uint32_t ms) noexcept
{
    g_retryPauseMs.store(ms);
}

int32_t ProcessDataKey(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result, const uint8_t *dieId)
{
    Connection conn(addr);
    if (!conn.ok()) {
        SecLogMsg(KESTREL_LOG_ERROR, "Connect server failed.");
        return KESTREL_SEED_ERR_CONNECT;
    }
    int32_t r = SendProcessKey(conn.get(), dieId);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "Send proc key Msg to plover failed.");
        return r;
    }
    r = Exchange(conn.get(), request, result);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_WARN, "Failed to process the datakey, ret is %d.", r);
    }
    return r;
}

int32_t ExportObfSeedOnce(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result,
                          const DeviceIdList *deviceIds)
{
    DieList dies;
    int32_t r = FetchDieList(addr, &dies);
    if (r != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Get dieId list from plover failed.");
        return r;
    }
    if (dies.count < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get dieId count from plover invalid.");
        return KESTREL_SEED_ERR_DIE_COUNT;
    }
    if (dies.count == 0) {
        r = ProcessDataKey(addr, request, result, nullptr);
        if (r != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Failed to process the datakey in no-tee scenario, ret is %d.", r);
        }
        return r;
    }
    const uint64_t count = static_cast<uint64_t>(dies.count);
    std::vector<uint32_t> candidates;
    if (deviceIds != nullptr && deviceIds->deviceIds != nullptr && deviceIds->deviceIdCount != 0) {
        if (uint64_t{deviceIds->deviceIdCount} > count) {
            LogMsg(KESTREL_LOG_ERROR, "DieIdList count less then deviceId count.");
            return KESTREL_REFUSED;
        }
        for (uint32_t i = 0; i < deviceIds->deviceIdCount; ++i) {
            if (uint64_t{deviceIds->deviceIds[i]} >= count) {
                LogMsg(KESTREL_LOG_ERROR, "The dieIdList does not contain deviceId: %d.",
                       static_cast<int>(deviceIds->deviceIds[i]));
                return KESTREL_REFUSED;
            }
        }
        candidates.assign(deviceIds->deviceIds, deviceIds->deviceIds + deviceIds->deviceIdCount);
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            candidates.push_back(i);
        }
    }
    for (size_t pos = 0; pos < candidates.size(); ++pos) {
        r = ProcessDataKey(addr, request, result, dies.ids.data() + size_t{candidates[pos]} * kDieIdLen);
        if (r == KESTREL_OK) {
            LogMsg(KESTREL_LOG_INFO, "Successfully process the datakey on the [%d] device.", static_cast<int>(pos));
            return KESTREL_OK;
        }
        LogMsg(KESTREL_LOG_WARN, "Failed to process the datakey on the [%d] device.", static_cast<int>(pos));
    }
    LogMsg(KESTREL_LOG_ERROR, "Failed to process datakey in device-tee scenario, ret is %d.", r);
    return r;
}

}  // namespace kestrel::seedclient

extern "C" {

int32_t ExportObfSeed(struct sockaddr_in addr, const DkRequest *request, ByteBuf *result, const DeviceIdList *deviceIds)
{
    using namespace kestrel::seedclient;
    if (request == nullptr || result == nullptr || result->data != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Export obf seed failed because invalid param.");
        return KESTREL_ERR_INVALID;
    }
    return kestrel::Fence<int32_t>(KESTREL_ERR_ALLOC, [&] {
        int32_t r = KESTREL_OK;
        for (uint32_t attempt = 1;; ++attempt) {
            r = ExportObfSeedOnce(addr, *request, result, deviceIds);
            if (r == KESTREL_OK || attempt == kExportAttempts) {
                return r;
            }
            SecLogMsg(KESTREL_LOG_ERROR, "Decrypt dataKey failed, sleep 1s to retry : %u.", attempt);
            std::this_thread::sleep_for(std::chrono::milliseconds(g_retryPauseMs.load()));
        }
    });
}

}  // extern "C"
