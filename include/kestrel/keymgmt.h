/* Key management: the callbacks handed to the key-management component, the
 * single- and multi-instance wrappers around it, and data and file
 * encryption.
 *
 * Conventions of this family:
 * - Callbacks return what the component expects of them (true or false,
 *   or the result of the C library call they wrap); problems are logged
 *   through LogMsg at ERROR.
 * - Buffers a callback hands out belong to the component until it gives
 *   them back through the matching cleanup callback; secret bytes are
 *   overwritten with zeros before they are freed, on every path.
 * - The callbacks keep no state of their own and may be called from any
 *   thread.
 * - The key-management functions return the component's code (unsigned
 *   64-bit, 0 for success, logged with "%lu") unless they name codes of
 *   their own below; the data functions return an int32 status.
 * - The component instance is process-wide: a caller pairs InitTresor and
 *   UnInitTresor inside one operation and holds the mutex GetMutex returns
 *   for the whole sequence. EncryptData and DecryptData do that themselves.
 */
#ifndef KESTREL_KEYMGMT_H
#define KESTREL_KEYMGMT_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "kestrel/bytebuf.h"
#include "kestrel/export.h"

KESTREL_EXTERN_C_BEGIN

/* ---- Entropy ---- */

/* GetEntropyCallback stores in *entropy (which must hold NULL) a new block
 * of size fresh bytes from the system's blocking random device and returns
 * true; false (nothing allocated, *entropy unchanged) for a size of 0, a
 * null or occupied output, a failed allocation or open, or a device that
 * delivered fewer than size bytes. Give the block back with
 * CleanupEntropyCallback. */
KESTREL_EXPORT bool GetEntropyCallback(uint8_t **entropy, uint32_t size);
/* CleanupEntropyCallback overwrites size bytes of entropy with zeros and
 * frees it; a null block is ignored. */
KESTREL_EXPORT void CleanupEntropyCallback(uint8_t *entropy, uint32_t size);

/* ---- Process locks of private instances ----
 * A private instance's process lock is one System V semaphore (value 1 when
 * free) whose key is the instance's 4-byte user data, so every process that
 * uses the same key shares the lock. The handle is a heap-allocated int
 * holding the set id. Sets are created 0600 and used only when the
 * effective user owns and created them; a lock taken is undone by the
 * kernel if its holder dies. A killed EncryptDataMul leaves its thread's
 * set until a thread with the same id uses it again or ipcrm removes it. */

/* CallbackCreateProcLockMul stores in *lock a handle on the semaphore set of
 * the 32-bit key at userData, creating the set (value 1) if it is missing,
 * and returns true. An existing set is attached without touching its value;
 * one with wider permissions is tightened to 0600 first, one owned or
 * created by another user (sem_perm.uid or cuid) is refused. A set nobody
 * ever operated on (its creator was killed before giving it its value) is
 * given the value 1 once it is older than KESTREL_KEYMGMT_LOCK_WAIT_SEC; a
 * younger one is waited for. A handle already in *lock is freed first (its
 * set is left alone). False for a null argument or any failure, *lock then
 * NULL. */
KESTREL_EXPORT bool CallbackCreateProcLockMul(const void *userData, void **lock);
/* CallbackDestroyProcLockMul removes the handle's semaphore set from the
 * system and frees the handle; a handle holding a negative id is kept. */
KESTREL_EXPORT void CallbackDestroyProcLockMul(void *lock);
/* CallbackProcLockMul takes the lock, waiting while it is held at most
 * KESTREL_KEYMGMT_LOCK_WAIT_SEC (a signal does not end or restart the
 * wait); returns 0, or -1 for a null handle, a wait that ran out or a
 * failed semaphore operation (the lock is then not held; the component
 * fails the operation with 263). */
KESTREL_EXPORT int CallbackProcLockMul(void *lock);
/* CallbackProcUnlockMul releases the lock; returns 0, or -1 for a null
 * handle or a failed semaphore operation. */
KESTREL_EXPORT int CallbackProcUnlockMul(void *lock);

/* WriteLogCallbackMul forwards level, the three pass-through arguments and
 * text to TresorLogFunc; the first argument is ignored. */
KESTREL_EXPORT void WriteLogCallbackMul(const void *unused, int level, const void *reserved1, const void *reserved2,
                                        int reserved3, const char *text);
/* RecvNotifyMul and DoEventsMul do nothing. */
KESTREL_EXPORT void RecvNotifyMul(void);
KESTREL_EXPORT void DoEventsMul(void);

