// Shared by the list operations and the wire codec of the TLV subsystem.
#ifndef KESTREL_SRC_TLV_INTERNAL_H
#define KESTREL_SRC_TLV_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kestrel/tlv.h"

namespace kestrel::tlv {

// Releases a block of the system allocator: values and buffers handed to
// callers are freed with free(), so everything here comes from malloc.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// Wipes len bytes before freeing them: values may hold key material.
void WipeAndFree(void *p, size_t len) noexcept;

// Owns one node with its name and value (a node not yet, or no longer, in
// a list).
struct NodeDeleter {
    void operator()(TlvNode *node) const noexcept;
};
using NodePtr = std::unique_ptr<TlvNode, NodeDeleter>;

// Owns a whole list, head included.
struct ListDeleter {
    void operator()(TlvNode *head) const noexcept;
};
using ListPtr = std::unique_ptr<TlvNode, ListDeleter>;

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
