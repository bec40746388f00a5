/* The interface of the key-management component (libraries tresor and
 * vesta): the only declarations the component and the adapter share. The
 * component keeps master keys in a main and a backup keystore file, grouped
 * in numbered domains, and encrypts data under them. It does no file, lock,
 * entropy or clock work of its own: it calls back through the table handed
 * to VigilRegFuncEx (or VigilCreateInstanceMul).
 *
 * Every operation returns a TresorResult: 0 for success, else one of the
 * TRESOR_ERR_* codes below (unsigned 64-bit, all below 2^31). Records are
 * packed where their byte layout is fixed; integers in them are host order.
 *
 * The formats of the keystore files and of cipher texts are documented in
 * platform/tresor/FORMAT.md. Plain C. */
#ifndef KESTREL_SRC_KEYMGMT_TRESOR_INTERFACE_H
#define KESTREL_SRC_KEYMGMT_TRESOR_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t TresorResult;

/* ---- Result codes ---- */
#define TRESOR_OK 0u
#define TRESOR_ERR_PARAM 256u          /* a missing or malformed argument */
#define TRESOR_ERR_NOT_OPEN 257u       /* no keystore is open (or no callbacks registered) */
#define TRESOR_ERR_CALLBACKS 258u      /* the callback table lacks a slot the component needs */
#define TRESOR_ERR_ALREADY_OPEN 259u   /* the instance is open already */
#define TRESOR_ERR_CONFIG 260u         /* the init record or configuration block is not ours */
#define TRESOR_ERR_NO_MEMORY 261u      /* an allocation failed */
#define TRESOR_ERR_ENTROPY 262u        /* the entropy callback delivered nothing */
#define TRESOR_ERR_LOCK 263u           /* a lock callback failed */
#define TRESOR_ERR_IO 264u             /* a file callback failed: nothing changed */
#define TRESOR_ERR_NO_VALID_COPY 265u  /* neither keystore copy verifies: refused, nothing written */
#define TRESOR_ERR_FOREIGN_COPY 266u   /* the two copies belong to different keystores */
#define TRESOR_ERR_DOMAIN_UNKNOWN 267u /* the domain is not registered with this instance */
#define TRESOR_ERR_NO_KEY 268u         /* the domain holds no master key */
#define TRESOR_ERR_KEY_UNKNOWN 269u    /* no master key with this domain and id */
#define TRESOR_ERR_KEY_EXISTS 270u     /* a master key with this domain and id exists */
#define TRESOR_ERR_KEY_ACTIVE 271u     /* an active key cannot be removed */
#define TRESOR_ERR_NO_ACTIVE_KEY 272u  /* the domain has no active key to encrypt with */
#define TRESOR_ERR_CAPACITY 273u       /* the keystore holds TRESOR_MAX_KEYS keys already */
#define TRESOR_ERR_CRYPTO 274u         /* the cryptographic library failed */
#define TRESOR_ERR_CIPHER_FORMAT 275u  /* a cipher text that is not ours or is cut short */
#define TRESOR_ERR_AUTH 276u           /* a cipher text whose tag does not verify */
#define TRESOR_ERR_KEY_CHECK 277u      /* the key check value names another key */
#define TRESOR_ERR_BUFFER_SMALL 278u   /* the output buffer is too small */
#define TRESOR_ERR_TOO_LONG 279u       /* a length whose cipher text would not fit 32 bits */
#define TRESOR_ERR_ALGORITHM 280u      /* an algorithm other than TRESOR_ALG_AES256_GCM */
#define TRESOR_ERR_DOMAIN_EXISTS 281u  /* the domain is registered already */
#define TRESOR_ERR_KEY_STATUS 282u     /* a status the key cannot take, or a key not allowed to encrypt */
#define TRESOR_ERR_ID_EXHAUSTED 283u   /* the domain has used every key id */
#define TRESOR_ERR_KEY_LENGTH 284u     /* a master key length outside 16 to 1024 bytes */
#define TRESOR_ERR_ERASED 285u         /* the keystore was erased; only finalising is left */

