/* TLS support: the certificate, CRL and cipher-suite policy that both TLS
 * clients share, and the length-prefixed framing on a stream connection.
 *
 * Conventions of this family:
 * - Results are int32 codes, 0 on success (the shared codes of status.h and
 *   the KESTREL_TLS_* values below); problems are logged through LogMsg at
 *   ERROR unless stated otherwise.
 * - Objects stored through an out pointer belong to the caller on success
 *   (X509_free, X509_CRL_free, EVP_PKEY_free, FreeBytes).
 * - Encrypted PEM input is never prompted for: it fails with 911.
 * - Certificate and CRL files are opened without following a symbolic link
 *   and must be regular files of at most 10 MiB.
 * - No state is kept; any thread may call these functions, but a context or
 *   connection passed in must not be used by another thread meanwhile.
 * - Frames: a 4-byte big-endian body length, then the body. Writes on a
 *   connection never raise SIGPIPE.
 */
#ifndef KESTREL_TLS_H
#define KESTREL_TLS_H

#include <stdbool.h>
#include <stdint.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "kestrel/bytebuf.h"
#include "kestrel/export.h"
#include "kestrel/status.h"

KESTREL_EXTERN_C_BEGIN

/* Result codes beyond the shared ones (11, 71, 111, 308, 309). */
#define KESTREL_TLS_ERR_SUITE_COPY 76     /* the cipher-suite string cannot be copied */
#define KESTREL_TLS_ERR_MSG_LEN 151       /* a received body length is out of range */
#define KESTREL_TLS_ERR_CRL_MISSING 174   /* the CRL file does not exist */
#define KESTREL_TLS_ERR_BIO_WRITE 310     /* the private key cannot be written into the memory stream */
#define KESTREL_TLS_ERR_CERT_INFO 700     /* signature information or public key unreadable */
#define KESTREL_TLS_ERR_CERT_VERSION 900  /* older than X.509 version 3 */
#define KESTREL_TLS_ERR_CERT_KEY_SIZE 901 /* public key shorter than the policy minimum */
#define KESTREL_TLS_ERR_CERT_ALG 902      /* signature or key algorithm neither ECDSA nor RSA */
#define KESTREL_TLS_ERR_CERT_DIGEST 903   /* signature digest not SHA-256, SHA-384 or SHA-512 */
#define KESTREL_TLS_ERR_BIO_NEW 910       /* a memory stream cannot be created */
#define KESTREL_TLS_ERR_PEM 911           /* PEM decoding failed */
#define KESTREL_TLS_ERR_CRL_LOAD 931      /* the CRL cannot be added to the certificate store */
#define KESTREL_TLS_ERR_CA_LOAD 938       /* the CA certificate cannot be loaded */

#define KESTREL_TLS_PEM_MAX_SIZE 10485760 /* certificate and CRL files */
#define KESTREL_TLS_RSA_MIN_BITS 3072
#define KESTREL_TLS_EC_MIN_BITS 256

/* PeerConnection is one connected stream; made and closed by ConnectServer
 * and CloseHandle (seedclient.h). socketFd points to the descriptor (-1 for
 * none); ssl is NULL when isTls is false. */
typedef struct PeerConnection {
    int *socketFd;
    bool isTls;
    SSL *ssl;
} PeerConnection;

/* ---- Certificates and CRLs ---- */

/* KestrelCheckCertAlg returns 0 if cert (not consumed) is X.509 v3, signed
 * with RSA, RSA-PSS or ECDSA over SHA-256/384/512, and carries an RSA or
 * RSA-PSS key of at least 3072 bits or an EC key of at least 256 bits (the
 * certificate's own key type sets the minimum). Otherwise, in the order
 * checked: 111 (null), 700, 900, 902 (signature algorithm), 901 or 902
 * (own key), 903. */
KESTREL_EXPORT int32_t KestrelCheckCertAlg(X509 *cert);
/* GetCert stores the first certificate of the PEM file path in *cert;
 * returns 0, 11 (cannot be opened), CheckFileSize's code, or 911. */
KESTREL_EXPORT int32_t GetCert(const char *path, X509 **cert);
/* GetCrl stores the first CRL of the PEM file path in *crl; as GetCert. */
KESTREL_EXPORT int32_t GetCrl(const char *path, X509_CRL **crl);
/* LoadVerifyCaCert trusts every certificate of the PEM file caFile in ctx,
 * after checking the first one with KestrelCheckCertAlg (only the first is
 * policy-checked). The file is opened once. Returns 0, 938 or the check's
 * code. */
KESTREL_EXPORT int32_t LoadVerifyCaCert(SSL_CTX *ctx, const char *caFile);
/* LoadCrlFile adds every CRL of the PEM file crlFile to ctx's store and
 * turns on CRL checks for the whole chain. A null path is accepted (0,
 * nothing changes, a warning); a missing file gives 174 with a warning.
 * Also 111 (path refused or null ctx), CheckFileSize's code, or 931. */
KESTREL_EXPORT int32_t LoadCrlFile(SSL_CTX *ctx, const char *crlFile);
/* VerifyCallback is the verification callback of both TLS clients: it
 * passes a successful step, tolerates a missing (3) or not yet valid (11)
 * CRL with a log line, and otherwise keeps OpenSSL's verdict. The clients
 * install a callback of their own that calls it first and then holds the
 * peer's certificates to KestrelCheckCertAlg's minimum (the agent's whole
 * chain; a die's chain above its leaf). */
KESTREL_EXPORT int VerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx);

/* ---- TLS version and cipher suites ---- */

/* CipherSuitesCheck returns 0 if tlsVersion is exactly "TLSv1.3" and every
 * colon-separated name of cipherSuites is TLS_AES_128_GCM_SHA256,
 * TLS_AES_256_GCM_SHA384 or TLS_CHACHA20_POLY1305_SHA256 (empty fields are
 * skipped; no name at all passes); 111 otherwise, 76 if no copy can be
 * made. */
KESTREL_EXPORT int32_t CipherSuitesCheck(const char *tlsVersion, const char *cipherSuites);
/* CipherSuitesModifyCheck is CipherSuitesCheck against the alternative
 * names (TLS1-3-AES-128-GCM-SHA256, ...) when useAlternative is true; a
 * refused name is also reported on standard output. */
KESTREL_EXPORT int32_t CipherSuitesModifyCheck(const char *tlsVersion, const char *cipherSuites, bool useAlternative);

/* ---- Private keys ---- */

/* CovertPriKeyToEvpKey stores the PEM private key held in priKey in *key
 * (which must hold NULL); the caller wipes its own buffer. Returns 0, 111,
 * 910, 310 or 911 (also for an encrypted key). */
KESTREL_EXPORT int32_t CovertPriKeyToEvpKey(const ByteBuf *priKey, EVP_PKEY **key);

/* ---- Framing ---- */

/* SendMsgToPeer writes one frame with msg as its body, resuming short and
 * interrupted writes; returns 0 or 308 (also for a missing connection,
 * descriptor or TLS object). */
KESTREL_EXPORT int32_t SendMsgToPeer(const PeerConnection *conn, const ByteBuf *msg);
/* RecvMsgFromPeer reads one frame into the empty msg, whatever the records
 * or segments it arrives in; the body length must be 4 to maxLen. Returns 0
 * (the caller owns msg), 151, 71 (also when msg holds data) or 309 (end of
 * stream or an error, msg left empty). */
KESTREL_EXPORT int32_t RecvMsgFromPeer(const PeerConnection *conn, ByteBuf *msg, uint32_t maxLen);

KESTREL_EXTERN_C_END

#endif /* KESTREL_TLS_H */