/* ---- Codes of this family ---- */
#define KESTREL_KEYMGMT_FAILED 1           /* a component step failed, or a rejected domain id */
#define KESTREL_KEYMGMT_ERR_NAME 151       /* InitTresor without a keystore name record */
#define KESTREL_KEYMGMT_ERR_CIPHER_LEN 161 /* the cipher length cannot be computed */
#define KESTREL_KEYMGMT_ERR_ENCRYPT 162    /* the component could not encrypt */
#define KESTREL_KEYMGMT_ERR_CREATE_MK 303  /* a domain could not be given a master key */
#define KESTREL_KEYMGMT_ERR_PARAM 600      /* an argument of EncryptData or DecryptData is refused */

/* ---- Constants ---- */
#define KESTREL_KEYMGMT_DATA_DOMAIN 10   /* the library's own data domain */
#define KESTREL_KEYMGMT_DATA_ALG 9       /* AES-256-GCM of the component */
#define KESTREL_KEYMGMT_KEY_LEN 112      /* key length of the domains registered here */
#define KESTREL_KEYMGMT_LIFETIME 1048576 /* recorded, never enforced */
#define KESTREL_KEYMGMT_MAX_FILE 4096    /* most bytes of a cipher-text file */
#define KESTREL_KEYMGMT_MAIN_KSF "data.ks"
#define KESTREL_KEYMGMT_BACKUP_KSF "data_back.ks"
#define KESTREL_KEYMGMT_MK_HASH_LEN 8
/* The lock file of a keystore pair: the main copy's name plus this, a 0600
 * file of the keystore's user beside it ("data.ks.lock" for the data
 * operations). */
#define KESTREL_KEYMGMT_LOCK_SUFFIX ".lock"
/* How long an operation waits for another process's hold of a keystore
 * pair's lock before it fails (1, "Lock the keystore directory failed,
 * errno = 11."). */
#define KESTREL_KEYMGMT_LOCK_WAIT_SEC 30

/* Keystore names: main path, backup path, a third field that stays NULL. */
typedef struct KsfNameRecord {
    const char *mainKsf;
    const char *backupKsf;
    const char *reserved;
} KsfNameRecord;

/* The identity of a master key, as a cipher header names it. */
typedef struct mkDbInfo {
    uint32_t domainId;
    uint32_t keyId;
    uint8_t mkHash[KESTREL_KEYMGMT_MK_HASH_LEN];
} mkDbInfo;

/* ---- File callbacks of the component ---- */

/* FopenCallback opens a keystore file: mode 0 read ("rb"), 1 write,
 * creating and truncating ("wb"), 2 read and write ("rb+"). The open is
 * close-on-exec, does not follow a final symbolic link, does not block, and
 * refuses anything but a regular file owned by the effective user; modes 1
 * and 2 also refuse a file with more than one link (the other name may be
 * anyone's file). A file it creates gets mode 0600 and its directory is
 * synced. NULL on failure (logged) and for a null or empty path or another
 * mode (not logged). */
KESTREL_EXPORT FILE *FopenCallback(const char *path, int mode);
/* FcloseCallback returns fclose's result (EOF for NULL). */
KESTREL_EXPORT int FcloseCallback(FILE *stream);
/* FreadCallback reads one block of len bytes: 1 when all arrived, else 0. */
KESTREL_EXPORT int FreadCallback(void *buf, size_t len, FILE *stream);
/* FwriteCallback writes one block of len bytes: 1 when all went, else 0. */
KESTREL_EXPORT int FwriteCallback(const void *data, size_t len, FILE *stream);
/* FflushCallback flushes the stream and fsyncs the file: 0 once it is on
 * the disk, EOF otherwise. */
KESTREL_EXPORT int FflushCallback(FILE *stream);
/* FremoveCallback returns remove's result (-1 for NULL). */
KESTREL_EXPORT int FremoveCallback(const char *path);
/* FtellCallback returns ftell's result (-1 for NULL). */
KESTREL_EXPORT long FtellCallback(FILE *stream);
/* FseekCallback returns fseek's result (-1 for NULL). */
KESTREL_EXPORT int FseekCallback(FILE *stream, long offset, int origin);
/* FeofCallback sets *isEof to 1 at end of file, else 0, and returns 0; -1
 * when either argument is NULL. */
KESTREL_EXPORT int FeofCallback(FILE *stream, int *isEof);
/* FerrnoCallback returns ferror's result, -1 for NULL. */
KESTREL_EXPORT int FerrnoCallback(FILE *stream);
/* FexistCallback returns false only when nothing is at path (ENOENT, or a
 * component that is no directory); a name that cannot be examined for
 * another reason (EIO, ENOMEM) counts as there, so the component's open of
 * it fails instead of writing a new keystore over it. A link counts. */
