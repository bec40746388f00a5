/* Utilities: path and file safety, memory and byte buffers, configuration
 * files, address and string helpers.
 *
 * Conventions of this family:
 * - Predicates return true or false; the other functions return an int32
 *   code, 0 on success (the KESTREL_UTIL_* and KESTREL_CONFIG_* values).
 * - Problems are logged through LogMsg at ERROR unless stated otherwise.
 * - Output pointers that receive an allocation must hold NULL on entry; the
 *   caller owns what it receives only when the function reports success and
 *   releases it with the matching function (FreePtr, FreeBytes,
 *   SecureFreeBytes).
 * - Files are opened without following a final symbolic link, and paths are
 *   checked for symbolic links among their ancestors; files created here are
 *   0600, directories 0750.
 * - No function keeps state; all may be called from any thread. Two callers
 *   working on the same file must exclude each other themselves.
 */
#ifndef KESTREL_UTIL_H
#define KESTREL_UTIL_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "kestrel/bytebuf.h"
#include "kestrel/export.h"
#include "kestrel/status.h"

KESTREL_EXTERN_C_BEGIN

/* Result codes: 0 and the shared codes of kestrel/status.h (11 open, 13
 * write, 71 allocation, 72 copy, 73 string copy, 74 format, 75 scan, 111
 * argument), and the utilities' own below. The KESTREL_UTIL_ names of the
 * shared codes are kept for existing hosts. */
#define KESTREL_UTIL_ERR_SIZE 14       /* the size of a file could not be determined */
#define KESTREL_UTIL_ERR_STAT 15       /* a file could not be examined */
#define KESTREL_UTIL_ERR_MKDIR 19      /* a directory could not be created */
#define KESTREL_UTIL_ERR_CHMOD 20      /* permissions could not be changed */
#define KESTREL_UTIL_ERR_REMOVE 22     /* a file could not be removed */
#define KESTREL_UTIL_ERR_KSF_ERASE 951 /* a keystore file could not be erased */

#define KESTREL_UTIL_OK KESTREL_OK
#define KESTREL_UTIL_ERR_OPEN KESTREL_ERR_OPEN
#define KESTREL_UTIL_ERR_WRITE KESTREL_ERR_WRITE
#define KESTREL_UTIL_ERR_ALLOC KESTREL_ERR_ALLOC
#define KESTREL_UTIL_ERR_MEMCPY KESTREL_ERR_MEMCPY
#define KESTREL_UTIL_ERR_STRCPY KESTREL_ERR_STRCPY
#define KESTREL_UTIL_ERR_FORMAT KESTREL_ERR_FORMAT
#define KESTREL_UTIL_ERR_SCAN KESTREL_ERR_SCAN
#define KESTREL_UTIL_ERR_INVALID KESTREL_ERR_INVALID

/* Results of ConfigGetString beyond 0 and 73. */
#define KESTREL_CONFIG_NOT_FOUND 1          /* no key, empty value, or no rewind */
#define KESTREL_CONFIG_LINE_INCOMPLETE 1000 /* a line without newline was reached */
#define KESTREL_CONFIG_NEXT_SECTION 1001    /* another section began first */

/* Path types of IsPathValid. */
#define KESTREL_PATH_TYPE_FILE 1
#define KESTREL_PATH_TYPE_DIR 2
/* Link modes of IsPathSymlink and IsPathValid. */
#define KESTREL_LINK_MODE_MUST_EXIST 1
#define KESTREL_LINK_MODE_MAY_BE_MISSING 2

/* Limits. */
#define KESTREL_PATH_MAX_LEN 4096  /* characters of a path */
#define KESTREL_PATH_BUF_SIZE 4097 /* a path and its NUL */
#define KESTREL_CONFIG_LINE_SIZE 4097
#define KESTREL_CONFIG_INT_BUF 256 /* ConfigGetInteger: values of at most 255 characters */
#define KESTREL_SPLIT_MAX_COUNT 15 /* most pieces SplitStr stores */
#define KESTREL_FILE_MODE 0600
#define KESTREL_DIR_MODE 0750

/* ---- Path checks ---- */

/* IsPathSymlink returns true if path must be refused: it, or one of up to 127
 * of its parent directories, is a symbolic link or cannot be examined
 * (a missing name is passed over when linkMode is 2). */
