// The TLV list for the library's C++ code: the owner of a list (which
// releases it with every name and value wiped, and logs nothing), its slot
// for the C functions that fill a TlvNode **, and the builder of one
// request message. Other folders may include this header.
#ifndef KESTREL_SRC_TLV_LIST_H
#define KESTREL_SRC_TLV_LIST_H

#include <cstdint>
#include <memory>

#include "base/secret.h"
#include "base/status.h"
#include "kestrel/tlv.h"

namespace kestrel::tlv {

// Owns a whole list, head included; names and values are wiped before they
// are freed, since lists carry keys, tokens and TLS records.
struct ListDeleter {
    void operator()(TlvNode *head) const noexcept;
};
using ListPtr = std::unique_ptr<TlvNode, ListDeleter>;

// ListSlot stands in for the TlvNode ** output of TlvDeserialization: the
// owner is emptied when the slot is made and takes what was stored when the
// slot goes, at the end of the call's full expression. Not shared.
class ListSlot {
public:
    explicit ListSlot(ListPtr &owner) noexcept : owner_(owner) { owner_.reset(); }
    ~ListSlot() { owner_.reset(head_); }
    ListSlot(const ListSlot &) = delete;
    ListSlot &operator=(const ListSlot &) = delete;
    // Implicit: it stands in for the TlvNode ** argument of the call.
    operator TlvNode **() noexcept { return &head_; }

private:
    ListPtr &owner_;
    TlvNode *head_ = nullptr;
};
[[nodiscard]] inline ListSlot Slot(ListPtr &owner) noexcept
{
    return ListSlot(owner);
}

// CopyValue stores a copy of the value named name in out, with
// GetDataAndLenFromTlv's results and messages.
[[nodiscard]] inline Status CopyValue(const TlvNode *list, const char *name, SecretBuffer *out) noexcept
{
    SecretBuffer::OutSlot slot(*out);
    return GetDataAndLenFromTlv(slot.data(), slot.len(), name, list);
}

// RequestBuilder makes one message: entries are added (in the reverse of
// their wire order: the codec writes the newest first), then serialised.
// Each step names the fixed message it logs when it fails; the first
// failure is logged and kept, and every later step does nothing, so a
// request reads as its steps and one check at the end. Not shared.
class RequestBuilder {
public:
    // initFailed is logged (and 51 kept) when the list cannot be allocated.
    explicit RequestBuilder(const char *initFailed) noexcept;
    RequestBuilder(const RequestBuilder &) = delete;
    RequestBuilder &operator=(const RequestBuilder &) = delete;

    // Add copies len bytes of value under name; SetData2Tlv's code is kept
    // when it fails.
    RequestBuilder &Add(const char *name, const void *value, uint32_t len, const char *failed) noexcept;

    // AddValue stores the native representation of value.
    template <class T> RequestBuilder &AddValue(const char *name, const T &value, const char *failed) noexcept
    {
        return Add(name, &value, sizeof(T), failed);
    }

    // Serialize writes the message with tag into out and returns 0, or the
    // first failure's code (TlvSerialization's for this step); out stays
    // empty on failure.
    [[nodiscard]] Status Serialize(uint32_t tag, SecretBuffer *out, const char *failed) noexcept;

private:
    ListPtr list_;
    Status status_ = KESTREL_OK;
};

}  // namespace kestrel::tlv

#endif  // KESTREL_SRC_TLV_LIST_H
