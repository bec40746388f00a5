/* Seed service client: the agent protocol's cryptography, the agent TLS
 * connection, and the seed operations built on them.
 *
 * Conventions of this family:
 * - Results are int32 codes, 0 on success (the shared codes of status.h and
 *   the KESTREL_SEED_* values below); lookups return null or 0 for an
 *   unknown id.
 * - Output ByteBufs described as "empty on entry" must hold no data; what
 *   they receive on success belongs to the caller, who releases it with
 *   FreeBytes or, for keys, tokens and plain text, SecureFreeBytes. On
 *   failure nothing stays allocated and produced secret bytes are wiped.
 * - Caller buffers ("allocated by the caller") must hold at least the
 *   number of bytes a function writes; a shorter one is refused with 111.
 * - Secrets are never logged. Problems are logged through LogMsg at ERROR.
 * - The cryptographic functions keep no state except GetRandomNum's reseed
 *   counter and may be called from any thread.
 */
#ifndef KESTREL_SEEDCLIENT_H
#define KESTREL_SEEDCLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "kestrel/bytebuf.h"
#include "kestrel/devtools.h"
#include "kestrel/export.h"
#include "kestrel/status.h"
#include "kestrel/tls.h"

KESTREL_EXTERN_C_BEGIN

/* Result codes beyond the shared ones (71, 72, 93 random, 111). */
#define KESTREL_SEED_ERR_PBKDF2 91        /* a PBKDF2 derivation failed */
#define KESTREL_SEED_ERR_HMAC 92          /* an HMAC computation failed */
#define KESTREL_SEED_ERR_CTX_NEW 94       /* a cipher context cannot be created */
#define KESTREL_SEED_ERR_CTX_INIT 95      /* the cipher context cannot be initialised */
#define KESTREL_SEED_ERR_DECRYPT 96       /* decryption or setting the expected tag failed */
#define KESTREL_SEED_ERR_TAG 97           /* the authentication tag did not verify */
#define KESTREL_SEED_ERR_ENCRYPT 98       /* encryption, finalisation or reading the tag failed */
#define KESTREL_SEED_ERR_CIPHER_ID 153    /* the cipher id is unknown */
#define KESTREL_SEED_ERR_NEGOT_DIGEST 166 /* a digest id in the negotiation record is invalid */
#define KESTREL_SEED_ERR_NEGOT_ITER 168   /* the negotiation's iteration count is out of range */

/* Cipher ids (encAlgId): AES-GCM with a 16-, 24- or 32-byte key. */
#define KESTREL_CIPHER_AES_128_GCM 0
#define KESTREL_CIPHER_AES_192_GCM 1
#define KESTREL_CIPHER_AES_256_GCM 2
/* Digest ids (deriveHmacAlgId, hmacAlgId). */
#define KESTREL_DIGEST_SHA256 0
#define KESTREL_DIGEST_SHA384 1
#define KESTREL_DIGEST_SHA512 2

#define KESTREL_GCM_TAG_LEN 16
#define KESTREL_NEGOT_ITER_MIN 10000u
#define KESTREL_NEGOT_ITER_MAX 10000000u

/* NegotInfo is the 36-byte negotiation record, integers in host order. */
typedef struct NegotInfo {
    uint32_t deriveKeyIterNum; /* PBKDF2 iteration count */
    uint32_t deriveHmacAlgId;  /* digest id of PBKDF2 */
    uint32_t encAlgId;         /* cipher id of the message encryption */
    uint32_t hmacAlgId;        /* digest id of the tokens */
    uint8_t reserved[20];      /* zero, not checked */
} NegotInfo;

/* CalParam is the input of the token and key derivation. */
typedef struct CalParam {
    ByteBuf *clientRandNum; /* at least 16 bytes */
    ByteBuf *serverRandNum; /* at least 16 bytes */
    NegotInfo *negotInfo;
    char *psk; /* NUL-terminated pre-shared key text */
} CalParam;

/* ---- Random numbers ---- */

/* GetRandomNum fills len bytes at data from OpenSSL's private generator,
 * which is reseeded with 64 bytes of GetEntropyCallback on the first call
 * and every 2^23 calls after (when that entropy cannot be had a warning is
 * logged and the self-seeded generator goes on alone); returns 0, 111 for
 * a null pointer or a length of 0 or below, 93 when the generator fails. */
KESTREL_EXPORT int32_t GetRandomNum(uint8_t *data, int32_t len);
/* GenRandomBytes fills an empty buf with len new random bytes; returns 0,
 * 71 or 93 (buf left empty). */
