// The agent TLS connection: the process-wide client context (TLS 1.3, the
// client certificate and its key from the cipher private-key file, peer
// verification against the agent's CA and CRL) and one TCP connection per
// exchange, with TLS over a socket BIO that never raises SIGPIPE.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/cursor.h"
#include "base/fence.h"
#include "base/openssl_ptr.h"
#include "base/secret.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/tls.h"
#include "kestrel/util.h"
#include "log/guard.h"
#include "seedclient/key_file.h"
#include "sys/fd.h"
#include "tls/peer_policy.h"
#include "tls/socket_bio.h"

extern "C" {
// Shared by the functions below: InitGlobalSslCtx stores the context here once it is completely
// set up, StartTls makes each connection's SSL object from it, and DestroySslCtx frees it and puts
// null back. Null means no TLS connection can be started.
SSL_CTX *g_sslCtx = nullptr;
// Read once per connection in ConnectServer, which copies it into the handle. It starts true, so
// without a successful InitGlobalSslCtx a connection attempt fails in StartTls instead of going
// out in plain text.
bool g_isTlsConn = true;
}

namespace kestrel::seedclient {

namespace {

constexpr const char *kDefaultSuite = "TLS_AES_256_GCM_SHA384";
constexpr uint32_t kSaltLen = 16;
constexpr uint32_t kTagLen = 16;
constexpr uint32_t kIvLen = 12;

}  // namespace

// The header's fields in file order, then at least one byte of cipher text.
static_assert(1 + 1 + kSaltLen + sizeof(uint32_t) + kTagLen + kIvLen == KESTREL_KEYFILE_HEADER_SIZE);

bool ParseKeyFile(std::span<const uint8_t> file, KeyFile *kf) noexcept
{
    ByteReader r(file);
    std::span<const uint8_t> unused;  // byte 0
    KESTREL_LOG_ENSURE(file.size() > KESTREL_KEYFILE_HEADER_SIZE && r.ReadSpan(1, &unused) &&
                           r.ReadBytes(&kf->algId, sizeof kf->algId, sizeof kf->algId) &&
                           r.ReadSpan(kSaltLen, &kf->salt) && r.ReadU32Le(&kf->iterCount) &&
                           r.ReadSpan(kTagLen, &kf->tag) && r.ReadSpan(kIvLen, &kf->iv) &&
                           r.ReadSpan(r.Remaining(), &kf->cipherData),
                       false, "Invalid cipher private key");
    KESTREL_LOG_ENSURE(kf->algId == KESTREL_KEYFILE_ALG_AES_128_GCM || kf->algId == KESTREL_KEYFILE_ALG_AES_256_GCM,
                       false, "Not support alg, algId = %d", kf->algId);
    KESTREL_LOG_ENSURE(kf->iterCount >= KESTREL_KEYFILE_ITER_MIN && kf->iterCount <= KESTREL_KEYFILE_ITER_MAX, false,
                       "Invalid iterCount");
    return true;
}

namespace {

// Reads the whole cipher private-key file through the no-follow open.
[[nodiscard]] bool ReadKeyFile(const char *path, SecretBuffer *out) noexcept
{
    struct stat st {};
    KESTREL_LOG_ENSURE(path != nullptr && ::stat(path, &st) == 0, false, "Stat priKeyFile failed, errno = %d",
                       path == nullptr ? EINVAL : errno);
    KESTREL_LOG_ENSURE(st.st_size > 0 && st.st_size <= KESTREL_KEYFILE_MAX_SIZE, false, "PriKeyFile size is invalid");
    UniquePtr<FILE> fp(FopenWrapper(path, "r"));
    KESTREL_LOG_ENSURE(fp, false, "Open priKeyFile failed");
    // The size of what was opened counts; the name may have moved on.
    KESTREL_LOG_ENSURE(::fstat(::fileno(fp.get()), &st) == 0 && st.st_size > 0 &&
                           st.st_size <= KESTREL_KEYFILE_MAX_SIZE,
                       false, "PriKeyFile size is invalid");
    if (!IsOk(out->Resize(static_cast<size_t>(st.st_size)))) {
        return false;
    }
    KESTREL_LOG_ENSURE(std::fread(out->data(), 1, out->size(), fp.get()) == out->size() && std::ferror(fp.get()) == 0,
                       false, "Read cipherPriKey failed");
    return true;
}

// Decrypts the key file into a private key object.
[[nodiscard]] bool LoadPrivateKey(const AgentConnConf &conf, UniquePtr<EVP_PKEY> *key) noexcept
{
    SecretBuffer file;
    KeyFile kf;
    if (!ReadKeyFile(conf.priKeyFile, &file) || !ParseKeyFile(file.span(), &kf)) {
        return false;
    }
    // GCM input: the cipher text, then its tag.
    SecretBuffer sealed;
    KESTREL_LOG_ENSURE(IsOk(sealed.Resize(kf.cipherData.size() + kTagLen)), false, "Malloc cipherData failed");
    ByteWriter w(sealed.span());
    KESTREL_LOG_ENSURE(w.WriteBytes(kf.cipherData.data(), kf.cipherData.size()), false, "Memcpy cipherData failed");
    KESTREL_LOG_ENSURE(w.WriteBytes(kf.tag.data(), kf.tag.size()), false, "Memcpy gcmTag failed");
    const uint32_t encAlg =
        kf.algId == KESTREL_KEYFILE_ALG_AES_128_GCM ? KESTREL_CIPHER_AES_128_GCM : KESTREL_CIPHER_AES_256_GCM;
    SecretBuffer dataKey;
    KESTREL_LOG_ENSURE(IsOk(dataKey.Resize(GetAesAlgKeyLen(encAlg))), false, "Malloc dataKey failed");
    KESTREL_LOG_ENSURE((conf.priKeyPwd != nullptr || conf.priKeyPwdLen == 0) && conf.priKeyPwdLen <= INT32_MAX &&
                           PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(conf.priKeyPwd),
                                             static_cast<int>(conf.priKeyPwdLen), kf.salt.data(),
                                             static_cast<int>(kf.salt.size()), static_cast<int>(kf.iterCount),
                                             EVP_sha256(), static_cast<int>(dataKey.size()), dataKey.data()) == 1,
                       false, "Derived dataKey failed");
    ByteBuf in{sealed.data(), static_cast<uint32_t>(sealed.size())};
    ByteBuf k{dataKey.data(), static_cast<uint32_t>(dataKey.size())};
    ByteBuf iv{const_cast<uint8_t *>(kf.iv.data()), kIvLen};
    SecretBuffer plain;
    const int32_t dec = DecryptWithUnAllocOutData(encAlg, &in, plain.Out(), &k, &iv);
    dataKey.Clear();
    sealed.Clear();
    KESTREL_LOG_ENSURE(dec == KESTREL_OK, false, "Failed to dec private key, ret = %d.", dec);
    EVP_PKEY *pkey = nullptr;
    const ByteBuf pem = plain.View();
    const int32_t conv = CovertPriKeyToEvpKey(&pem, &pkey);
    plain.Clear();
    KESTREL_LOG_ENSURE(conv == KESTREL_OK, false, "Failed to covert priKey to evpKey, ret = %d", conv);
    key->reset(pkey);
    return true;
}

[[nodiscard]] bool SetUpContext(SSL_CTX *ctx, const AgentConnConf &conf) noexcept
{
    (void)SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    const char *suites = conf.cipherSuites;
    if (suites == nullptr) {
        LogMsg(KESTREL_LOG_INFO, "Will use default cipher suite.");
        suites = kDefaultSuite;
    }
    KESTREL_LOG_ENSURE(SSL_CTX_set_ciphersuites(ctx, suites) == 1, false, "Set cipher suite failed.");
    KESTREL_LOG_ENSURE(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1, false,
                       "Set min tls proto version failed.");
    KESTREL_LOG_ENSURE(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1, false,
                       "Set max tls proto version failed.");
    X509 *raw = nullptr;
    int32_t ret = GetCert(conf.certFile, &raw);
    UniquePtr<X509> cert(raw);
    KESTREL_LOG_ENSURE(ret == KESTREL_OK, false, "Get X509 cert from certFile failed, ret = %d.", ret);
    ret = KestrelCheckCertAlg(cert.get());
    KESTREL_LOG_ENSURE(ret == KESTREL_OK, false, "Check the X509 cert alg failed, ret = %d.", ret);
    ret = SSL_CTX_use_certificate(ctx, cert.get());
    KESTREL_LOG_ENSURE(ret >= 1, false, "Load X509 cert to ctx failed, ret = %d.", ret);
    UniquePtr<EVP_PKEY> key;
    if (!LoadPrivateKey(conf, &key)) {
        return false;
    }
    ret = SSL_CTX_use_PrivateKey(ctx, key.get());
    KESTREL_LOG_ENSURE(ret >= 1, false, "Set private key failed, ret = %d", ret);
    KESTREL_LOG_ENSURE(SSL_CTX_check_private_key(ctx) == 1, false, "Failed to check priKey.");
    // The library's minimum holds for every certificate the agent presents,
    // not only for the configured ones.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, kestrel::tls::AgentVerifyCallback);
    KESTREL_LOG_ENSURE(LoadVerifyCaCert(ctx, conf.caFile) == KESTREL_OK, false, "Load ca cert failed");
    ret = LoadCrlFile(ctx, conf.crlFile);
    return ret == KESTREL_OK || ret == KESTREL_TLS_ERR_CRL_MISSING;
}

// Works on a connection at any stage of construction: a null ssl, a null socketFd and a descriptor
// of -1 are each skipped. The SSL object goes first, while the descriptor under its BIO is still
// open. No TLS closing message is sent here; CloseHandle does that beforehand.
void FreeConnection(PeerConnection *conn) noexcept
{
    if (conn == nullptr) {
        return;
    }
    if (conn->ssl != nullptr) {
        SSL_free(conn->ssl);
    }
    if (conn->socketFd != nullptr) {
        if (*conn->socketFd >= 0) {
            (void)::close(*conn->socketFd);
        }
        std::free(conn->socketFd);
    }
    std::free(conn);
}

[[nodiscard]] bool SetTimeout(int fd, int option) noexcept
{
    timeval tv{KESTREL_AGENT_TIMEOUT_SECONDS, 0};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// The TLS half of ConnectServer; false leaves conn for the caller to free.
[[nodiscard]] bool StartTls(PeerConnection *conn) noexcept
{
    KESTREL_LOG_ENSURE(g_sslCtx != nullptr, false, "Failed to init ssl.");
    conn->ssl = SSL_new(g_sslCtx);
    KESTREL_LOG_ENSURE(conn->ssl != nullptr, false, "Failed to init ssl.");
    SSL_set_connect_state(conn->ssl);
    BIO *bio = tls::NewSocketBio(*conn->socketFd);
    KESTREL_LOG_ENSURE(bio != nullptr, false, "Ssl set client socketFd failed.");
    SSL_set_bio(conn->ssl, bio, bio);
    ERR_clear_error();
    const int ret = SSL_connect(conn->ssl);
    if (ret <= 0) {
        const int err = SSL_get_error(conn->ssl, ret);
        LogMsg(KESTREL_LOG_ERROR,
               "SSL get verify result = %ld! SSL get error = %d! Ssl connect to server failed, errno = %d.",
               SSL_get_verify_result(conn->ssl), err, errno);
        ERR_clear_error();
        return false;
    }
    const long verify = SSL_get_verify_result(conn->ssl);
    if (verify == X509_V_OK) {
        return true;
    }
    if (verify == X509_V_ERR_CERT_REVOKED) {
        LogMsg(KESTREL_LOG_ERROR, "The certificate of server has been revoked.");
    } else {
        LogMsg(KESTREL_LOG_ERROR, "SSL_get_verify_result failed, res = %ld.", verify);
    }
    ERR_clear_error();
    (void)SSL_shutdown(conn->ssl);
    return false;
}

}  // namespace

}  // namespace kestrel::seedclient

