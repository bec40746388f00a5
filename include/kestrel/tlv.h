/* Named TLV lists: the body of every message to the agent and the dies.
 *
 * Conventions of this family:
 * - A list is a head node whose fields are all zero; its next points at the
 *   first entry. New entries go directly after the head (newest first).
 * - The list owns every name and value: setters copy in, getters copy out,
 *   FreeList releases. Buffers and values handed out (TlvSerialization,
 *   GetDataAndLenFromTlv) belong to the caller, who releases them with free().
 * - Output pointers that receive an allocation must hold NULL on entry.
 * - Results are status codes, 0 on success; every failure is logged.
 * - Wire format: tag (u32), length of the rest (u32), then per entry
 *   nameLen (u32), name with its NUL, valueLen (u32), value; integers in
 *   native (little-endian) byte order, no padding.
 * - Names are 1 to 128 characters, values 1 byte to 12 MiB, messages at most
 *   12 MiB.
 * - TlvDeserialization refuses (55) an entry whose name does not end in NUL
 *   within its nameLen, so every stored name is a terminated string.
 * - A list belongs to one thread at a time; concurrent reads of an unchanging
 *   list are safe, any change needs the caller's own exclusion. */
#ifndef KESTREL_TLV_H
#define KESTREL_TLV_H

#include <stdint.h>

#include "kestrel/export.h"
#include "kestrel/status.h"

KESTREL_EXTERN_C_BEGIN

/* Results: 0 and the shared codes of kestrel/status.h (71 allocation, 72
 * copy, 111 argument), and the list's own below. */
#define KESTREL_TLV_ERR_HEAD 51          /* the head of a parsed list could not be allocated */
#define KESTREL_TLV_ERR_MALFORMED 55     /* a malformed entry in a message */
#define KESTREL_TLV_ERR_NOT_FOUND 57     /* no entry of that name */
#define KESTREL_TLV_ERR_BUFFER_LENGTH 58 /* a message or list size out of range */
#define KESTREL_TLV_ERR_NAME_REPEATED 59 /* an entry of that name exists */

/* Limits of a list and its wire form. */
#define KESTREL_TLV_MAX_NAME_LEN 128 /* characters, NUL excluded */
#define KESTREL_TLV_MAX_VALUE_LEN (12U * 1024 * 1024)
#define KESTREL_TLV_MAX_MESSAGE_LEN (12U * 1024 * 1024)
#define KESTREL_TLV_MAX_TAG 58
#define KESTREL_TLV_HEADER_SIZE 8 /* tag and length */

/* TlvNode is one named value; a list's head has all fields zero. */
typedef struct TlvNode {
    uint32_t nameLen;     /* strlen(name) + 1 */
    char *name;           /* owned, NUL-terminated */
    uint32_t valueLen;    /* at least 1 */
    uint8_t *value;       /* owned */
    struct TlvNode *next; /* NULL at the end */
} TlvNode;

/* InitTlvBaseList returns a new empty list (a zeroed head) that the caller
 * releases with FreeList, or NULL if it cannot be allocated. */
KESTREL_EXPORT TlvNode *InitTlvBaseList(void);

/* SetData2Tlv copies valueLen bytes of value under a copy of name into a new
 * entry after the head. Returns 0, 111 (bad argument), 59 (name present),
 * 71 (allocation) or 72 (copy); on failure the list is unchanged. */
KESTREL_EXPORT int32_t SetData2Tlv(const uint8_t *value, uint32_t valueLen, const char *name, TlvNode *tlvBaseList);

/* SetInt2Tlv and the other typed setters store the native representation of
 * value (4, 1, 2, 8, 4 and 8 bytes) through SetData2Tlv, with its results. */