KESTREL_EXPORT int32_t GenRandomBytes(ByteBuf *buf, uint32_t len);

/* ---- Algorithm lookups ---- */

/* CipherAlgToOpensslAlg returns the AES-GCM cipher of a cipher id, or NULL. */
KESTREL_EXPORT const EVP_CIPHER *CipherAlgToOpensslAlg(uint32_t encAlgId);
/* HmacAlgToOpensslAlg returns SHA-256 for 0, SHA-384 for 1 and SHA-512 for
 * every other id; never NULL. */
KESTREL_EXPORT const EVP_MD *HmacAlgToOpensslAlg(uint32_t hmacAlgId);
/* GetAesAlgKeyLen returns the key length of a cipher id (16, 24, 32) or 0. */
KESTREL_EXPORT uint32_t GetAesAlgKeyLen(uint32_t encAlgId);
/* GetHmacBufLen returns the HMAC length of a digest id (32, 48, 64) or 0. */
KESTREL_EXPORT uint32_t GetHmacBufLen(uint32_t hmacAlgId);

/* ---- AES-GCM messages: cipher text, then the 16-byte tag; no AAD ---- */

/* Encrypt writes in->len + 16 bytes into the caller's out (out->len must
 * be at least that and becomes it). key->len must equal the cipher's key
 * length; iv is 12 or 16 bytes. Returns 0, 111, 94, 95, 98, 153 or 72. */
KESTREL_EXPORT int32_t Encrypt(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key,
                               const ByteBuf *iv);
/* EncryptWithUnAllocOutData is Encrypt into an empty out it allocates. */
KESTREL_EXPORT int32_t EncryptWithUnAllocOutData(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key,
                                                 const ByteBuf *iv);
/* Decrypt checks and decrypts in (more than 16 bytes) into the caller's out
 * (at least in->len - 16 bytes; out->len becomes the plain length). When
 * the tag does not verify with the whole IV it tries once more with its
 * first 12 bytes, the IV length of earlier messages. On failure what was
 * written to out is wiped and out->len is left as it was. Returns 0, 111,
 * 94, 95, 96, 97 or 153. */
KESTREL_EXPORT int32_t Decrypt(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key,
                               const ByteBuf *iv);
/* DecryptWithUnAllocOutData is Decrypt into an empty out it allocates;
 * release it with SecureFreeBytes. */
KESTREL_EXPORT int32_t DecryptWithUnAllocOutData(uint32_t encAlgId, const ByteBuf *in, ByteBuf *out, const ByteBuf *key,
                                                 const ByteBuf *iv);

/* ---- Negotiation and authentication ---- */

/* CheckNegotInfo returns 0 for an acceptable record; 111 (null), 166
 * (digest id above 2), 168 (iterations outside 10000..10000000) or 153
 * (cipher id above 2), checked in that order. */
KESTREL_EXPORT int32_t CheckNegotInfo(const NegotInfo *info);
/* GenTokenAndKey derives mk = PBKDF2(psk, salt = first 16 bytes of the two
 * random numbers XORed), the two tokens HMAC(mk, clientRandNum) and
 * HMAC(mk, serverRandNum), and the key block PBKDF2(mk, salt) of key
 * length + 16 bytes (AES key, then IV), into caller buffers at least that
 * long (their lengths become the lengths written). Returns 0, 111, 91 or
 * 92. */
KESTREL_EXPORT int32_t GenTokenAndKey(const CalParam *param, ByteBuf *clientToken, ByteBuf *serverToken,
                                      ByteBuf *encKeyBlock);
/* CalcAuthData is GenTokenAndKey into three empty outputs it allocates;
 * on 0 the caller owns them (SecureFreeBytes for the key block). */
KESTREL_EXPORT int32_t CalcAuthData(const CalParam *param, ByteBuf *clientToken, ByteBuf *serverToken,
                                    ByteBuf *encKeyBlock);

/* ---- Pre-shared key provisioning ----
 * The PSK is kept in a secret file as the hexadecimal text (either case,
 * one final line feed allowed) of the key-management component's cipher
 * text of it. GetPskInfo imports the caller's key material into a
 * throw-away keystore "<cwd>/<pid>cfs.ks" / "<cwd>/<pid>cfs_backup.ks" of
 * the process-wide component instance, and the working directory must be
 * writable. It holds the library mutex (GetMutex) for the whole call, or
 * runs under the caller's hold when the calling thread holds it already. A
 * call killed midway leaves its temporary keystore, holding the imported
 * key material, until the same process id calls again in that directory:
 * hosts should run in a private working directory. */

