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
#include "log/guard.h"
#include "tlv/list.h"

namespace kestrel::devtools {
namespace {

// Builds a TLS client whose engine never touches a socket, and runs its handshake through the send
// and receive functions of procCtx. Start fills the context, then creates the connection, then
// loops in Handshake, where SendFlight empties outBio and RecvFlight fills inBio until the engine
// has finished. TlsClient is the state these steps share: it owns the context and the SSL object,
// which in turn owns both streams. SendPendingTlsData wraps waiting output in a tagged list
// instead, and SslClientShutdown releases whatever Start stored, also after a failed start.
constexpr int kVerifyDepth = 4;
constexpr int kDieSecurityLevel = 2;

// Vets the CA before the context trusts it, then adds the CRL if one is configured. It changes
// only ctx, so it has to run before SSL_new takes the settings over.
[[nodiscard]] Status SetVerification(SSL_CTX *ctx, const devSslConf *conf) noexcept
{
    X509 *raw = nullptr;
    const int32_t got = PolicyGetCert(conf->caCertPath, &raw);
    if (got != KESTREL_OK) {
        return got;
    }
    // This copy of the CA serves the algorithm check alone and is freed right after it; the
    // context reads the file again for itself below.
    UniquePtr<X509> ca(raw);
    const int32_t alg = PolicyCheckCertAlg(ca.get());
    ca.reset();
    KESTREL_LOG_ENSURE(alg == KESTREL_OK, alg, "Check the cert alg failed.");
    LogMsg(KESTREL_LOG_INFO, "Check the cert alg success.");
    KESTREL_LOG_ENSURE(SSL_CTX_load_verify_locations(ctx, conf->caCertPath, nullptr) == 1, KESTREL_DEV_ERR_VERIFY,
                       "Load verify locations failed, res = %d.", 0);
    // Revocation checking is optional. Returning here leaves the CRL flag unset, which matters
    // because OpenSSL fails a verification that has the flag but finds no CRL for the issuer.
    if (conf->crlPath == nullptr) {
        return KESTREL_OK;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    // The store belongs to ctx and the lookup to the store, so neither is freed here. A missing
    // store yields a null lookup, and the one check below covers both cases.
    X509_LOOKUP *lookup = store == nullptr ? nullptr : X509_STORE_add_lookup(store, X509_LOOKUP_file());
    KESTREL_LOG_ENSURE(lookup != nullptr, KESTREL_DEV_ERR_VERIFY, "X509 store add lookup failed.");
    // The result is the number of CRLs loaded, so a file that yields none is an error too.
    KESTREL_LOG_ENSURE(X509_load_crl_file(lookup, conf->crlPath, X509_FILETYPE_PEM) > 0, KESTREL_DEV_ERR_VERIFY,
                       "Load crl file failed.");
    // The leaf only: a die's certificate is what may be revoked.
    KESTREL_LOG_ENSURE(X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK) == 1, KESTREL_DEV_ERR_VERIFY,
                       "Set x509 flags failed.");
    return KESTREL_OK;
}

// Creates one stream; the two texts let the log tell which stream and which step failed. When the
// second step fails, *out already holds a stream that the caller must free.
[[nodiscard]] Status NewMemBio(BIO **out, const char *initFailed, const char *eofFailed) noexcept
{
    *out = BIO_new(BIO_s_mem());
    KESTREL_LOG_ENSURE(*out != nullptr, KESTREL_DEV_ERR_TLS_SETUP, "%s", initFailed);
    // An empty stream reads as "retry", not as end of file.
    KESTREL_LOG_ENSURE(BIO_set_mem_eof_return(*out, -1) > 0, KESTREL_DEV_ERR_TLS_SETUP, "%s", eofFailed);
    return KESTREL_OK;
}

// Fills the client's stream and SSL fields only after every step has succeeded, so a failure
// leaves them as they were. The context stays in client either way.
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
    // The second stream is tried only after the first succeeded; otherwise out stays null, which
    // BIO_free accepts.
    if (st == KESTREL_OK) {
        st = NewMemBio(&out, "Failed to init outBio.", "Failed to set outBio mem eof return.");
    }
    if (st != KESTREL_OK) {
        // The streams are not attached to the SSL object yet, so its destructor would not free
        // them.
        BIO_free(in);
        BIO_free(out);
        LogMsg(KESTREL_LOG_ERROR, "Failed to set bio of ssl client.");
        return st;
    }
    SSL_set_bio(ssl.get(), in, out);  // the SSL object owns both streams from here on
    SSL_set_connect_state(ssl.get());
    // These two are borrowed pointers for pumping bytes; they stay valid only as long as
    // client->ssl does.
    client->inBio = in;
    client->outBio = out;
    client->ssl = ssl.release();
    return KESTREL_OK;
}

// SendFlight sends what the engine produced, tagged 15; 0 or the step's code.
[[nodiscard]] Status SendFlight(TlsClient *client, const OrxProcCtx *procCtx, size_t pending, int stepResult) noexcept
{
    // The upper bound also keeps the later narrowing to int and uint32_t in range. Zero is refused
    // because a message with a tag and no flight would carry nothing.
    KESTREL_LOG_ENSURE(pending != 0 && pending <= kMaxHandshakeBytes, KESTREL_DEV_HANDSHAKE_UNFINISHED,
                       "Get pending failed while sending handshake msg, pending = %zu", pending);
    SecretBuffer msg;
    // The tag goes in front of the flight: 300 pending bytes need a buffer of 304, the flight
    // starts at offset 4, and MsgSend gets 304.
    KESTREL_LOG_ENSURE(msg.Resize(pending + sizeof(uint32_t)) == KESTREL_OK, KESTREL_ERR_ALLOC,
                       "Failed to allocate memory for handshake msg.");
    const uint32_t tag = KESTREL_DEV_TAG_HANDSHAKE;
    // The tag is copied in the byte order of the host.
    std::memcpy(msg.data(), &tag, sizeof(tag));
    const int readSize = BIO_read(client->outBio, msg.data() + sizeof(tag), static_cast<int>(pending));
    if (readSize < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to read sended handshake msg, readSize = %d", readSize);
        // SSL_get_error needs the result of the handshake step, not that of BIO_read, which is why
        // the caller passes stepResult in.
        LogMsg(KESTREL_LOG_ERROR, "Ssl get error when sending handshake msg, ret = %d!",
               SSL_get_error(client->ssl, stepResult));
        return KESTREL_DEV_ERR_BIO_READ;
    }
    // The length comes from what was really read, so an unfilled tail of the buffer would not be
    // sent.
    KESTREL_LOG_GUARD(MsgSend(procCtx, msg.data(), static_cast<uint32_t>(readSize) + sizeof(tag)),
                      "Send handshake message failed!");
    LogMsg(KESTREL_LOG_INFO, "Send handshake message success, dataLen = %d", readSize);
    KESTREL_LOG_ENSURE(BIO_flush(client->outBio) == 1, KESTREL_DEV_ERR_BIO_FLUSH,
                       "Failed to flush outBio after sending handshake msg.");
    return KESTREL_OK;
}

// RecvFlight feeds one reply of the die into the engine.
[[nodiscard]] Status RecvFlight(TlsClient *client, const OrxProcCtx *procCtx) noexcept
{
    SecretBuffer reply;
    const Status got = RecvBody(procCtx, &reply);
    // Nothing is logged here because Handshake logs the code of a failed receive.
    if (got != KESTREL_OK) {
        return got;
    }
    LogMsg(KESTREL_LOG_INFO, "Recv handshake message success and DataLen = %u", static_cast<uint32_t>(reply.size()));
    // The bytes only queue up in inBio; the engine consumes them at the next SSL_do_handshake. An
    // empty reply makes BIO_write return 0 and is reported as a write failure.
    const int written = BIO_write(client->inBio, reply.data(), static_cast<int>(reply.size()));
    if (written <= 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to write handshake msg into bio, write = %d.", written);
        LogMsg(KESTREL_LOG_ERROR, "Ssl get error when receiving handshake msg, ret = %d!",
               SSL_get_error(client->ssl, written));
        return KESTREL_DEV_ERR_BIO_WRITE;
    }
    KESTREL_LOG_ENSURE(BIO_flush(client->inBio) == 1, KESTREL_DEV_ERR_BIO_FLUSH,
                       "Failed to flush inBio after receiving handshake msg.");
    return KESTREL_OK;
}

// Translates OpenSSL's verification result into the library's codes. It runs only once the
// handshake has finished, so a handshake that was aborted over a certificate ends earlier with
// another code.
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
    // Every other result, such as an unknown issuer, shares one code; the logged number is what
    // tells them apart.
    default:
        LogMsg(KESTREL_LOG_ERROR, "The ssl verification result = %ld!", result);
        return KESTREL_DEV_ERR_VERIFY;
    }
}