extern "C" {

int32_t InitGlobalSslCtx(const AgentConnConf *conf, bool tlsWanted)
{
    using namespace kestrel;
    if (!tlsWanted) {
        g_isTlsConn = false;
        return KESTREL_SSL_CTX_OK;
    }
    KESTREL_LOG_ENSURE(conf != nullptr, KESTREL_SSL_CTX_FAILED, "Agent connection conf is null.");
    KESTREL_LOG_ENSURE(g_sslCtx == nullptr, KESTREL_SSL_CTX_FAILED, "Ssl ctx is not null");
    KESTREL_LOG_ENSURE(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1,
                       KESTREL_SSL_CTX_FAILED, "Init ssl failed!");
    UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    KESTREL_LOG_ENSURE(ctx, KESTREL_SSL_CTX_FAILED, "Init sslCtx Failed.");
    const bool ok = Fence(false, [&] { return seedclient::SetUpContext(ctx.get(), *conf); });
    ERR_clear_error();
    if (!ok) {
        return KESTREL_SSL_CTX_FAILED;
    }
    LogMsg(KESTREL_LOG_INFO, "Init ssl ctx success");
    g_sslCtx = ctx.release();
    return KESTREL_SSL_CTX_OK;
}

void DestroySslCtx(void)
{
    if (g_sslCtx != nullptr) {
        SSL_CTX_free(g_sslCtx);
        g_sslCtx = nullptr;
    }
    // Back to the initial value, so a plain-text choice made earlier does not outlast this call.
    g_isTlsConn = true;
}

PeerConnection *ConnectServer(struct sockaddr_in addr)
{
    using namespace kestrel::seedclient;
    auto *conn = static_cast<PeerConnection *>(std::calloc(1, sizeof(PeerConnection)));
    int *cell = static_cast<int *>(std::malloc(sizeof(int)));
    if (conn == nullptr || cell == nullptr) {
        std::free(conn);
        std::free(cell);
        return nullptr;
    }
    *cell = -1;  // -1 is "none": 0 is a real descriptor
    conn->socketFd = cell;
    // Above 2: with standard output closed the socket would be descriptor 1
    // and console log records would go into the agent's stream.
    const int fd = kestrel::sys::MoveAboveStdio(::socket(addr.sin_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        LogMsg(KESTREL_LOG_ERROR, "Create socket failed, errno = %d.", errno);
        FreeConnection(conn);
        return nullptr;
    }
    *cell = fd;
    if (!SetTimeout(fd, SO_RCVTIMEO)) {
        LogMsg(KESTREL_LOG_ERROR, "Set the timeout interval for receiving messages Failed, errno = %d.", errno);
        FreeConnection(conn);
        return nullptr;
    }
    // On Linux the send time-out bounds connect as well as every write.
    if (!SetTimeout(fd, SO_SNDTIMEO)) {
        LogMsg(KESTREL_LOG_ERROR, "Set the timeout interval for sending messages Failed, errno = %d.", errno);
        FreeConnection(conn);
        return nullptr;
    }
    // Frames leave as two writes (length, then body) and the exchanges are
    // request-response pairs: with Nagle's algorithm on, the body waits for
    // the acknowledgement of the length, which a peer waiting for the whole
    // frame delays, about 40 ms a request. Without it nothing is lost but
    // one small segment.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!kestrel::tls::ConnectWithin(fd, addr)) {
        LogMsg(KESTREL_LOG_ERROR, "Connect to the server failed, errno = %d.", errno);
        FreeConnection(conn);
        return nullptr;
    }
    conn->isTls = g_isTlsConn;
    if (!conn->isTls) {
        return conn;
    }
    const bool ok = kestrel::Fence(false, [&] { return StartTls(conn); });
    if (!ok) {
        FreeConnection(conn);
        return nullptr;
    }
    return conn;
}

// A null argument or an already closed handle is ignored, and the caller's pointer is set to null
// at the end, so closing twice through the same variable does nothing the second time.
void CloseHandle(PeerConnection **conn)
{
    if (conn == nullptr || *conn == nullptr) {
        return;
    }
    PeerConnection *c = *conn;
    if (c->ssl != nullptr) {
        // Cleared before the shutdown so that old errors cannot be mixed with its own, and again
        // afterwards so that a failed goodbye leaves nothing for the thread's next TLS call.
        ERR_clear_error();
        (void)SSL_shutdown(c->ssl);  // writes through the SIGPIPE-free BIO
        ERR_clear_error();
    }
    kestrel::seedclient::FreeConnection(c);
    *conn = nullptr;
}

}  // extern "C"
