// The in-memory list: creation, setters, getters and release.
#include <cstring>
#include <type_traits>

#include "kestrel/log.h"
#include "platform/annexk/annexk.h"
#include "tlv/internal.h"

namespace kestrel::tlv {

// Keeps named byte values in a singly linked list whose head carries no entry. The setters end in
// SetData2Tlv, which builds a node outside the list and links it only once complete; the typed
// getters copy through GetTyped, while GetDataAndLenFromTlv hands out a new block. Until it is
// linked, a node belongs to a NodePtr, so an early return wipes and frees it. Nothing here locks,
// so threads sharing a list must take turns.
void WipeAndFree(void *p, size_t len) noexcept
{
    Wipe(p, len);
    std::free(p);
}

// Only the pointer comes back and the length is dropped, so the caller must already know it.
uint8_t *ReleaseBytes(SecretBuffer &secret) noexcept
{
    ByteBuf out{};
    secret.ReleaseTo(&out);
    return out.data;
}

// The stored lengths decide how much is wiped, so they must match the allocated blocks. The next
// pointer is not followed, so the rest of a list must be saved first.
void NodeDeleter::operator()(TlvNode *node) const noexcept
{
    WipeAndFree(node->name, node->nameLen);
    WipeAndFree(node->value, node->valueLen);
    std::free(node);
}

void ListDeleter::operator()(TlvNode *head) const noexcept
{
    // Iterative, so a long received list cannot exhaust the stack.
    while (head != nullptr) {
        // Read before the node is freed, since head->next is gone afterwards.
        TlvNode *next = head->next;
        NodeDeleter{}(head);
        head = next;
    }
}

NodePtr AllocNode() noexcept
{
    // The zeroing matters: a null next ends the list, and null name and value let a half-built
    // node be released.
    return NodePtr(static_cast<TlvNode *>(std::calloc(1, sizeof(TlvNode))));
}

void InsertAfterHead(TlvNode *head, NodePtr node) noexcept
{
    // The old first entry must be saved in the node before head->next is overwritten, or the rest
    // of the list is lost. New entries go in front: setting a and then b gives head, b, a.
    node->next = head->next;
    head->next = node.release();
}

int32_t CheckName(const char *name, size_t *len) noexcept
{
    if (name == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Data name is NULL.");
        return kTlvInvalidArgument;
    }
    // The one extra byte tells a name of exactly the maximum length from a longer one, without
    // scanning the rest of an overlong string.
    const size_t n = strnlen(name, kTlvMaxNameLength + 1);
    if (n == 0 || n > kTlvMaxNameLength) {
        LogMsg(KESTREL_LOG_ERROR, "The length of name is invalid.");
        return kTlvInvalidArgument;
    }
    *len = n;
    return kTlvOk;
}

const TlvNode *FindNode(const TlvNode *head, const char *name, size_t len) noexcept
{
    // The search starts after the head, which must not be null and is never matched itself.
    for (const TlvNode *node = head->next; node != nullptr; node = node->next) {
        // SetData2Tlv counts the terminator in nameLen, so "abc" is stored with nameLen 4 while
        // strnlen gives 3, the len to compare with. memcmp runs only on equal lengths and so stays
        // inside both names.
        if (node->name != nullptr && strnlen(node->name, node->nameLen) == len &&
            std::memcmp(node->name, name, len) == 0) {
            return node;
        }
    }
    return nullptr;
}

namespace {

// Shared by the typed getters: a bounded copy into *out whose capacity is
// sizeof(T); a shorter stored value fills only its first bytes.
template <typename T> [[nodiscard]] int32_t GetTyped(T *out, const char *name, const TlvNode *list) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (out == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Data value is NULL.");
        return kTlvInvalidArgument;
    }
    size_t nameLen = 0;
    KESTREL_GUARD(CheckName(name, &nameLen));
    // A list with no entries is an invalid argument; kTlvNotFound means there are entries but none
    // has this name.
    if (list == nullptr || list->next == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "List is NULL.");
        return kTlvInvalidArgument;
    }
    const TlvNode *node = FindNode(list, name, nameLen);
    if (node == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The data (%s) is not exist in this list", name);
        return kTlvNotFound;
    }
    // memcpy_s clears the destination on failure, but the caller's variable
    // must stay as it was, so what would fail is caught first.
    if (node->valueLen > sizeof(T) || node->value == nullptr ||
        memcpy_s(out, sizeof(T), node->value, node->valueLen) != 0) {
        // A value wider than the output ends here: 8 bytes stored by SetLong2Tlv do not fit the 4
        // of GetIntFromTlv.
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the %s value.", name);
        return kTlvCopyFailed;
    }
    // Success does not prove that all of *out was written: a 2-byte short read through
    // GetIntFromTlv changes two of its four bytes, so callers should initialise the variable.
    return kTlvOk;
}