KESTREL_EXPORT bool IsPathSymlink(const char *path, int linkMode);
/* IsPathValid returns true if path may be used as pathType (1 file, 2
 * directory): length 1 to 4096, no symbolic link, the right type, or missing
 * in an existing directory. */
KESTREL_EXPORT bool IsPathValid(const char *path, int pathType, int linkMode);
/* CheckFileSize returns 0 if the file's size is 1 to maxSize; 15 when it
 * cannot be examined (a null, empty or too long path included), 111 for a
 * size out of range. */
KESTREL_EXPORT int32_t CheckFileSize(const char *path, int64_t maxSize);

/* ---- Opening, creating and closing ---- */

/* FopenWrapper returns a stream on path in mode ("r", "rb", "w", "wb", "a",
 * "r+", "rb+", "w+", "wb+", "a+"), created 0600 if the mode creates, or NULL.
 * The caller closes it with CloseFile. */
KESTREL_EXPORT FILE *FopenWrapper(const char *path, const char *mode);
/* GetRealPathAndFopen opens path like FopenWrapper and stores the stream in
 * *fp, which must hold NULL; returns true on success. path is used as given. */
KESTREL_EXPORT bool GetRealPathAndFopen(const char *path, const char *mode, FILE **fp);
/* CreateFile creates or truncates path (0600) in an existing directory
 * without symbolic links and returns a "wb" stream, or NULL; stores the
 * descriptor in *fd when fd is not NULL. The caller closes the stream. */
KESTREL_EXPORT FILE *CreateFile(const char *path, int *fd);
/* CloseFile closes *fp if it holds a stream and sets it to NULL. */
KESTREL_EXPORT void CloseFile(FILE **fp);
/* ChmodFile sets the permission bits of path (not followed if a link);
 * returns 0, 11 if it cannot be opened, 20 if the change fails, 111 for a
 * null path. */
KESTREL_EXPORT int32_t ChmodFile(const char *path, mode_t mode);
/* CreateParentDir makes sure the directory part of path exists (one level
 * is created) with permissions 0750; returns 0, 111 (null, empty or too
 * long), 19 (not created, or a non-directory holds the name) or 20 (the
 * permissions could not be set, e.g. the directory is a link). */
KESTREL_EXPORT int32_t CreateParentDir(const char *path);

/* ---- Copying ---- */

/* CopyFile copies srcPath (size 1 to maxSize) to dstPath and gives the copy
 * the permissions dstMode; returns 0, 15, 111 (also when both name the same
 * file), 20, 11 (also, before anything changes, when dstPath names something
 * other than a regular file or a link) or 13. A failed copy leaves what was
 * written. */
KESTREL_EXPORT int32_t CopyFile(const char *srcPath, const char *dstPath, int dstMode, int64_t maxSize);

/* ---- Memory ---- */

/* MemAllocate stores in *ptr (which must hold NULL) a new block of size
 * bytes filled with fill; returns true on success. Release with FreePtr. */
KESTREL_EXPORT bool MemAllocate(void **ptr, uint32_t size, char fill);
/* FreePtr frees the block *ptr holds, if any, and sets it to NULL. */
KESTREL_EXPORT void FreePtr(void **ptr);
/* WipeFreePtr overwrites the first len bytes of the block *ptr holds with
 * zeros, frees it and sets *ptr to NULL. */
KESTREL_EXPORT void WipeFreePtr(void **ptr, uint32_t len);
/* MallocBytes fills an empty buf with len zero bytes; returns true on
 * success. Release with FreeBytes or SecureFreeBytes. */
KESTREL_EXPORT bool MallocBytes(ByteBuf *buf, uint32_t len);
/* FreeBytes frees buf's data and leaves data NULL and len 0 (NULL allowed). */
KESTREL_EXPORT void FreeBytes(ByteBuf *buf);
/* SecureFreeBytes overwrites buf's data with zeros before freeing it, then
 * leaves data NULL and len 0 (NULL allowed). */
KESTREL_EXPORT void SecureFreeBytes(ByteBuf *buf);

/* ---- Configuration files ---- */

/* ConfigGetString copies the value of key in [section] of the readable
 * stream fp into out (outSize bytes); returns 0, 1 (not found, empty or no
 * rewind), 73 (does not fit), 1000 or 1001 (see KESTREL_CONFIG_*), 111 for
 * a null argument or outSize <= 0. */