#define KESTREL_PSK_MAX_LEN 128          /* most bytes of PSK text */
#define KESTREL_PSK_BUF_LEN 129          /* the PSK buffer: text and its NUL */
#define KESTREL_PSK_HASH_LEN 32          /* SHA-256 of the secret file's text */
#define KESTREL_SECRET_FILE_MAX_LEN 2048 /* most bytes of a secret file */

/* The keystore slot GetPskInfo imports the key material into; a tool that
 * writes secret files encrypts the PSK text in the same slot, or the file
 * does not decrypt. */
#define KESTREL_PSK_DOMAIN 10        /* domain id */
#define KESTREL_PSK_KEY_ID 10        /* master key id within the domain */
#define KESTREL_PSK_DOMAIN_TYPE 1    /* domain type */
#define KESTREL_PSK_KEY_LIFETIME 180 /* key lifetime of the domain */

/* Result codes of GetPskInfo beyond the shared ones (11 open, 71, 74, 111)
 * and those of the utilities (15 the file cannot be examined, 951 the
 * keystore cannot be erased); a text that is not hexadecimal gives
 * Hex2Byte's code. */
#define KESTREL_SEED_ERR_SECRET_CLOSE 1  /* the secret file cannot be closed */
#define KESTREL_SEED_ERR_SECRET_FILE 12  /* the secret file is empty, above 2048 bytes, or cannot be read */
#define KESTREL_SEED_ERR_KSF_LINK 21     /* a keystore path is or passes through a symbolic link */
#define KESTREL_SEED_ERR_PSK_DECRYPT 164 /* the PSK cannot be decrypted with the key material */
#define KESTREL_SEED_ERR_PSK_IMPORT 167  /* the domain cannot be registered or the key imported */
#define KESTREL_SEED_ERR_CWD 406         /* the working directory cannot be determined */
#define KESTREL_SEED_ERR_KSF_INIT 950    /* the component cannot be opened on the keystore */

/* GetPskInfo decrypts the PSK of secretFile (1 to 2048 bytes, a regular
 * file reached without symbolic links) with the master key wkInfo
 * (wkInfoLen bytes) into psk (KESTREL_PSK_BUF_LEN bytes: at most 128 bytes
 * of text, zero-padded, always NUL-terminated) and stores the SHA-256 of
 * the file's text (without its final line feed) in pskHash (32 bytes,
 * written once the file has been read, also when a later step fails).
 * Returns 0; 111 for a null pointer (nothing touched); 950 when the
 * library mutex cannot be taken ("Lock the library mutex failed, errno =
 * %d."). The file's name is examined first: 15 when that fails, 12 for
 * anything but a regular file of 1 to 2048 bytes; then 11, 12 (another file
 * swapped in), 1, 71 or Hex2Byte's code for the file; 406, 74 or 21 for the
 * keystore paths; 950 when the component cannot be opened on them or a
 * name is taken, 951 when a keystore file cannot be erased, 167 when the
 * key cannot be imported (a key length of 0 among them, after the file was
 * read and hashed), 164 when the PSK cannot be decrypted. On every nonzero
 * result all of psk is zero. A keystore left by an earlier call of the
 * same process id is erased first (directly, when no copy of it verifies,
 * and then only regular files of the effective user with one link and at
 * most 2 MiB: anything else under the names gives 950 and is left alone).
 * The temporary keystore's files are created exclusively, and erased
 * before the call returns, whatever happened after they were created. */
KESTREL_EXPORT int32_t GetPskInfo(const char *secretFile, const uint8_t *wkInfo, uint32_t wkInfoLen, char *psk,
                                  uint8_t *pskHash);
/* ImportMkWrapper imports keyLen bytes of key as master key keyId of
 * domainId into the open process-wide instance and activates it; returns 0
 * or the component's code. */
KESTREL_EXPORT uint64_t ImportMkWrapper(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen);

/* ---- The agent TLS connection ----
 *
 * Calling order: InitGlobalSslCtx, any number of ConnectServer/CloseHandle
 * pairs, DestroySslCtx. g_sslCtx and g_isTlsConn have no lock of their own:
 * callers serialise the whole sequence (the seed operations hold the
 * library-wide mutex). One thread per connection.
 *
 * The agent's certificate is verified against caFile and crlFile; only the
 * first certificate of caFile is policy-checked (all are trusted), the
 * configured cipher suites are not run through CipherSuitesCheck, and no
 * peer identity (address or name) is checked.
 */

