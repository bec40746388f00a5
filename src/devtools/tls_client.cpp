// The in-memory TLS 1.3 client: its engine reads from one memory stream
// and writes to another, and these functions pump the bytes between those
// streams and the agent frames.
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/openssl_ptr.h"
#include "devtools/internal.h"
#include "devtools/policy.h"
#include "kestrel/log.h"
#include "tlv/list.h"

namespace kestrel::devtools {
namespace {

constexpr int kVerifyDepth = 4;
constexpr int kDieSecurityLevel = 2;

[[nodiscard]] Status SetVerification(SSL_CTX *ctx, const devSslConf *conf) noexcept
{
    X509 *raw = nullptr;
    const int32_t got = PolicyGetCert(conf->caCertPath, &raw);
    if (got != KESTREL_OK) {
        return got;
    }
    UniquePtr<X509> ca(raw);
    const int32_t alg = PolicyCheckCertAlg(ca.get());
    ca.reset();
    if (alg != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Check the cert alg failed.");
        return alg;
    }
    LogMsg(KESTREL_LOG_INFO, "Check the cert alg success.");
    if (SSL_CTX_load_verify_locations(ctx, conf->caCertPath, nullptr) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Load verify locations failed, res = %d.", 0);
        return KESTREL_DEV_ERR_VERIFY;
    }
    if (conf->crlPath == nullptr) {
        return KESTREL_OK;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP *lookup = store == nullptr ? nullptr : X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "X509 store add lookup failed.");
        return KESTREL_DEV_ERR_VERIFY;
    }
    if (X509_load_crl_file(lookup, conf->crlPath, X509_FILETYPE_PEM) <= 0) {
        LogMsg(KESTREL_LOG_ERROR, "Load crl file failed.");
        return KESTREL_DEV_ERR_VERIFY;
    }
    // The leaf only: a die's certificate is what may be revoked.
    if (X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Set x509 flags failed.");
        return KESTREL_DEV_ERR_VERIFY;
    }
    return KESTREL_OK;
}

[[nodiscard]] Status NewMemBio(BIO **out, const char *initFailed, const char *eofFailed) noexcept
{
    *out = BIO_new(BIO_s_mem());
    if (*out == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "%s", initFailed);
        return KESTREL_DEV_ERR_TLS_SETUP;
    }
    // An empty stream reads as "retry", not as end of file.
    if (BIO_set_mem_eof_return(*out, -1) <= 0) {
        LogMsg(KESTREL_LOG_ERROR, "%s", eofFailed);
        return KESTREL_DEV_ERR_TLS_SETUP;
    }
    return KESTREL_OK;
}

[[nodiscard]] Status CreateConnection(TlsClient *client) noexcept
{
    UniquePtr<SSL> ssl(SSL_new(client->sslCtx));
    if (ssl == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to init ssl.");
        LogMsg(KESTREL_LOG_ERROR, "Failed to set bio of ssl client.");
        return KESTREL_DEV_ERR_TLS_SETUP;
    }
    BIO *in = nullptr;
    BIO *out = nullptr;
    Status st = NewMemBio(&in, "Failed to init inBio.", "Failed to set inBio mem eof return.");
    if (st == KESTREL_OK) {
        st = NewMemBio(&out, "Failed to init outBio.", "Failed to set outBio mem eof return.");
    }
    if (st != KESTREL_OK) {
        BIO_free(in);
        BIO_free(out);
        LogMsg(KESTREL_LOG_ERROR, "Failed to set bio of ssl client.");
        return st;
    }
    SSL_set_bio(ssl.get(), in, out);  // the SSL object owns both streams from here on
    SSL_set_connect_state(ssl.get());
    client->inBio = in;
    client->outBio = out;
    client->ssl = ssl.release();
    return KESTREL_OK;
}

// SendFlight sends what the engine produced, tagged 15; 0 or the step's code.
[[nodiscard]] Status SendFlight(TlsClient *client, const OrxProcCtx *procCtx, size_t pending, int stepResult) noexcept
{
    if (pending == 0 || pending > kMaxHandshakeBytes) {
        LogMsg(KESTREL_LOG_ERROR, "Get pending failed while sending handshake msg, pending = %zu", pending);
        return KESTREL_DEV_HANDSHAKE_UNFINISHED;
    }
    SecretBuffer msg;
    if (msg.Resize(pending + sizeof(uint32_t)) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to allocate memory for handshake msg.");
        return KESTREL_ERR_ALLOC;
    }
    const uint32_t tag = KESTREL_DEV_TAG_HANDSHAKE;
    std::memcpy(msg.data(), &tag, sizeof(tag));
    const int readSize = BIO_read(client->outBio, msg.data() + sizeof(tag), static_cast<int>(pending));
    if (readSize < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to read sended handshake msg, readSize = %d", readSize);
        LogMsg(KESTREL_LOG_ERROR, "Ssl get error when sending handshake msg, ret = %d!",
               SSL_get_error(client->ssl, stepResult));
        return KESTREL_DEV_ERR_BIO_READ;
    }
    const Status sent = MsgSend(procCtx, msg.data(), static_cast<uint32_t>(readSize) + sizeof(tag));
    if (sent != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Send handshake message failed!");
        return sent;
    }
    LogMsg(KESTREL_LOG_INFO, "Send handshake message success, dataLen = %d", readSize);
    if (BIO_flush(client->outBio) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to flush outBio after sending handshake msg.");
        return KESTREL_DEV_ERR_BIO_FLUSH;
    }
    return KESTREL_OK;
}