// Alternates one send with one receive. In a usual run the first pass sends the ClientHello and
// takes in the server's flight; the second completes the engine and sends the client's Finished.
// That pass too waits for a reply before the loop condition is tested. On a connection already
// finished, the loop is skipped and only the verification result is reported.
[[nodiscard]] Status Handshake(TlsClient *client, const OrxProcCtx *procCtx) noexcept
{
    LogMsg(KESTREL_LOG_INFO, "The ssl client begin to handshake!");
    while (SSL_is_init_finished(client->ssl) == 0) {
        ERR_clear_error();  // SSL_get_error reads this thread's queue
        // A result of zero or less is normal while the engine waits for input, so the decision
        // rests on SSL_get_error and the pending bytes.
        const int step = SSL_do_handshake(client->ssl);
        const size_t pending = BIO_ctrl_pending(client->outBio);
        // "No error": done, or waiting for the peer's next flight.
        const int err = SSL_get_error(client->ssl, step);
        const bool noError = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        // With nothing to send there is no request the die could answer, so going on to RecvFlight
        // would wait for a reply nobody asked for.
        if (noError && pending == 0) {
            LogMsg(KESTREL_LOG_INFO, "SSL client handshake ssl handshake error and pending is 0.");
            break;
        }
        // An engine that failed with nothing to send (an aborted handshake
        // whose alert went out already) ends in SendFlight's pending check.
        KESTREL_LOG_GUARD_CODE(SendFlight(client, procCtx, pending, step), "Send handshake message failed, ret = %d");
        KESTREL_LOG_GUARD_CODE(RecvFlight(client, procCtx), "Recv handshake message failed, ret = %d");
    }
    // Leaving the loop with nothing to send is no proof of success: a
    // truncated or garbage reply, or an aborted handshake, stops there too.
    KESTREL_LOG_ENSURE(SSL_is_init_finished(client->ssl) != 0, KESTREL_DEV_HANDSHAKE_UNFINISHED,
                       "The ssl handshake is not finished.");
    return MapVerifyResult(SSL_get_verify_result(client->ssl));
}