/* ---- Constants ---- */
#define TRESOR_ROLE_DEFAULT 1u
#define TRESOR_ALG_AES256_GCM 9u
#define TRESOR_CIPHER_HEADER_LEN 64u
#define TRESOR_CIPHER_OVERHEAD 80u /* header and tag */
#define TRESOR_MAX_KEYS 65536u
#define TRESOR_MIN_KEY_LEN 16u
#define TRESOR_MAX_KEY_LEN 1024u
#define TRESOR_DEFAULT_KEY_LEN 32u /* a domain registered without a key type */
#define TRESOR_KEY_TYPE_MASTER 3u
#define TRESOR_MK_INACTIVE 0u /* decrypts only */
#define TRESOR_MK_ACTIVE 1u   /* encrypts and decrypts */
#define TRESOR_MK_NEW 2u      /* created or imported, not yet activated: decrypts only */
#define TRESOR_FILE_READ 0    /* open modes of the fopen callback */
#define TRESOR_FILE_WRITE 1
#define TRESOR_FILE_UPDATE 2

/* ---- Callback table: 41 pointer slots, those not named stay null ---- */
typedef FILE *(*TresorFopenFn)(const char *path, int mode);
typedef int (*TresorFcloseFn)(FILE *stream);
typedef int (*TresorFreadFn)(void *buf, size_t len, FILE *stream);         /* 1: whole block read */
typedef int (*TresorFwriteFn)(const void *data, size_t len, FILE *stream); /* 1: whole block written */
typedef int (*TresorFflushFn)(FILE *stream);                               /* 0: on the disk */
typedef int (*TresorFremoveFn)(const char *path);
typedef long (*TresorFtellFn)(FILE *stream);
typedef int (*TresorFseekFn)(FILE *stream, long offset, int origin);
typedef int (*TresorFeofFn)(FILE *stream, int *isEof);
typedef int (*TresorFerrnoFn)(FILE *stream);
typedef bool (*TresorFexistFn)(const char *path);
typedef bool (*TresorCreateLockFn)(void **handle);
typedef bool (*TresorCreateLockWithDataFn)(const void *userData, void **handle);
typedef void (*TresorDestroyLockFn)(void *handle);
typedef int (*TresorLockFn)(void *handle);
typedef void (*TresorLogFn)(int level, const void *reserved1, const void *reserved2, int reserved3, const char *text);
typedef void (*TresorLogWithDataFn)(const void *unused, int level, const void *reserved1, const void *reserved2,
                                    int reserved3, const char *text);
typedef void (*TresorNotifyFn)(void);
typedef bool (*TresorGetEntropyFn)(uint8_t **entropy, uint32_t size);
typedef void (*TresorCleanupEntropyFn)(uint8_t *entropy, uint32_t size);
typedef bool (*TresorGmTimeFn)(const time_t *t, struct tm *out);

typedef struct TresorCallbackTable {
    void *reserved0[3];            /* 0 to 2 */
    TresorFopenFn fopenFn;         /* 3 */
    TresorFcloseFn fcloseFn;       /* 4 */
    TresorFreadFn freadFn;         /* 5 */
    TresorFwriteFn fwriteFn;       /* 6 */
    TresorFflushFn fflushFn;       /* 7 */
    TresorFremoveFn fremoveFn;     /* 8 */
    TresorFtellFn ftellFn;         /* 9 */
    TresorFseekFn fseekFn;         /* 10 */
    TresorFeofFn feofFn;           /* 11 */
    TresorFerrnoFn ferrnoFn;       /* 12 */
    TresorFexistFn fexistFn;       /* 13 */
    TresorCreateLockFn createLock; /* 14 */
    TresorDestroyLockFn destroyLock;
    TresorLockFn lock;
    TresorLockFn unlock; /* 17 */
    /* 18 to 21: process locks. A single-instance table creates them
     * plainly; a multi-instance table with the instance's user data. */
    union {
        TresorCreateLockFn plain;
        TresorCreateLockWithDataFn withData;
    } createProcLock;
    TresorDestroyLockFn destroyProcLock;
    TresorLockFn procLock;
    TresorLockFn procUnlock;
    union { /* 22 */
        TresorLogFn plain;
        TresorLogWithDataFn withData;
    } log;
    TresorNotifyFn recvNotify; /* 23 */
    TresorNotifyFn doEvents;   /* 24 */
    void *reserved25;
    TresorGetEntropyFn getEntropy;         /* 26 */
    TresorCleanupEntropyFn cleanupEntropy; /* 27 */
    TresorGmTimeFn gmTime;                 /* 28 */
    void *reserved29[12];                  /* 29 to 40 */
} TresorCallbackTable;