KESTREL_EXPORT int32_t ConfigGetString(const char *section, const char *key, FILE *fp, char *out, int outSize);
/* ConfigGetInteger stores the value of key (at most 255 characters) as an
 * integer (base from its prefix, cut to 32 bits) in *value; returns
 * ConfigGetString's result and leaves *value unchanged unless it is 0. */
KESTREL_EXPORT int32_t ConfigGetInteger(const char *section, const char *key, FILE *fp, int32_t *value);

/* ---- Addresses, frequency, paths ---- */

/* CheckAvailableIpAddr returns true if ip starts with a.b.c.d, a in 1 to 223,
 * b, c, d in 0 to 255 (a longer number is out of range, never wrapped). */
KESTREL_EXPORT bool CheckAvailableIpAddr(const char *ip);
/* CheckCfsAvailableIpAddr returns true if ip is "127.0.0.1" or starts with
 * 172.b.c.d, b, c, d in 0 to 255. */
KESTREL_EXPORT bool CheckCfsAvailableIpAddr(const char *ip);
/* CheckReceiveFrequency returns true if 0 < receiveFrequency <= maxFrequency. */
KESTREL_EXPORT bool CheckReceiveFrequency(int32_t receiveFrequency, int32_t maxFrequency);
/* IsTwoFilePathSame returns true if both paths resolve to the same canonical
 * path; a path that cannot be resolved is compared as given. */
KESTREL_EXPORT bool IsTwoFilePathSame(const char *path1, const char *path2);

/* ---- Text conversions ---- */

/* Byte2Hex stores in *hex (which must hold NULL) a new NUL-terminated text
 * of 2 * len lowercase hex digits (len below 2^31); returns 0, 111 or 71.
 * Release with FreePtr. */
KESTREL_EXPORT int32_t Byte2Hex(const uint8_t *bytes, uint32_t len, char **hex);
/* Hex2Byte fills an empty out with the bytes of an even-length text of hex
 * digits (either case); returns 0, 111, 71 or 75 for a non-digit (out left
 * empty). Release with FreeBytes. */
KESTREL_EXPORT int32_t Hex2Byte(const char *hex, ByteBuf *out);
/* SplitStr cuts str in place at sep and stores up to maxCount (1 to 15) new
 * copies of the pieces in outArr; *realCount receives their number, 0 on any
 * failure (nothing is then left allocated, freed slots are NULL). The
 * caller frees each piece with free(). */
KESTREL_EXPORT void SplitStr(char *str, const char *sep, char **outArr, uint32_t maxCount, uint32_t *realCount);
/* IsStringAValidNum returns true if the len bytes of str (1 to maxLen) are a
 * decimal number without leading zero. */
KESTREL_EXPORT bool IsStringAValidNum(const char *str, uint64_t len, uint32_t maxLen);

/* ---- Secure erase ----
 * Implemented beside GetRandomNum (seed client), which the random passes
 * draw from. The file is opened once, without following a link anywhere on
 * its path and without blocking; only a regular file is accepted. */

/* SecureEraseFile overwrites the first eraseLen bytes of the regular file
 * at path (0, or a length not below its size: the whole file; the file
 * never grows) seven times, with zeros, ones and five blocks of random
 * bytes, each pass synced to the disk, and then removes the name. Returns
 * 0; 111 for a null path, 11 when the file cannot be opened (a symbolic
 * link, a missing or non-regular file), 14 when its size cannot be read,
 * 71, 93 when no random bytes can be had, 13 when a write or sync fails
 * (the file is then left as far as it was overwritten), 22 when the name
 * cannot be removed or no longer names the file that was overwritten.
 * Other names of the file (hard links) keep the overwritten content. The
 * whole-file erase measures the file again after the passes: bytes another
 * writer appended meanwhile get the seven passes too, and a file still
 * growing after that keeps its name (13). */
KESTREL_EXPORT int32_t SecureEraseFile(const char *path, uint64_t eraseLen);
/* SecureEraseKsfFile erases (SecureEraseFile, whole files) the main and
 * then the backup keystore file, each when the name exists. Returns 0 when both
 * are gone, 111 for a null path, 951 when either could not be erased or
 * its name cannot be examined for another reason than that it does not
 * exist (the other is erased all the same). */
KESTREL_EXPORT int32_t SecureEraseKsfFile(const char *mainKsf, const char *backupKsf);

KESTREL_EXTERN_C_END

#endif /* KESTREL_UTIL_H */