/* Cipher private-key file: total 51 to 2097152 bytes, integers
 * little-endian. */
#define KESTREL_KEYFILE_MIN_SIZE 51
#define KESTREL_KEYFILE_MAX_SIZE 2097152
#define KESTREL_KEYFILE_HEADER_SIZE 50 /* byte 0 unused, algId, salt[16], iterCount, tag[16], iv[12] */
#define KESTREL_KEYFILE_ITER_MIN 10000u
#define KESTREL_KEYFILE_ITER_MAX 100000u
#define KESTREL_KEYFILE_ALG_AES_128_GCM 0
#define KESTREL_KEYFILE_ALG_AES_256_GCM 1

/* Results of InitGlobalSslCtx. */
#define KESTREL_SSL_CTX_OK 0
#define KESTREL_SSL_CTX_FAILED 1

/* Receive and send time-out of an agent connection, in seconds. */
#define KESTREL_AGENT_TIMEOUT_SECONDS 200

/* AgentConnConf is the caller's configuration of the agent connection and
 * of the device TLS settings; it is only read. */
typedef struct AgentConnConf {
    const char *certFile;      /* PEM client certificate */
    const char *priKeyFile;    /* cipher private-key file of the client key */
    const char *caFile;        /* PEM CA certificates that verify the agent */
    const char *crlFile;       /* PEM CRLs, may be NULL */
    const char *devCaFile;     /* CA file of the device TLS connections */
    const char *devTlsVersion; /* TLS version of the device TLS connections */
    const char *cipherSuites;  /* colon-separated TLS 1.3 suites, NULL: TLS_AES_256_GCM_SHA384 */
    const uint8_t *priKeyPwd;  /* password of the cipher private-key file */
    uint32_t priKeyPwdLen;
    const char *serverIp; /* IPv4 dotted decimal */
    uint16_t serverPort;  /* host byte order */
} AgentConnConf;

/* g_sslCtx is the agent connection's TLS context; NULL when none is set up. */
KESTREL_EXPORT extern SSL_CTX *g_sslCtx;
/* g_isTlsConn is true (initially) when agent connections use TLS. */
KESTREL_EXPORT extern bool g_isTlsConn;

/* InitGlobalSslCtx sets up g_sslCtx from conf: TLS 1.3 only, the client
 * certificate (policy-checked) and its key from the cipher private-key
 * file, peer verification with VerifyCallback against caFile and crlFile (a
 * missing CRL file is accepted). Returns 0, or 1 with nothing set up (also
 * when a context exists already, which is kept). With tlsWanted false it
 * only turns g_isTlsConn off, until DestroySslCtx. */
KESTREL_EXPORT int32_t InitGlobalSslCtx(const AgentConnConf *conf, bool tlsWanted);
/* DestroySslCtx frees g_sslCtx and turns g_isTlsConn back on. */
KESTREL_EXPORT void DestroySslCtx(void);
/* ConnectServer connects to addr (family, port and address in network
 * order) with receive and send time-outs of 200 s, and when g_isTlsConn is
 * true completes a verified TLS handshake; returns a new connection to
 * close with CloseHandle, or NULL with nothing left open. */
KESTREL_EXPORT PeerConnection *ConnectServer(struct sockaddr_in addr);
/* CloseHandle shuts TLS down, closes the descriptor (0 included), frees the
 * connection and sets *conn to NULL; a NULL conn or *conn is ignored. */
KESTREL_EXPORT void CloseHandle(PeerConnection **conn);

/* ---- Seed deletion ---- */

/* ObfDelSeed deletes the seed of delInfo from the dies (all, or those of
 * delInfo->deviceIds) through the agent of conf, holding the library-wide
 * mutex, over one verified mutual-TLS connection that is closed, with the
 * TLS context released, before it returns. The device TLS settings are
 * conf's devCaFile, crlFile and devTlsVersion and its cipherSuites, or the
 * three standard TLS 1.3 suites when cipherSuites is NULL. Returns 0 when
 * every die ended without the seed; 1 for a null conf, plain TCP selected
 * (g_isTlsConn false: refused before connecting), a context that cannot be
 * set up, an address that is not IPv4 dotted decimal, or no connection;
 * otherwise DelSeed's result (-1 when any die may still hold the seed).
 * After -1 a plain retry cannot prove that dies answering "not found" (36)
 * are clean; a retry that names the failed dies in deviceIds (the failure's
 * log names them) finishes the deletion (see DelSeed). */