template <typename T> [[nodiscard]] int32_t SetTyped(T value, const char *name, TlvNode *list) noexcept
{
    // The value is stored as its raw bytes in host order, with no record of its type. The reader
    // must pick the matching getter: a float read through GetIntFromTlv succeeds and yields its
    // bit pattern.
    static_assert(std::is_trivially_copyable_v<T>);
    return SetData2Tlv(reinterpret_cast<const uint8_t *>(&value), sizeof(T), name, list);
}

}  // namespace
}  // namespace kestrel::tlv

using namespace kestrel::tlv;

extern "C" {

TlvNode *InitTlvBaseList(void)
{
    NodePtr head = AllocNode();
    if (!head) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc list head failed.");
        return nullptr;
    }
    // The caller now owns the head and gives it back through FreeList.
    return head.release();
}

int32_t SetData2Tlv(const uint8_t *value, uint32_t valueLen, const char *name, TlvNode *tlvBaseList)
{
    if (value == nullptr || valueLen == 0 || valueLen > kTlvMaxValueLength) {
        LogMsg(KESTREL_LOG_ERROR, "Value is null or valueLen is invalid.");
        return kTlvInvalidArgument;
    }
    size_t nameLen = 0;
    KESTREL_GUARD(CheckName(name, &nameLen));
    if (tlvBaseList == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "List is NULL.");
        return kTlvInvalidArgument;
    }
    // An existing entry is not replaced; the second set of a name fails and the first value stays.
    if (FindNode(tlvBaseList, name, nameLen) != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Data repeated.");
        return kTlvNameRepeated;
    }

    NodePtr node = AllocNode();
    if (!node) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc tlvNode failed.");
        return kTlvAllocFailed;
    }
    kestrel::SecretBuffer copy;
    if (copy.Assign({value, valueLen}) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc value failed.");
        return kTlvAllocFailed;
    }
    node->valueLen = valueLen;
    // The block moves from copy to the node, leaving a single owner to free it.
    node->value = ReleaseBytes(copy);
    // One more than the name length, for the terminator.
    const auto nameSize = static_cast<uint32_t>(nameLen + 1);
    node->name = static_cast<char *>(std::malloc(nameSize));
    if (node->name == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc name failed.");
        return kTlvAllocFailed;
    }
    // Set only once the block exists, so NodeDeleter does not see a length without a name.
    node->nameLen = nameSize;
    // CheckName found the terminator at name[nameLen], so reading nameSize bytes stays inside the
    // caller's string.
    if (memcpy_s(node->name, nameSize, name, nameSize) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the %s name.", name);
        return kTlvCopyFailed;
    }
    // Linking comes last, so every failure above leaves the list unchanged.
    InsertAfterHead(tlvBaseList, std::move(node));
    return kTlvOk;
}

int32_t SetInt2Tlv(int32_t value, const char *name, TlvNode *tlvBaseList)
{
    return SetTyped(value, name, tlvBaseList);
}

int32_t SetChar2Tlv(char value, const char *name, TlvNode *tlvBaseList)
{
    return SetTyped(value, name, tlvBaseList);
}