// RecvFlight feeds one reply of the die into the engine.
[[nodiscard]] Status RecvFlight(TlsClient *client, const OrxProcCtx *procCtx) noexcept
{
    SecretBuffer reply;
    const Status got = RecvBody(procCtx, &reply);
    if (got != KESTREL_OK) {
        return got;
    }
    LogMsg(KESTREL_LOG_INFO, "Recv handshake message success and DataLen = %u", static_cast<uint32_t>(reply.size()));
    const int written = BIO_write(client->inBio, reply.data(), static_cast<int>(reply.size()));
    if (written <= 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to write handshake msg into bio, write = %d.", written);
        LogMsg(KESTREL_LOG_ERROR, "Ssl get error when receiving handshake msg, ret = %d!",
               SSL_get_error(client->ssl, written));
        return KESTREL_DEV_ERR_BIO_WRITE;
    }
    if (BIO_flush(client->inBio) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to flush inBio after receiving handshake msg.");
        return KESTREL_DEV_ERR_BIO_FLUSH;
    }
    return KESTREL_OK;
}

[[nodiscard]] Status MapVerifyResult(long result) noexcept
{
    switch (result) {
    case X509_V_OK:
        LogMsg(KESTREL_LOG_INFO, "The handshake is over!");
        return KESTREL_OK;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        LogMsg(KESTREL_LOG_ERROR, "The signature of the certificate is invalid.");
        return KESTREL_DEV_ERR_CERT_SIGNATURE;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        LogMsg(KESTREL_LOG_ERROR, "The signature of the crl is invalid.");
        return KESTREL_DEV_ERR_CRL_SIGNATURE;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        LogMsg(KESTREL_LOG_ERROR, "The certificate has expired.");
        return KESTREL_DEV_ERR_CERT_EXPIRED;
    case X509_V_ERR_CRL_HAS_EXPIRED:
        LogMsg(KESTREL_LOG_ERROR, "The CRL has expired.");
        return KESTREL_DEV_ERR_CRL_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
        LogMsg(KESTREL_LOG_ERROR, "The certificate has been revoked.");
        return KESTREL_DEV_ERR_CERT_REVOKED;
    default:
        LogMsg(KESTREL_LOG_ERROR, "The ssl verification result = %ld!", result);
        return KESTREL_DEV_ERR_VERIFY;
    }
}

[[nodiscard]] Status Handshake(TlsClient *client, const OrxProcCtx *procCtx) noexcept
{
    LogMsg(KESTREL_LOG_INFO, "The ssl client begin to handshake!");
    while (SSL_is_init_finished(client->ssl) == 0) {
        ERR_clear_error();  // SSL_get_error reads this thread's queue
        const int step = SSL_do_handshake(client->ssl);
        const size_t pending = BIO_ctrl_pending(client->outBio);
        // "No error": done, or waiting for the peer's next flight.
        const int err = SSL_get_error(client->ssl, step);
        const bool noError = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        if (noError && pending == 0) {
            LogMsg(KESTREL_LOG_INFO, "SSL client handshake ssl handshake error and pending is 0.");
            break;
        }
        // An engine that failed with nothing to send (an aborted handshake
        // whose alert went out already) ends in SendFlight's pending check.
        Status st = SendFlight(client, procCtx, pending, step);
        if (st != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Send handshake message failed, ret = %d", st);
            return st;
        }
        st = RecvFlight(client, procCtx);
        if (st != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Recv handshake message failed, ret = %d", st);
            return st;
        }
    }
    // Leaving the loop with nothing to send is no proof of success: a
    // truncated or garbage reply, or an aborted handshake, stops there too.
    if (SSL_is_init_finished(client->ssl) == 0) {
        LogMsg(KESTREL_LOG_ERROR, "The ssl handshake is not finished.");
        return KESTREL_DEV_HANDSHAKE_UNFINISHED;
    }
    return MapVerifyResult(SSL_get_verify_result(client->ssl));
}

