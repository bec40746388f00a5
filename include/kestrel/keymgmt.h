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

KESTREL_EXTERN_C_END

#endif /* KESTREL_KEYMGMT_H */
