/* Bounded memory and string functions.
 *
 * Each function takes the size of its destination (destMax, in bytes)
 * directly after the destination and fails rather than truncating.
 *
 * Result rules (one per family, callers test exactly this):
 *   memcpy_s, memset_s, strncpy_s   0 on success, a nonzero ANNEXK_E* code
 *                                   on failure (test `!= 0`).
 *   sprintf_s, snprintf_s,          the number of characters written, not
 *   vsprintf_s                      counting the NUL (>= 0), or -1 on
 *                                   failure (test `< 0`).
 *   sscanf_s                        the number of items assigned, or -1
 *                                   when an argument or the format is
 *                                   refused or the input ends before the
 *                                   first conversion (compare with the
 *                                   expected count).
 *   strtok_s                        the next token, or NULL.
 *
 * Failure is: a null pointer, destMax of 0 or above ANNEXK_RSIZE_MAX,
 * source and destination overlapping, or a destination too small for the
 * whole result. On failure the destination is cleared, so that no partial
 * result (perhaps part of a secret) is left behind: memcpy_s, strncpy_s and
 * the printf family zero all destMax bytes (strings read as empty);
 * memset_s fills the first destMax bytes when count exceeds destMax, so a
 * wipe is never left half done. Nothing is touched when dest is null or
 * destMax is 0 or above ANNEXK_RSIZE_MAX, because then the size of dest is
 * not known.
 *
 * The printf family refuses a format that contains %n; sscanf_s refuses %s
 * and %[ without a field width, because those could write past any buffer.
 *
 * All functions are reentrant and keep no state; they may be called from
 * any thread. They are internal to the library and not exported.
 */
#ifndef KESTREL_PLATFORM_ANNEXK_H
#define KESTREL_PLATFORM_ANNEXK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest size any of the functions accepts; bigger values are taken as
 * a negative number converted to size_t by mistake. */
#define ANNEXK_RSIZE_MAX (SIZE_MAX >> 1)

#define ANNEXK_EOK 0
#define ANNEXK_EINVAL 22   /* a null pointer */
#define ANNEXK_ERANGE 34   /* destMax out of range or destination too small */
#define ANNEXK_EOVERLAP 54 /* source and destination overlap */

/* Lets -Wformat check the callers of the printf family and sscanf_s. */
#if defined(__GNUC__) || defined(__clang__)
#define KESTREL_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#define KESTREL_SCANF(fmt_idx, arg_idx) __attribute__((format(scanf, fmt_idx, arg_idx)))
#else
#define KESTREL_PRINTF(fmt_idx, arg_idx)
#define KESTREL_SCANF(fmt_idx, arg_idx)
#endif

/* memcpy_s copies count bytes of src to dest; 0, or an ANNEXK_E* code with
 * dest zeroed (count > destMax, null src, overlap). count 0 copies nothing
 * and succeeds. */
int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);

/* memset_s fills count bytes of dest with c; the fill is not optimised
 * away, so it serves for wiping. count > destMax fills destMax bytes and
 * returns ANNEXK_ERANGE. */
int memset_s(void *dest, size_t destMax, int c, size_t count);

/* strncpy_s copies at most count characters of src, and always a NUL, to
 * dest; 0, or an ANNEXK_E* code with dest zeroed when the copy and its NUL
 * do not fit into destMax bytes (or src is null, or they overlap). */
int strncpy_s(char *dest, size_t destMax, const char *src, size_t count);

/* sprintf_s formats into dest; the characters written, or -1 (dest zeroed)
 * when the result and its NUL do not fit into destMax bytes. */
int sprintf_s(char *dest, size_t destMax, const char *fmt, ...) KESTREL_PRINTF(3, 4);

/* snprintf_s is sprintf_s with a further limit of count characters (the
 * NUL not counted; the limit is also destMax - 1); a longer result fails
 * with -1, it is never cut. */
int snprintf_s(char *dest, size_t destMax, size_t count, const char *fmt, ...) KESTREL_PRINTF(4, 5);

/* vsprintf_s is sprintf_s taking a va_list. */
int vsprintf_s(char *dest, size_t destMax, const char *fmt, va_list ap) KESTREL_PRINTF(3, 0);

/* sscanf_s scans buf like sscanf; the items assigned, or -1 (see above). */
int sscanf_s(const char *buf, const char *fmt, ...) KESTREL_SCANF(2, 3);

/* strtok_s splits str at any character of delim; *context keeps the
 * position between calls (pass str NULL to continue). Returns the next
 * token or NULL when there is none or delim/context is null. */
char *strtok_s(char *str, const char *delim, char **context);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_PLATFORM_ANNEXK_H */
