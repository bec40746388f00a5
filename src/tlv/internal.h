// Shared by the list operations and the wire codec of the TLV subsystem.
#ifndef KESTREL_SRC_TLV_INTERNAL_H
#define KESTREL_SRC_TLV_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/secret.h"
#include "base/status.h"
#include "kestrel/tlv.h"
#include "tlv/list.h"

namespace kestrel::tlv {

// Wipes len bytes before freeing them: values may hold key material.
// Everything handed to callers is freed with free(), so every block here
// comes from the system allocator (SecretBuffer's included).
void WipeAndFree(void *p, size_t len) noexcept;

// ReleaseBytes hands the block of secret to a raw owner (a node or the
// caller); secret is empty afterwards.
[[nodiscard]] uint8_t *ReleaseBytes(SecretBuffer &secret) noexcept;

// Owns one node with its name and value (a node not yet, or no longer, in
// a list).
struct NodeDeleter {
    void operator()(TlvNode *node) const noexcept;
};
using NodePtr = std::unique_ptr<TlvNode, NodeDeleter>;

// Returns a zeroed node from calloc, or an empty pointer.
[[nodiscard]] NodePtr AllocNode() noexcept;

// Puts node directly after head; the list takes ownership.
void InsertAfterHead(TlvNode *head, NodePtr node) noexcept;

// Logs and returns 111 for a null name or one of length 0 or above 128;
// returns 0 and the length otherwise. Reads at most 129 bytes of name.
[[nodiscard]] int32_t CheckName(const char *name, size_t *len) noexcept;

// Returns the first entry whose name equals name[0..len), or null. A stored
// name is read as a string but never past its nameLen bytes.
[[nodiscard]] const TlvNode *FindNode(const TlvNode *head, const char *name, size_t len) noexcept;

}  // namespace kestrel::tlv

#endif  // KESTREL_SRC_TLV_INTERNAL_H
