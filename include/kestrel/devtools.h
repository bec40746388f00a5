/* Device tools: master keys and seeds installed on and removed from
 * accelerator dies through the key-management agent, over transport
 * functions the host supplies, with the key material inside a TLS 1.3
 * connection that ends on the die.
 *
 * Conventions of this family:
 * - The tools never open a connection: every byte goes through the host's
 *   OrxProcFunc table, with the host's opaque ctx as first argument.
 * - Frames on the host transport are a 4-byte big-endian body length and a
 *   body of 1 to 2097152 bytes; tags and integers inside bodies are 32-bit
 *   little-endian.
 * - Results are int32 status codes, 0 on success; the device operations
 *   return -1 for a refused argument or a failed operation, as documented
 *   per function. Messages go to the library's run log (LogMsg); the host's
 *   writeLog hook receives only what the host sends through OrxLogMsg.
 * - Output pointers that receive an allocation must hold NULL on entry; the
 *   caller owns and frees (free()) what it receives.
 * - Buffers that held keys, pre-shared keys, seeds or TLS records are wiped
 *   before they are freed.
 * - The operations keep no shared state except the writeLog hook (an atomic
 *   pointer: the last table checked wins); one call uses one host connection
 *   from one thread.
 */
#ifndef KESTREL_DEVTOOLS_H
#define KESTREL_DEVTOOLS_H

#include <stdint.h>

#include <openssl/types.h>

#include "kestrel/export.h"

KESTREL_EXTERN_C_BEGIN

/* Results of this family beyond the shared codes (71 allocation, 72 copy,
 * 111 argument). */
#define KESTREL_DEV_HANDSHAKE_UNFINISHED 1 /* nothing or too much to send, or the handshake did not finish */
#define KESTREL_DEV_ERR_RECV 33            /* the host's receive function failed */
#define KESTREL_DEV_ERR_SEND 34            /* the host's send function failed */
#define KESTREL_DEV_ERR_BAD_TAG 56         /* the agent answered with an unexpected tag */
#define KESTREL_DEV_ERR_TLS_SETUP 99       /* cipher suites, SSL object or memory streams */
#define KESTREL_DEV_ERR_TLS_VERSION 100    /* TLS 1.3 could not be pinned */
#define KESTREL_DEV_ERR_TLS_CTX 101        /* the TLS context could not be created */
#define KESTREL_DEV_ERR_BIO_WRITE 310      /* writing into the incoming stream failed */
#define KESTREL_DEV_ERR_BIO_READ 311       /* reading the outgoing stream failed */
#define KESTREL_DEV_ERR_BIO_FLUSH 312      /* flushing a stream failed */
#define KESTREL_DEV_ERR_CERT_SIGNATURE 939 /* the die certificate's signature is invalid */
#define KESTREL_DEV_ERR_CRL_SIGNATURE 940  /* the CRL's signature is invalid */
#define KESTREL_DEV_ERR_CERT_EXPIRED 941   /* the die certificate has expired */
#define KESTREL_DEV_ERR_CRL_EXPIRED 942    /* the CRL has expired */
#define KESTREL_DEV_ERR_CERT_REVOKED 943   /* the die certificate has been revoked */
#define KESTREL_DEV_ERR_VERIFY 944         /* any other verification outcome or trust set-up failure */

/* Message tags of the device protocol. */
#define KESTREL_DEV_TAG_MKINFO_OK 2
#define KESTREL_DEV_TAG_REG_REQUEST 3
#define KESTREL_DEV_TAG_DEL_MKINFO 5
#define KESTREL_DEV_TAG_HANDSHAKE 15
#define KESTREL_DEV_TAG_DIE_SELECT 18
#define KESTREL_DEV_TAG_DONE 27
#define KESTREL_DEV_TAG_DUPLICATE 29
#define KESTREL_DEV_TAG_REG_FINISH 31
#define KESTREL_DEV_TAG_MK_DELETED 34
#define KESTREL_DEV_TAG_MK_NOT_FOUND 36
#define KESTREL_DEV_TAG_SEED_DEL_REQUEST 43
#define KESTREL_DEV_TAG_SEED_DEL_FINISH 45
#define KESTREL_DEV_TAG_SEED_DELETED 46
#define KESTREL_DEV_TAG_DIE_LIST 48
#define KESTREL_DEV_TAG_DIE_LIST_FAILED 49
#define KESTREL_DEV_TAG_DIE_LIST_REPLY 50
#define KESTREL_DEV_TAG_REG_MKINFO 53