int32_t SetShort2Tlv(int16_t value, const char *name, TlvNode *tlvBaseList)
{
    return SetTyped(value, name, tlvBaseList);
}

int32_t SetLong2Tlv(int64_t value, const char *name, TlvNode *tlvBaseList)
{
    return SetTyped(value, name, tlvBaseList);
}

int32_t SetFloat2Tlv(float value, const char *name, TlvNode *tlvBaseList)
{
    return SetTyped(value, name, tlvBaseList);
}

int32_t SetDouble2Tlv(double value, const char *name, TlvNode *tlvBaseList)
{
    return SetTyped(value, name, tlvBaseList);
}

int32_t GetDataAndLenFromTlv(uint8_t **value, uint32_t *valueLen, const char *name, const TlvNode *tlvBaseList)
{
    if (value == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The value should not be NULL.");
        return kTlvInvalidArgument;
    }
    // A non-null pointer may still own a block that would be lost if overwritten, so callers must
    // reset it between calls.
    if (*value != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The *value should be NULL.");
        return kTlvInvalidArgument;
    }
    if (tlvBaseList == nullptr || tlvBaseList->next == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "List is NULL.");
        return kTlvInvalidArgument;
    }
    size_t nameLen = 0;
    KESTREL_GUARD(CheckName(name, &nameLen));
    if (valueLen == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Value is NULL.");
        return kTlvInvalidArgument;
    }
    const TlvNode *node = FindNode(tlvBaseList, name, nameLen);
    if (node == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The data (%s) is not exist in this list", name);
        return kTlvNotFound;
    }
    if (node->value == nullptr || node->valueLen == 0) {
        LogMsg(KESTREL_LOG_ERROR, "Data value is NULL.");
        return kTlvNotFound;
    }
    *valueLen = node->valueLen;
    // The caller gets its own copy, which stays valid after FreeList and must be released with
    // free().
    kestrel::SecretBuffer copy;
    if (copy.Assign({node->value, node->valueLen}) != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc value head failed.");
        return kTlvAllocFailed;
    }
    *value = ReleaseBytes(copy);
    return kTlvOk;
}

int32_t GetIntFromTlv(int32_t *out, const char *name, const TlvNode *tlvBaseList)
{
    return GetTyped(out, name, tlvBaseList);
}

int32_t GetUint32FromTlv(uint32_t *out, const char *name, const TlvNode *tlvBaseList)
{
    // The four bytes of SetInt2Tlv also fit here, read as unsigned: a stored -1 comes back as
    // 4294967295.
    return GetTyped(out, name, tlvBaseList);
}

int32_t GetCharFromTlv(char *out, const char *name, const TlvNode *tlvBaseList)
{
    // Only a one-byte value fits; anything longer gives kTlvCopyFailed.
    return GetTyped(out, name, tlvBaseList);
}

int32_t GetShortFromTlv(int16_t *out, const char *name, const TlvNode *tlvBaseList)
{
    return GetTyped(out, name, tlvBaseList);
}

int32_t GetLongFromTlv(int64_t *out, const char *name, const TlvNode *tlvBaseList)
{
    return GetTyped(out, name, tlvBaseList);
}

int32_t GetFloatFromTlv(float *out, const char *name, const TlvNode *tlvBaseList)
{
    return GetTyped(out, name, tlvBaseList);
}

int32_t GetDoubleFromTlv(double *out, const char *name, const TlvNode *tlvBaseList)
{
    return GetTyped(out, name, tlvBaseList);
}

void FreeList(TlvNode **tlvBaseList)
{
    if (tlvBaseList == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The tlvBaseList is NULL.");
        return;
    }
    if (*tlvBaseList == nullptr) {
        LogMsg(KESTREL_LOG_INFO, "List is NULL.");
        return;
    }
    // The nodes are freed when owned goes out of scope, after the caller's pointer has been
    // cleared. A second call through that pointer then finds null and just logs.
    ListPtr owned(*tlvBaseList);
    *tlvBaseList = nullptr;
}

}  // extern "C"