KESTREL_EXPORT bool FexistCallback(const char *path);

/* ---- Lock callbacks (single instance: all are thread mutexes) ---- */

/* CreateLockCallback stores a new default mutex in *handle and returns
 * true; on failure *handle becomes NULL and the result is false. Destroy it
 * with DestroyLockCallback. */
KESTREL_EXPORT bool CreateLockCallback(void **handle);
/* DestroyLockCallback destroys and frees the mutex (NULL ignored). */
KESTREL_EXPORT void DestroyLockCallback(void *handle);
/* LockCallback and UnlockCallback return the pthread result (EINVAL for
 * NULL). */
KESTREL_EXPORT int LockCallback(void *handle);
KESTREL_EXPORT int UnlockCallback(void *handle);
/* The process locks of the single instance: mutexes like the above, so
 * they exclude the threads of this process only. */
KESTREL_EXPORT bool CreateProcLockCallback(void **handle);
KESTREL_EXPORT void DestroyProcLockCallback(void *handle);
KESTREL_EXPORT int ProcLockCallback(void *handle);
KESTREL_EXPORT int ProcUnlockCallback(void *handle);

/* ---- Other callbacks ---- */

/* WriteLogCallback ignores its first argument and hands level, the three
 * pass-through arguments and text to TresorLogFunc. */
KESTREL_EXPORT void WriteLogCallback(void *unused, int level, const void *reserved1, const void *reserved2,
                                     int reserved3, const char *text);
/* RecvNotify and DoEvents do nothing. */
KESTREL_EXPORT void RecvNotify(void);
KESTREL_EXPORT void DoEvents(void);
/* GmTimeSafeCallback returns true when gmtime_r converts *t into *out. */
KESTREL_EXPORT bool GmTimeSafeCallback(const time_t *t, struct tm *out);
/* RegFunCallback builds the single-instance callback table and registers it
 * with the component; returns the component's code. */
KESTREL_EXPORT uint64_t RegFunCallback(void);

/* ---- Single-instance key management ---- */

/* InitTresor registers the callbacks and opens the process-wide instance on
 * the keystore pair of names (creating it when both files are absent), then
 * sets both files to 0600 without following links; returns the component's
 * code, 151 for a NULL record. Close with UnInitTresor. The open, and later
 * CreateMkWrapper, CreateMkForDomain, RemoveMk and ImportMkWrapper on the
 * instance, hold the pair's lock file ("<mainKsf>.lock", created 0600 and
 * left in place), so processes that open one keystore never hand out a key
 * id twice; a lock not had within KESTREL_KEYMGMT_LOCK_WAIT_SEC gives 263
 * (303 for CreateMkForDomain). Opens and closes of the process-wide
 * instance are serialised: while it is open another InitTresor gets 259
 * and writes no keystore. */
KESTREL_EXPORT uint64_t InitTresor(const KsfNameRecord *names);
/* UnInitTresor closes the process-wide instance; it writes nothing. */
KESTREL_EXPORT void UnInitTresor(void);
/* DomainIsExist returns true when domainId is registered with the open
 * instance. */
KESTREL_EXPORT bool DomainIsExist(uint32_t domainId);
/* AddDomain registers a domain and its key type (3) with the open instance;
 * returns the component's code of the step that failed, else 0. */
KESTREL_EXPORT uint64_t AddDomain(uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime);
/* AddDomainRelated is AddDomain after refusing, for domain type 1, an id
 * outside 2 to 1000 (result 1). */
KESTREL_EXPORT uint64_t AddDomainRelated(uint32_t domainId, uint8_t domainType, uint32_t keyLen, uint32_t keyLifetime);
/* CreateMkWrapper creates a master key (*keyId 0: the domain's next id)
 * and activates it; *keyId receives its id. Returns the component's code. */
KESTREL_EXPORT uint64_t CreateMkWrapper(uint32_t domainId, uint32_t *keyId);
/* CreateMkForDomain makes sure domainId holds a master key, registering the
 * domain (type 0) and creating an active key when needed: 0 or 303. */
KESTREL_EXPORT int32_t CreateMkForDomain(uint32_t domainId);
/* RemoveMk registers the domain (type 1) if needed, sets the key inactive
 * and removes it; returns the first failing code (1 for a rejected id). */