#if defined(__GNUC__) || defined(__clang__)
#define KESTREL_DEV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KESTREL_DEV_PRINTF(fmt, args)
#endif

/* Limits. */
#define KESTREL_DEV_DIE_ID_LEN 20
#define KESTREL_DEV_MAX_FRAME 2097152u /* largest body of a frame */
#define KESTREL_DEV_LOG_LINE_SIZE 512

/* OrxWriteLogFunc receives one finished log line. */
typedef void (*OrxWriteLogFunc)(uint32_t level, const char *text);

/* OrxProcFunc is the host's function table. recvData fills exactly length
 * bytes and sendData sends all length bytes; both return 0 on success. */
typedef struct OrxProcFunc {
    OrxWriteLogFunc writeLog;
    int (*recvData)(void *ctx, void *buffer, uint32_t length);
    int (*sendData)(void *ctx, const void *data, uint32_t length);
} OrxProcFunc;

/* OrxProcCtx is the transport context: ctx goes to recvData and sendData. */
typedef struct OrxProcCtx {
    void *ctx;
    OrxProcFunc *funcs;
} OrxProcCtx;

typedef struct pskInfo {
    uint8_t *psk;
    uint32_t pskLen; /* 32 to 128 */
    uint8_t *pskCipherHash;
    uint32_t pskCipherHashLen; /* 32 */
} pskInfo;

typedef struct mkInfo {
    uint32_t domainId; /* 1 to 500 */
    char *mkName;      /* 1 to 128 characters */
    uint8_t *mk;
    uint32_t mkLen;  /* 32 to 112 */
    uint8_t *dieId;  /* 20 bytes */
    uint32_t mkType; /* 0 to 2 */
} mkInfo;

typedef struct devSslConf {
    const char *caCertPath;
    const char *crlPath;      /* may be NULL */
    const char *tlsVersion;   /* "TLSv1.3" */
    const char *cipherSuites; /* colon-separated, 1 to 1024 characters */
} devSslConf;

typedef struct RegSeedInfo {
    uint32_t domainId;
    char *mkName;
    uint8_t *seed;
    uint32_t seedLen;
    uint32_t *deviceIds; /* NULL or deviceIdCount 0: every die */
    uint32_t deviceIdCount;
    uint32_t mkType;
} RegSeedInfo;

typedef struct DelSeedInfo {
    uint32_t domainId;
    char *mkName;
    uint32_t *deviceIds; /* NULL or deviceIdCount 0: every die */
    uint32_t deviceIdCount;
    uint32_t seedType; /* 1 or 2 */
} DelSeedInfo;

/* TlsClient is one in-memory TLS client; the caller zeroes it before use. */
typedef struct TlsClient {
    SSL_CTX *sslCtx;
    SSL *ssl;
    BIO *inBio;  /* the engine reads the die's bytes from here */
    BIO *outBio; /* the engine writes its bytes here */
} TlsClient;

/* ---- Interface and checks ---- */

/* SetWriteLogFunc replaces the process-wide writeLog hook (NULL clears it). */
KESTREL_EXPORT void SetWriteLogFunc(OrxWriteLogFunc writeLog);

/* OrxLogMsg formats at most 511 characters and hands the line to the
 * registered hook; a longer line is not delivered (a notice goes to standard
 * output). Without a hook the line is printed on standard output. */
KESTREL_EXPORT void OrxLogMsg(uint32_t level, const char *format, ...) KESTREL_DEV_PRINTF(2, 3);

/* CheckOrxProcFuncParam returns 0 when funcs has all three functions, else
 * 111; it registers writeLog before it looks at the other two. */
KESTREL_EXPORT int32_t CheckOrxProcFuncParam(const OrxProcFunc *funcs);

/* CheckRegMkParam returns 0 when the table and every record field are
 * within limits, else 111 (the first failing check is logged). */
KESTREL_EXPORT int32_t CheckRegMkParam(const OrxProcCtx *procCtx, const pskInfo *psk, const mkInfo *mk,
                                       const devSslConf *sslConf);

/* CheckDelMkParam returns 0 or 111 for the arguments of DelMk. */
KESTREL_EXPORT int32_t CheckDelMkParam(const OrxProcCtx *procCtx, uint32_t domainId, const char *mkName,
                                       const uint8_t *dieId);

/* MsgSend sends one frame with a body of length bytes; 0 or 34. */
KESTREL_EXPORT int32_t MsgSend(const OrxProcCtx *procCtx, const void *data, uint32_t length);