/* Component log levels handed to the log callback. */
#define TRESOR_LOG_WARN 1
#define TRESOR_LOG_ERROR 2
#define TRESOR_LOG_INFO 3

/* ---- Records ---- */

/* Keystore names: main path, backup path, a third field that stays null. */
typedef struct TresorKsfName {
    const char *mainPath;
    const char *backupPath;
    const char *reserved;
} TresorKsfName;

/* Init record (64 bytes): role at 0, the name record at 4, a configuration
 * block of TRESOR_CONFIG_COUNT 32-bit values at 32 (null for an instance
 * of its own). */
#define TRESOR_CONFIG_COUNT 6
#pragma pack(push, 1)
typedef struct TresorInitRecord {
    uint32_t role;
    const TresorKsfName *names;
    uint8_t reserved1[20];
    const uint32_t *config;
    uint8_t reserved2[24];
} TresorInitRecord;

/* Domain record (141 bytes). TresorAddDomainEx reads domainId and
 * domainType only; TresorGetDomain fills the rest too. */
typedef struct TresorDomainRecord {
    uint32_t domainId;
    uint8_t domainType;
    uint16_t keyType;
    uint32_t keyLen;
    uint32_t lifetime;
    uint32_t keyCount;
    uint32_t lastKeyId;
    uint8_t reserved[118];
} TresorDomainRecord;

/* Key type of a domain (18 bytes). */
typedef struct TresorKeyTypeRecord {
    uint16_t keyType;
    uint32_t keyLen;
    uint32_t lifetime;
    uint8_t reserved[8];
} TresorKeyTypeRecord;
#pragma pack(pop)

/* Index record of the multi-instance key operations. */
typedef struct TresorMkIndex {
    uint32_t domainId;
    uint32_t keyId;
} TresorMkIndex;
typedef struct TresorMkIndexList {
    uint32_t count;
    const TresorMkIndex *items;
} TresorMkIndexList;

#ifdef __cplusplus
static_assert(sizeof(TresorCallbackTable) == 41 * sizeof(void *), "41 slots");
static_assert(sizeof(TresorInitRecord) == 64, "init record");
static_assert(sizeof(TresorDomainRecord) == 141, "domain record");
static_assert(sizeof(TresorKeyTypeRecord) == 18, "key type record");
#else
_Static_assert(sizeof(TresorCallbackTable) == 41 * sizeof(void *), "41 slots");
_Static_assert(sizeof(TresorInitRecord) == 64, "init record");
_Static_assert(sizeof(TresorDomainRecord) == 141, "domain record");
_Static_assert(sizeof(TresorKeyTypeRecord) == 18, "key type record");
#endif

/* ---- tresor: instance, domains, master keys ---- */

/* VigilRegFuncEx keeps a copy of table for the process-wide instance. */
TresorResult VigilRegFuncEx(const TresorCallbackTable *table);
/* VigilInitializeTresor opens (or creates) the keystore pair of init. */
TresorResult VigilInitializeTresor(const TresorInitRecord *init);
/* VigilFinalizeEx closes the process-wide instance. It writes only a key
 * created and never activated (see TresorCreateMkEx), and returns that
 * write's code; the instance is closed either way. */
TresorResult VigilFinalizeEx(void);

uint32_t TresorGetDomainCount(void);
TresorResult TresorGetDomain(uint32_t index, TresorDomainRecord *out);
TresorResult TresorAddDomainEx(const TresorDomainRecord *domain);
TresorResult TresorAddDomainKeyTypeEx(uint32_t domainId, const TresorKeyTypeRecord *keyType);
/* TresorCreateMkEx creates a master key: *keyId 0 takes the domain's next
 * id, another value asks for that id. The new key is TRESOR_MK_NEW. Its
 * write waits for the instance's next commit (its activation, as a rule)
 * or its close, so the caller keeps its exclusion over the keystore pair
 * from the create to that call (see FORMAT.md). */