[[nodiscard]] Status Start(TlsClient *client, const OrxProcCtx *procCtx, const devSslConf *conf) noexcept
{
    LogMsg(KESTREL_LOG_INFO, "Begin to start tlsClient ...");
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Begin ssl client: init ssl failed!\n");
    }
    client->sslCtx = SSL_CTX_new(TLS_client_method());
    if (client->sslCtx == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to init sslCtx.");
        return KESTREL_DEV_ERR_TLS_CTX;
    }
    SSL_CTX *ctx = client->sslCtx;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Set min proto version of ssl client failed.");
        return KESTREL_DEV_ERR_TLS_VERSION;
    }
    if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Set max proto version of ssl client failed.");
        return KESTREL_DEV_ERR_TLS_VERSION;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, PolicyVerifyCallback);
    // A die's own certificate is the vendor's and is not held to the
    // library's minimum, only to this floor of 112-bit security (RSA and
    // DH 2048, EC 224, no SHA-1), whatever the system configuration says.
    if (SSL_CTX_get_security_level(ctx) < kDieSecurityLevel) {
        SSL_CTX_set_security_level(ctx, kDieSecurityLevel);
    }
    SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    const Status verification = SetVerification(ctx, conf);
    if (verification != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Set certificate verification failed.");
        return verification;
    }
    LogMsg(KESTREL_LOG_INFO, "Set certificate verification success.");
    if (conf->cipherSuites == nullptr || SSL_CTX_set_ciphersuites(ctx, conf->cipherSuites) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to set tls cipher list.");
        return KESTREL_DEV_ERR_TLS_SETUP;
    }
    KESTREL_GUARD(CreateConnection(client));
    const Status hs = Handshake(client, procCtx);
    if (hs != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "SslClient handshake failed.");
        return hs;
    }
    LogMsg(KESTREL_LOG_INFO, "Start tlsClient success.");
    return KESTREL_OK;
}

[[nodiscard]] bool ProcCtxUsable(const OrxProcCtx *procCtx) noexcept
{
    return procCtx != nullptr && procCtx->funcs != nullptr && procCtx->funcs->recvData != nullptr &&
           procCtx->funcs->sendData != nullptr;
}

}  // namespace

Status SendPendingTlsData(BIO **outBio, const OrxProcCtx *procCtx, uint32_t tag) noexcept
{
    const size_t pending = outBio == nullptr || *outBio == nullptr ? 0 : BIO_ctrl_pending(*outBio);
    if (pending == 0 || pending > kMaxTlsBufRecords) {
        LogMsg(KESTREL_LOG_ERROR, "Get pending failed while sending  msg, pending = %zu", pending);
        return KESTREL_REFUSED;
    }
    SecretBuffer records;
    if (records.Resize(pending) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to allocate memory for encReqData when sending msg.");
        return KESTREL_ERR_ALLOC;
    }
    if (BIO_read(*outBio, records.data(), static_cast<int>(pending)) != static_cast<int>(pending)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to read bio when sending msg.");
        return KESTREL_DEV_ERR_BIO_READ;
    }
    if (BIO_flush(*outBio) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to flush bio when sending msg.");
        return KESTREL_DEV_ERR_BIO_FLUSH;
    }
    SecretBuffer message;
    {
        tlv::RequestBuilder list("Init sendDataList failed.");
        list.Add("tlsBuf", records.data(), static_cast<uint32_t>(pending), "Add tlsBuf to sendData tlv failed.");
        if (list.Serialize(tag, &message, "Serialize plover db record failed.") != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "Pack sendData to tlv failed!");
            return KESTREL_REFUSED;
        }
    }
    records.Clear();
    const auto size = static_cast<uint32_t>(message.size());
    const Status sent = MsgSend(procCtx, message.data(), size);
    if (sent != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Send message to server failed!");
        return sent;
    }
    LogMsg(KESTREL_LOG_INFO, "Send message to server success and DataLen = %u", size);
    return KESTREL_OK;
}

}  // namespace kestrel::devtools

using namespace kestrel::devtools;

extern "C" {

int32_t StartTlsClient(TlsClient *client, const OrxProcCtx *procCtx, const devSslConf *sslConf)
{
    if (client == nullptr || !ProcCtxUsable(procCtx) || sslConf == nullptr || sslConf->caCertPath == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Osprey tools: start tls client argument is null.");
        return KESTREL_ERR_INVALID;
    }
    return Start(client, procCtx, sslConf);
}

int32_t SslClientHandshake(TlsClient *client, const OrxProcCtx *procCtx)
{
    if (client == nullptr || client->ssl == nullptr || client->outBio == nullptr || client->inBio == nullptr ||
        !ProcCtxUsable(procCtx)) {
        LogMsg(KESTREL_LOG_ERROR, "Osprey tools: ssl client handshake argument is null.");
        return KESTREL_ERR_INVALID;
    }
    return Handshake(client, procCtx);
}

void SslClientShutdown(TlsClient *client)
{
    if (client == nullptr) {
        return;
    }
    SSL_free(client->ssl);  // frees both streams attached to it
    SSL_CTX_free(client->sslCtx);
    client->ssl = nullptr;
    client->sslCtx = nullptr;
    client->inBio = nullptr;
    client->outBio = nullptr;
}

}  // extern "C"