KESTREL_EXPORT int32_t ObfDelSeed(const AgentConnConf *conf, const DelSeedInfo *delInfo);

/* ---- Data-key export and the seed operations ----
 * ExportObfSeed asks the agent for its dies on a connection of its own,
 * then runs one authenticated exchange without a die (the agent reports
 * none) or one per candidate die until one succeeds: process-key message,
 * authentication with HMAC tokens over the PSK, and the data-key request
 * and response under an AES-256-GCM key derived for that exchange. The
 * whole export is tried up to three times, 1 s apart. It uses the agent
 * TLS context, which the caller sets up and releases, and GetPskInfo, so
 * exports must not overlap in a process (ObfQuerySeed holds GetMutex).
 * Messages 6 and 7 use the same key and IV in both directions, as the
 * agent expects; the key is fresh for every exchange. */

/* Result codes of the export beyond the shared ones (-1, 71, 72, 111, 308,
 * 309) and those passed through from the cryptography, GetPskInfo, the
 * framing and the TLV codec; a nonzero result code of the agent is
 * returned unchanged. A TLV list that cannot be created gives 51
 * (KESTREL_TLV_ERR_HEAD). */
#define KESTREL_SEED_ERR_CONNECT 32         /* the agent cannot be connected */
#define KESTREL_SEED_ERR_SERVER_TOKEN 155   /* the agent's server token does not match */
#define KESTREL_SEED_ERR_DIE_COUNT 157      /* the agent reported a negative die count */
#define KESTREL_SEED_ERR_UNEXPECTED_TAG 171 /* a response carries an unexpected tag */

/* DkRequest is what one export asks for; it is only read. */
typedef struct DkRequest {
    uint8_t *wkInfo; /* key material: decrypts the PSK, sent as "reqWkInfo" */
    uint32_t wkInfoLen;
    int32_t dkReqType;      /* 1: tags 25 and 26; any other value: 52 and 1 */
    const char *secretFile; /* the secret file of the PSK */
} DkRequest;

/* DeviceIdList selects dies by their index in the agent's die list. A NULL
 * record, a NULL deviceIds or a count of 0 selects every die in order. */
typedef struct DeviceIdList {
    uint32_t *deviceIds;
    uint32_t deviceIdCount;
} DeviceIdList;

/* SecretInfo names the PSK of the seed operations. */
typedef struct SecretInfo {
    const char *secretFile;
    const uint8_t *wkInfo;
    uint32_t wkInfoLen;
} SecretInfo;

/* ExportObfSeed fetches the agent's "respWkInfo" for the PSK of request
 * into the empty result (the caller owns it on 0; release it with
 * SecureFreeBytes). Returns 0; 111 for a NULL request or result or a
 * result holding data; -1 for a die list or selection that does not fit;
 * 32, 51, 155, 157, 171 or a passed-through code of the last attempt. */
KESTREL_EXPORT int32_t ExportObfSeed(struct sockaddr_in addr, const DkRequest *request, ByteBuf *result,
                                     const DeviceIdList *deviceIds);

/* ObfRegSeed registers seedInfo's seed on the agent's dies (RegSeed) with
 * the PSK of secret, whose whole 128-byte area goes to the dies. Returns 0;
 * 111 for a NULL argument; 1 for a bad address, a plain-TCP switch, a
 * context that cannot be set up or an agent that cannot be connected;
 * GetPskInfo's code; or RegSeed's result. The device TLS settings are
 * those of ObfDelSeed (the three standard suites when conf names none). */
KESTREL_EXPORT int32_t ObfRegSeed(const AgentConnConf *conf, const RegSeedInfo *seedInfo, const SecretInfo *secret);

/* ObfQuerySeed fetches the key material of secret's PSK from the agent
 * (ExportObfSeed with dkReqType 0) into the empty result. Returns
 * ExportObfSeed's result; 111 for a NULL conf, secret or result or a
 * result holding data; 1 for a bad address or a context that cannot be
 * set up. With the plain-TCP switch (g_isTlsConn false) the query runs only
 * against an agent on loopback (127.0.0.0/8), with one warning per call,
 * and is refused with 1 before connecting elsewhere: its request and
 * response are sealed under one key and IV, which only TLS keeps an
 * observer from combining. */
KESTREL_EXPORT int32_t ObfQuerySeed(const AgentConnConf *conf, const SecretInfo *secret, ByteBuf *result,
                                    const DeviceIdList *deviceIds);

KESTREL_EXTERN_C_END

#endif /* KESTREL_SEEDCLIENT_H */