TresorResult TresorCreateMkEx(uint32_t domainId, uint32_t *keyId);
TresorResult TresorActivateMk(uint32_t domainId, uint32_t keyId);
TresorResult TresorRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen);
TresorResult TresorSetMkStatus(uint32_t domainId, uint32_t keyId, uint32_t status);
TresorResult TresorRmvMk(uint32_t domainId, uint32_t keyId);
/* TresorGetMaxMkId stores the highest id of the domain's keys; 268 when the
 * domain holds none (*keyId unchanged). */
TresorResult TresorGetMaxMkId(uint32_t domainId, uint32_t *keyId);
/* TresorSecureEraseKeystore overwrites and removes both keystore files. */
TresorResult TresorSecureEraseKeystore(void);

/* ---- tresor: private instances ----
 * An instance of its own, with its own callback table (the multi-instance
 * form: its process lock is created with the instance's user data) and its
 * own keystore pair, independent of the process-wide instance. The handle
 * is opaque. Each ...Mul operation is its single-instance twin run on the
 * instance, with the same codes, the same commit protocol and guarantees;
 * a null handle gives TRESOR_ERR_PARAM. Calls on one instance come from one
 * thread at a time. */

/* VigilCreateInstanceMul stores in *handle (which must hold NULL) a new
 * instance with copies of table and of the userDataLen (1 to 64) bytes of
 * userData. Open it with VigilInitializeTresorMul. */
TresorResult VigilCreateInstanceMul(void **handle, const void *userData, uint32_t userDataLen,
                                    const TresorCallbackTable *table);
/* VigilInitializeTresorMul opens the instance on the keystore pair of init
 * (role 1; a configuration block is optional) as VigilInitializeTresor
 * does, under the instance's process lock. */
TresorResult VigilInitializeTresorMul(void *handle, const TresorInitRecord *init);
/* VigilFinalizeMul closes the instance (writing only a key created and
 * never activated, as VigilFinalizeEx) and frees it; the handle is invalid
 * afterwards. TRESOR_ERR_NOT_OPEN when it was not open (it is freed all
 * the same). */
TresorResult VigilFinalizeMul(void *handle);
/* VigilReleaseMul frees an instance that failed to open or was never
 * opened (closing it first if it is open) and sets *handle to NULL. */
TresorResult VigilReleaseMul(void **handle);

uint32_t TresorGetDomainCountMul(void *handle);
TresorResult TresorGetDomainMul(void *handle, uint32_t index, TresorDomainRecord *out);
TresorResult TresorAddDomainExMul(void *handle, const TresorDomainRecord *domain);
TresorResult TresorAddDomainKeyTypeExMul(void *handle, uint32_t domainId, const TresorKeyTypeRecord *keyType);
/* TresorCreateMkMul creates a master key for the one entry of index (count
 * 1): its key id 0 takes the domain's next id; *keyId receives the id. */
TresorResult TresorCreateMkMul(void *handle, const TresorMkIndexList *index, uint32_t *keyId);
/* TresorActivateMkMul activates every key the index names, in order; the
 * first failure stops it. */
TresorResult TresorActivateMkMul(void *handle, const TresorMkIndexList *index);

/* ---- vesta: data encryption ---- */

TresorResult VestaGetCipherDataLenEx(uint32_t plainLen, uint32_t *cipherLen);
TresorResult VestaEncryptEx(uint32_t domainId, uint32_t algorithm, const uint8_t *plain, uint32_t plainLen,
                            uint8_t *cipher, uint32_t *cipherLen);
/* VestaDecryptEx decrypts with the key the cipher header names; the domain
 * argument is not consulted. plain is written only on success. */
TresorResult VestaDecryptEx(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                            uint32_t *plainLen);
TresorResult VestaGetCipherHeaderEx(const uint8_t *cipher, uint32_t cipherLen,
                                    uint8_t header[TRESOR_CIPHER_HEADER_LEN]);

/* The data encryption of a private instance. */
TresorResult VestaEncryptExMul(void *handle, uint32_t domainId, uint32_t algorithm, const uint8_t *plain,
                               uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
TresorResult VestaDecryptExMul(void *handle, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                               uint8_t *plain, uint32_t *plainLen);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_SRC_KEYMGMT_TRESOR_INTERFACE_H */
