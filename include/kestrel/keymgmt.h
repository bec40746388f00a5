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
 */
#ifndef KESTREL_KEYMGMT_H
#define KESTREL_KEYMGMT_H

#include <stdbool.h>
#include <stdint.h>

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
 * effective user owns them; a lock taken is undone by the kernel if its
 * holder dies. */

/* CallbackCreateProcLockMul stores in *lock a handle on the semaphore set of
 * the 32-bit key at userData, creating the set (value 1) if it is missing,
 * and returns true. An existing set is attached without touching its value;
 * one with wider permissions is tightened to 0600 first, one owned by
 * another user is refused. A handle already in *lock is freed first (its
 * set is left alone). False for a null argument or any failure, *lock then
 * NULL. */
KESTREL_EXPORT bool CallbackCreateProcLockMul(const void *userData, void **lock);
/* CallbackDestroyProcLockMul removes the handle's semaphore set from the
 * system and frees the handle; a handle holding a negative id is kept. */
KESTREL_EXPORT void CallbackDestroyProcLockMul(void *lock);
/* CallbackProcLockMul takes the lock, waiting while it is held (a signal
 * does not end the wait); returns 0, or -1 for a null handle or a failed
 * semaphore operation (the lock is then not held). */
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

KESTREL_EXTERN_C_END

#endif /* KESTREL_KEYMGMT_H */