// Configures the context first and creates the connection last, since SSL_new copies the context's
// settings and later changes to them would not reach the existing SSL object.
[[nodiscard]] Status Start(TlsClient *client, const OrxProcCtx *procCtx, const devSslConf *conf) noexcept
{
    LogMsg(KESTREL_LOG_INFO, "Begin to start tlsClient ...");
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        LogMsg(KESTREL_LOG_ERROR, "Begin ssl client: init ssl failed!\n");
    }
    // Stored in client at once, so that SslClientShutdown can free it whichever later step fails.
    client->sslCtx = SSL_CTX_new(TLS_client_method());
    KESTREL_LOG_ENSURE(client->sslCtx != nullptr, KESTREL_DEV_ERR_TLS_CTX, "Failed to init sslCtx.");
    SSL_CTX *ctx = client->sslCtx;
    KESTREL_LOG_ENSURE(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1, KESTREL_DEV_ERR_TLS_VERSION,
                       "Set min proto version of ssl client failed.");
    // Minimum and maximum together pin the version, so a peer that offers only TLS 1.2 is turned
    // down.
    KESTREL_LOG_ENSURE(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1, KESTREL_DEV_ERR_TLS_VERSION,
                       "Set max proto version of ssl client failed.");
    // On a client, SSL_VERIFY_PEER is what makes a failed check end the handshake; the second flag
    // has an effect only on servers. The callback's return value decides whether verification goes
    // on.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, PolicyVerifyCallback);
    // A die's own certificate is the vendor's and is not held to the
    // library's minimum, only to this floor of 112-bit security (RSA and
    // DH 2048, EC 224, no SHA-1), whatever the system configuration says.
    if (SSL_CTX_get_security_level(ctx) < kDieSecurityLevel) {
        // The level is only ever raised: a configured 1 becomes 2, while a configured 3 stays.
        SSL_CTX_set_security_level(ctx, kDieSecurityLevel);
    }
    // The depth counts the intermediates between the die's certificate and the trusted CA, so a
    // chain with five of them is refused.
    SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // No session is cached for resumption, so every connection goes through the full certificate
    // check.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    KESTREL_LOG_GUARD(SetVerification(ctx, conf), "Set certificate verification failed.");
    LogMsg(KESTREL_LOG_INFO, "Set certificate verification success.");
    // TLS 1.3 suites have their own setter, separate from the older cipher list. A null list is
    // refused here, not among the argument checks of StartTlsClient.
    KESTREL_LOG_ENSURE(conf->cipherSuites != nullptr && SSL_CTX_set_ciphersuites(ctx, conf->cipherSuites) == 1,
                       KESTREL_DEV_ERR_TLS_SETUP, "Failed to set tls cipher list.");
    KESTREL_GUARD(CreateConnection(client));
    KESTREL_LOG_GUARD(Handshake(client, procCtx), "SslClient handshake failed.");
    LogMsg(KESTREL_LOG_INFO, "Start tlsClient success.");
    return KESTREL_OK;
}