KESTREL_EXPORT uint64_t RemoveMk(uint32_t domainId, uint32_t keyId);
/* GetMaxKeyId stores the highest key id of the domain in *keyId; a domain
 * without a key gives 0 with *keyId unchanged. */
KESTREL_EXPORT uint64_t GetMaxKeyId(uint32_t domainId, uint32_t *keyId);
/* TresorEncryptData encrypts plain under the domain's active key into a new
 * buffer in cipher (empty on entry; the caller owns it and frees it with
 * SecureFreeBytes); returns 0, 71, 161 or 162 (cipher stays empty). */
KESTREL_EXPORT int32_t TresorEncryptData(uint32_t domainId, uint32_t algId, const ByteBuf *plain, ByteBuf *cipher);
/* TresorDecryptData decrypts cipher with the key its header names into
 * plain (capacity *plainLen, the length on success); plain is written only
 * when the tag verifies. Returns the component's code. */
KESTREL_EXPORT uint64_t TresorDecryptData(uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                                          uint32_t *plainLen);
/* GetMkInfoFromCipherText copies the domain id, key id and key check value
 * of cipher's header into *info; the component's code, or 1. */
KESTREL_EXPORT uint64_t GetMkInfoFromCipherText(const ByteBuf *cipher, mkDbInfo *info);
/* DecryptAndCheckRandNum returns 0 when encRandNum was made under the key
 * *expected names and decrypts to randNum; 111 for a refused argument or a
 * mismatch, 71, or the component's code. The decrypted bytes are wiped. */
KESTREL_EXPORT uint64_t DecryptAndCheckRandNum(const mkDbInfo *expected, const ByteBuf *randNum,
                                               const ByteBuf *encRandNum);

/* ---- Data and file encryption ---- */

/* GetMutex ignores its argument and returns the library-wide mutex: static,
 * error-checking, not recursive. A thread that holds it must not call
 * EncryptData, DecryptData or the seed operations (GetPskInfo runs under
 * the caller's hold). */
KESTREL_EXPORT pthread_mutex_t *GetMutex(void *unused);
/* EncryptData encrypts plainLen bytes under a new master key of domain 10
 * in the keystore "data.ks"/"data_back.ks" of ksfDir and writes the cipher
 * text to outFile. Returns 0; 600 for a missing argument, a zero length, a
 * cipher text above 4096 bytes, or an outFile that names one of the
 * keystore files; 74 for a path that does not fit; 1 when a component step
 * (or a lock) fails; 11 when the file cannot be written or outFile is a
 * symbolic link (refused before any key is made when neither way below can
 * write it).
 * The file is replaced atomically: the cipher text goes to a temporary file
 * beside outFile (named after it), is synced and renamed over outFile, and
 * the directory is synced (a failed directory sync is logged at WARN and
 * still gives 0: the new cipher text is in place and its key kept). So
 * outFile gets a new inode (hard links to the old file keep the old cipher
 * text) with the old file's owner, group and mode where the process may
 * (else 0600), and a kill can leave a temporary file beside outFile but
 * never a damaged outFile. Where the replace cannot work on an existing
 * outFile (its directory is not writable by the caller, or it is a mount
 * point), the file is rewritten in place through a no-follow open of the
 * regular file; that path is not crash-safe.
 * The call holds the library-wide mutex and the keystore's lock file
 * ("data.ks.lock" in ksfDir, 0600, which only the keystore's user can
 * open) while the keystore is open, so other processes that use the same
 * directory wait, at most KESTREL_KEYMGMT_LOCK_WAIT_SEC ("Lock the keystore
 * directory failed, errno = 11.", 1). A missing ksfDir, or one that is no
 * directory, takes no lock and fails in the component ("Init Tresor failed:
 * TRESOR errorCode = %lu.", 1). A ksfDir other users can write is used, with
 * a WARN for each open. Every call adds a master key and nothing removes
 * one, so a keystore directory serves 65,536 EncryptData calls in its
 * lifetime; later ones fail with "Create Mk failed, Tresor errorCode =
 * 273" (1). */
KESTREL_EXPORT int32_t EncryptData(const char *ksfDir, const uint8_t *plain, uint32_t plainLen, const char *outFile);
/* DecryptData reads at most 4096 bytes of inFile (a regular file, reached
 * without symbolic links) and decrypts them with the keystore of ksfDir
 * into plain (capacity *plainLen, the length on success). Returns 0; 600
 * for a missing argument; 11 when the file cannot be opened or read or is
 * empty; 74 for a path that does not fit; 1 when a component step fails.
 * plain holds the result only when the status is 0. Locks like
 * EncryptData, except that on a read-only file system without a lock file
 * it goes on unlocked (no writer can exist there). */