/* MsgRecv receives one frame. With *buffer NULL it allocates the body
 * (the caller frees it); otherwise *length is the capacity of *buffer.
 * On 0 *length is the body length. Returns 0, 33, 71 or 111; a failed
 * receive into an allocated buffer leaves *buffer NULL. A refused length
 * (111) leaves the body unread in the stream, which is then out of step:
 * read replies whose length is not fixed with *buffer NULL. */
KESTREL_EXPORT int32_t MsgRecv(const OrxProcCtx *procCtx, uint8_t **buffer, uint32_t *length);

/* ---- In-memory TLS client ---- */

/* StartTlsClient builds a TLS 1.3 client over two memory streams, trusting
 * sslConf->caCertPath (and checking sslConf->crlPath when set), and runs the
 * handshake through the agent. The device CA and every intermediate the
 * die presents must meet KestrelCheckCertAlg's minimum; the die's own
 * certificate, which its vendor issued, needs only 112-bit security (RSA
 * 2048, EC 224, Ed25519, no SHA-1). Returns 0 or the status of the failing
 * step (1 for an aborted handshake); after any result the caller calls
 * SslClientShutdown. */
KESTREL_EXPORT int32_t StartTlsClient(TlsClient *client, const OrxProcCtx *procCtx, const devSslConf *sslConf);

/* SslClientHandshake exchanges one flight out and one reply in until the
 * handshake finishes. Returns 0; 1 when nothing or too much was to be sent
 * or the handshake stopped unfinished; 939 to 944 for the verification
 * outcome; or a transport code. */
KESTREL_EXPORT int32_t SslClientHandshake(TlsClient *client, const OrxProcCtx *procCtx);

/* SslClientShutdown frees what client holds and clears its fields; NULL and
 * repeated calls are harmless. No close notification is sent. */
KESTREL_EXPORT void SslClientShutdown(TlsClient *client);

/* ---- Registration and deletion on dies ---- */

/* RegMk registers mk on the die mk->dieId. Returns 0; 1 when the agent
 * reports the name already on the die (nothing else is sent); -1 for a
 * refused argument; otherwise the status of the last of three attempts
 * (1 when the die reported the pre-shared key's hash as registered). */
KESTREL_EXPORT int32_t RegMk(void *ctx, OrxProcFunc *funcs, const pskInfo *psk, const mkInfo *mk,
                             const devSslConf *sslConf);

/* RegSeed registers the seed on every die the agent lists, or on the dies
 * at seedInfo->deviceIds in that order. Returns 0, -1 (refused argument,
 * die list or index list), or the first failing RegMk result. */
KESTREL_EXPORT int32_t RegSeed(void *ctx, OrxProcFunc *funcs, const pskInfo *psk, const RegSeedInfo *seedInfo,
                               const devSslConf *sslConf);

/* DelMk deletes the master key name on one die. Returns 0 deleted, 1 not
 * found, -1 refused or failed. */
KESTREL_EXPORT int32_t DelMk(void *ctx, OrxProcFunc *funcs, uint32_t domainId, const char *mkName,
                             const uint8_t *dieId);

/* DelSeed deletes the seed from every listed (or chosen) die, trying each
 * die up to three times, 100 ms apart, and ends with the finish message
 * once the die list is known. Returns 0 only when every die ended with the
 * seed deleted or not found; -1 when any die failed (the seed may still be
 * on it) or nothing could start. Earlier versions returned 0 whenever every
 * die had been tried, which reported a failed deletion as success.
 *
 * A die deletes by domain and seed type, not by name. Without deviceIds, a
 * die whose agent does not know the name (36) is skipped and counted clean,
 * since a deletion there could remove another model's seed of that domain
 * and type. So after -1 a plain retry cannot prove those dies clean: the
 * agent may have removed the name before the die's deletion was cut off.
 * A retry that names the failed dies in deviceIds finishes the deletion:
 * a named die answering 36 gets the deletion all the same and counts clean
 * only when it confirms it (the caller asserts the seed is there).
 *
 * Like RegMk and RegSeed, it stops at a framing error (a receive that
 * failed, or a reply length refused, which leave the stream out of step):
 * nothing more is sent on the connection, the finish message included. A
 * whole reply of the wrong length fails only its attempt. */
KESTREL_EXPORT int32_t DelSeed(void *ctx, OrxProcFunc *funcs, const DelSeedInfo *delInfo, const devSslConf *sslConf);

KESTREL_EXTERN_C_END

#endif /* KESTREL_DEVTOOLS_H */