KESTREL_EXPORT int32_t SetInt2Tlv(int32_t value, const char *name, TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t SetChar2Tlv(char value, const char *name, TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t SetShort2Tlv(int16_t value, const char *name, TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t SetLong2Tlv(int64_t value, const char *name, TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t SetFloat2Tlv(float value, const char *name, TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t SetDouble2Tlv(double value, const char *name, TlvNode *tlvBaseList);

/* GetDataAndLenFromTlv stores a new copy of the value named name in *value
 * (which must be NULL; the caller frees it) and its length in *valueLen.
 * Returns 0, 111 (bad argument or empty list), 57 (not found), 71 or 72. */
KESTREL_EXPORT int32_t GetDataAndLenFromTlv(uint8_t **value, uint32_t *valueLen, const char *name,
                                            const TlvNode *tlvBaseList);

/* GetIntFromTlv and the other typed getters copy the value named name into
 * *out. Returns 0, 111 (bad argument or empty list), 57 (not found) or 72
 * (stored value longer than the type); a shorter value fills only its first
 * valueLen bytes of *out and leaves the rest as it was. */
KESTREL_EXPORT int32_t GetIntFromTlv(int32_t *out, const char *name, const TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t GetUint32FromTlv(uint32_t *out, const char *name, const TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t GetCharFromTlv(char *out, const char *name, const TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t GetShortFromTlv(int16_t *out, const char *name, const TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t GetLongFromTlv(int64_t *out, const char *name, const TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t GetFloatFromTlv(float *out, const char *name, const TlvNode *tlvBaseList);
KESTREL_EXPORT int32_t GetDoubleFromTlv(double *out, const char *name, const TlvNode *tlvBaseList);

/* GetSerializationSize stores in *bufLen the size of the serialised list
 * (8 for an empty one) and returns 0; 111 for a NULL argument, 58 (bufLen
 * untouched) if the size does not fit in 32 bits. */
KESTREL_EXPORT int32_t GetSerializationSize(const TlvNode *tlvBaseList, uint32_t *bufLen);

/* TlvSerialization builds one message with the given tag (0 to 58) from a
 * non-empty list, stores it in *outBuffer (which must be NULL; the caller
 * frees it) and its size in *outSize. Returns 0, 111 (bad argument, empty
 * list, or a message larger than 12 MiB), 71 or 72. */
KESTREL_EXPORT int32_t TlvSerialization(uint8_t **outBuffer, uint32_t tag, uint32_t *outSize,
                                        const TlvNode *tlvBaseList);

/* GetTagFromBuf returns the message tag (the first four bytes of buffer), or
 * 111 when buffer is NULL or bufLen is below 4. */
KESTREL_EXPORT uint32_t GetTagFromBuf(const uint8_t *buffer, uint32_t bufLen);

/* TlvDeserialization parses one message into a new list stored in
 * *tlvBaseList (which must be NULL; release it with FreeList). The entries
 * are in the reverse of their wire order. Returns 0, 111 (bad argument),
 * 58 (buffer length wrong; *tlvBaseList untouched), 51 (head allocation) or
 * 55 (malformed entry; *tlvBaseList is NULL). */
KESTREL_EXPORT int32_t TlvDeserialization(const uint8_t *inBuffer, uint32_t inBufLen, TlvNode **tlvBaseList);

/* FreeList releases every node of *tlvBaseList, head included, with its name
 * and value, and sets *tlvBaseList to NULL. Every name and value is
 * overwritten with zeros before it is freed, so a caller need not wipe the
 * values of a list that carried secrets. */
KESTREL_EXPORT void FreeList(TlvNode **tlvBaseList);

KESTREL_EXTERN_C_END

#ifdef __cplusplus
namespace kestrel::tlv {
// The C names above, for the C++ code of the library.
constexpr int32_t kTlvOk = KESTREL_OK;
constexpr int32_t kTlvInvalidArgument = KESTREL_ERR_INVALID;
constexpr int32_t kTlvNameRepeated = KESTREL_TLV_ERR_NAME_REPEATED;
constexpr int32_t kTlvNotFound = KESTREL_TLV_ERR_NOT_FOUND;
constexpr int32_t kTlvBufferLengthInvalid = KESTREL_TLV_ERR_BUFFER_LENGTH;
constexpr int32_t kTlvMalformed = KESTREL_TLV_ERR_MALFORMED;
constexpr int32_t kTlvHeadNotCreated = KESTREL_TLV_ERR_HEAD;
constexpr int32_t kTlvAllocFailed = KESTREL_ERR_ALLOC;
constexpr int32_t kTlvCopyFailed = KESTREL_ERR_MEMCPY;

constexpr uint32_t kTlvMaxNameLength = KESTREL_TLV_MAX_NAME_LEN;
constexpr uint32_t kTlvMaxValueLength = KESTREL_TLV_MAX_VALUE_LEN;
constexpr uint32_t kTlvMaxMessageLength = KESTREL_TLV_MAX_MESSAGE_LEN;
constexpr uint32_t kTlvMaxTag = KESTREL_TLV_MAX_TAG;
constexpr uint32_t kTlvHeaderSize = KESTREL_TLV_HEADER_SIZE;
}  // namespace kestrel::tlv
#endif

#endif /* KESTREL_TLV_H */