KESTREL_EXPORT int32_t DecryptData(const char *ksfDir, const char *inFile, uint8_t *plain, uint32_t *plainLen);

/* ---- Multi-instance key management ----
 * A private instance of the component, with its own keystore pair and the
 * multi-instance callback table, independent of the process-wide instance.
 * The handle belongs to the caller from a successful InitTresorMul to
 * UnInitTresorMul; calls on one instance come from one thread at a time.
 * Each function checks, logs and returns like its single-instance twin. */

/* The instance id (the process lock's semaphore key): the creating
 * thread's kernel id plus this. */
#define KESTREL_KEYMGMT_INSTANCE_ID_BASE 538318438u

/* RegFunCallbackMul fills table (the component's 41 pointer slots, zeroed
 * by the caller) with the multi-instance callbacks; NULL is ignored. */
KESTREL_EXPORT void RegFunCallbackMul(void *table);
/* InitTresorMul creates a private instance and opens it on the keystore
 * pair of names (creating it when both files are absent), then sets both
 * files to 0600 without following links. On success *handle (which must
 * hold NULL) receives the instance; on failure the instance is released
 * and *handle stays NULL. Returns the component's code, or 151 for a NULL
 * record (or a NULL or occupied handle), before any instance exists. */
KESTREL_EXPORT uint64_t InitTresorMul(void **handle, const KsfNameRecord *names);
/* UnInitTresorMul closes the instance (writing nothing) and frees it: the
 * handle is invalid afterwards. */
KESTREL_EXPORT void UnInitTresorMul(void *handle);
/* DomainIsExistMul is DomainIsExist on the instance. */
KESTREL_EXPORT bool DomainIsExistMul(void *handle, uint32_t domainId);
/* AddDomainMul is AddDomain on the instance. */
KESTREL_EXPORT uint64_t AddDomainMul(void *handle, uint32_t domainId, uint8_t domainType, uint32_t keyLen,
                                     uint32_t keyLifetime);
/* AddDomainRelatedMul is AddDomainRelated on the instance: for domain type
 * 1 an id outside 2 to 1000 gives 1 before the component is called. */
KESTREL_EXPORT uint64_t AddDomainRelatedMul(void *handle, uint32_t domainId, uint8_t domainType, uint32_t keyLen,
                                            uint32_t keyLifetime);
/* CreateMkWrapperMul creates a master key (*keyId 0: the domain's next id)
 * and activates that new key; *keyId receives its id. */
KESTREL_EXPORT uint64_t CreateMkWrapperMul(void *handle, uint32_t domainId, uint32_t *keyId);
/* TresorEncryptDataMul is TresorEncryptData on the instance (0, 71, 161 or
 * 162; cipher belongs to the caller, release it with SecureFreeBytes). */
KESTREL_EXPORT int32_t TresorEncryptDataMul(void *handle, uint32_t domainId, uint32_t algId, const ByteBuf *plain,
                                            ByteBuf *cipher);
/* TresorDecryptDataMul is TresorDecryptData on the instance. */
KESTREL_EXPORT uint64_t TresorDecryptDataMul(void *handle, uint32_t domainId, const uint8_t *cipher, uint32_t cipherLen,
                                             uint8_t *plain, uint32_t *plainLen);

/* EncryptDataMul is EncryptData through a private instance, with the output
 * named relative to ksfDir ("<ksfDir>/<outFileName>"; 74 when that does not
 * fit 4096 bytes). The same checks, codes and file replacement as
 * EncryptData: 600 for a missing argument, a zero length, a cipher text
 * above 4096 bytes or an output naming a keystore file (all before any key
 * is created); 11 for an output that is a symbolic link or cannot be
 * written. It holds the library-wide mutex and the keystore's lock file
 * like EncryptData while the keystore is open (the instances of two
 * processes never share a process lock), and finalises the instance before
 * the file is written. */
KESTREL_EXPORT int32_t EncryptDataMul(const char *ksfDir, const uint8_t *plain, uint32_t plainLen,
                                      const char *outFileName);
/* DecryptDataMul is DecryptData through a private instance, with the input
 * named relative to ksfDir; the instance is finalised on every path once it
 * exists. */
KESTREL_EXPORT int32_t DecryptDataMul(const char *ksfDir, const char *inFileName, uint8_t *plain, uint32_t *plainLen);

KESTREL_EXTERN_C_END

#endif /* KESTREL_KEYMGMT_H */