// The order of the tests matters, as each pointer is checked before the next test reads through
// it.
[[nodiscard]] bool ProcCtxUsable(const OrxProcCtx *procCtx) noexcept
{
    return procCtx != nullptr && procCtx->funcs != nullptr && procCtx->funcs->recvData != nullptr &&
           procCtx->funcs->sendData != nullptr;
}

}  // namespace

::kestrel::Status SendPendingTlsData(BIO **outBio, const OrxProcCtx *procCtx, uint32_t tag) noexcept
{
    // A null stream counts as zero bytes, so it is refused by the same check as an empty one.
    const size_t pending = outBio == nullptr || *outBio == nullptr ? 0 : BIO_ctrl_pending(*outBio);
    KESTREL_LOG_ENSURE(pending != 0 && pending <= kMaxTlsBufRecords, KESTREL_REFUSED,
                       "Get pending failed while sending  msg, pending = %zu", pending);
    SecretBuffer records;
    KESTREL_LOG_ENSURE(records.Resize(pending) == KESTREL_OK, KESTREL_ERR_ALLOC,
                       "Failed to allocate memory for encReqData when sending msg.");
    // This read takes the records out of the stream. If a later step fails they are lost, and the
    // die could not decrypt what follows, because TLS numbers its records implicitly.
    KESTREL_LOG_ENSURE(BIO_read(*outBio, records.data(), static_cast<int>(pending)) == static_cast<int>(pending),
                       KESTREL_DEV_ERR_BIO_READ, "Failed to read bio when sending msg.");
    KESTREL_LOG_ENSURE(BIO_flush(*outBio) == 1, KESTREL_DEV_ERR_BIO_FLUSH, "Failed to flush bio when sending msg.");
    SecretBuffer message;
    {
        // The block ends the builder's life before records is cleared, so it cannot outlast the
        // bytes it was given.
        tlv::RequestBuilder list("Init sendDataList failed.");
        list.Add("tlsBuf", records.data(), static_cast<uint32_t>(pending), "Add tlsBuf to sendData tlv failed.");
        KESTREL_LOG_ENSURE(list.Serialize(tag, &message, "Serialize plover db record failed.") == KESTREL_OK,
                           KESTREL_REFUSED, "Pack sendData to tlv failed!");
    }
    records.Clear();
    const auto size = static_cast<uint32_t>(message.size());
    KESTREL_LOG_GUARD(MsgSend(procCtx, message.data(), size), "Send message to server failed!");
    LogMsg(KESTREL_LOG_INFO, "Send message to server success and DataLen = %u", size);
    return KESTREL_OK;
}

}  // namespace kestrel::devtools

using namespace kestrel::devtools;

extern "C" {

// A null crlPath passes, as it means no revocation check. After a failure the client may still
// hold a context or a connection, which SslClientShutdown frees.
int32_t StartTlsClient(TlsClient *client, const OrxProcCtx *procCtx, const devSslConf *sslConf)
{
    KESTREL_LOG_ENSURE(client != nullptr && ProcCtxUsable(procCtx) && sslConf != nullptr &&
                           sslConf->caCertPath != nullptr,
                       KESTREL_ERR_INVALID, "Osprey tools: start tls client argument is null.");
    return Start(client, procCtx, sslConf).code();
}

// Needs a client whose connection StartTlsClient has created. That call already runs the
// handshake, so repeating it after a success exchanges no messages.
int32_t SslClientHandshake(TlsClient *client, const OrxProcCtx *procCtx)
{
    KESTREL_LOG_ENSURE(client != nullptr && client->ssl != nullptr && client->outBio != nullptr &&
                           client->inBio != nullptr && ProcCtxUsable(procCtx),
                       KESTREL_ERR_INVALID, "Osprey tools: ssl client handshake argument is null.");
    return Handshake(client, procCtx).code();
}

// Releases memory only and sends nothing to the die.
void SslClientShutdown(TlsClient *client)
{
    if (client == nullptr) {
        return;
    }
    SSL_free(client->ssl);  // frees both streams attached to it
    SSL_CTX_free(client->sslCtx);
    // Clearing the pointers makes a second call harmless, since both free functions accept null,
    // and lets SslClientHandshake refuse the client afterwards.
    client->ssl = nullptr;
    client->sslCtx = nullptr;
    client->inBio = nullptr;
    client->outBio = nullptr;
}

}  // extern "C"
