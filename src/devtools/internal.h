// What the device-tool files share: the frame and message helpers of the
// device protocol, the TLS policy hooks and the wiped request buffers.
#ifndef KESTREL_SRC_DEVTOOLS_INTERNAL_H
#define KESTREL_SRC_DEVTOOLS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/secret.h"
#include "base/status.h"
#include "kestrel/devtools.h"
#include "kestrel/tlv.h"

namespace kestrel::devtools {

// The body of a "tlsBuf" message is a TLV header, one entry header, the
// name with its NUL and the records; the records must leave room for the
// rest so the whole body fits one frame.
constexpr uint32_t kTlsBufNameSize = sizeof("tlsBuf");
constexpr uint32_t kTlsBufOverhead = tlv::kTlvHeaderSize + 2 * sizeof(uint32_t) + kTlsBufNameSize;
constexpr uint32_t kMaxTlsBufRecords = KESTREL_DEV_MAX_FRAME - kTlsBufOverhead;
// A handshake body is the 4-byte tag 15 and the engine's bytes.
constexpr uint32_t kMaxHandshakeBytes = KESTREL_DEV_MAX_FRAME - sizeof(uint32_t);

// WireBuffer owns a malloc'd message (a TLV serialisation or a received
// body) and wipes it before it frees it: the bodies carry keys and TLS
// records. Not shared.
class WireBuffer {
public:
    WireBuffer() noexcept = default;
    ~WireBuffer() { Reset(); }
    WireBuffer(const WireBuffer &) = delete;
    WireBuffer &operator=(const WireBuffer &) = delete;

    // Slot for an out pointer that must be null on entry; len() after.
    uint8_t **out() noexcept
    {
        Reset();
        return &data_;
    }
    uint32_t *len_out() noexcept { return &len_; }
    [[nodiscard]] uint8_t *data() const noexcept { return data_; }
    [[nodiscard]] uint32_t len() const noexcept { return len_; }
    void Reset() noexcept
    {
        if (data_ != nullptr) {
            Wipe(data_, len_);
            std::free(data_);
        }
        data_ = nullptr;
        len_ = 0;
    }

private:
    uint8_t *data_ = nullptr;
    uint32_t len_ = 0;
};

// TlvList owns a TLV list head and wipes every value before it frees the
// list: the lists carry keys, pre-shared keys and TLS records. Not shared.
class TlvList {
public:
    TlvList() noexcept : head_(InitTlvBaseList()) {}
    // An empty owner, for a list that TlvDeserialization fills.
    explicit TlvList(std::nullptr_t) noexcept : head_(nullptr) {}
    ~TlvList()
    {
        for (TlvNode *n = head_ == nullptr ? nullptr : head_->next; n != nullptr; n = n->next) {
            Wipe(n->value, n->valueLen);
        }
        FreeList(&head_);
    }
    TlvList(const TlvList &) = delete;
    TlvList &operator=(const TlvList &) = delete;
    [[nodiscard]] TlvNode *get() const noexcept { return head_; }
    TlvNode **slot() noexcept { return &head_; }

private:
    TlvNode *head_;
};

// ReadTag gives the tag of a reply body; a body too short to hold one reads
// as 111, which no branch of the protocol accepts.
[[nodiscard]] inline uint32_t ReadTag(const uint8_t *body, uint32_t len) noexcept
{
    return GetTagFromBuf(body, len);
}

// Link is the host's transport for one operation, as the exchanges see it:
// ctx() is a transport context whose functions call the host's and watch
// the stream. After a framing error (a receive that failed, so a frame was
// cut short, or a length prefix that was refused, so its body is still in
// the stream) the stream no longer starts at a frame: broken() turns true,
// and every later send or receive fails without reaching the host, so
// nothing more goes out on that connection. One operation, one thread.
class Link {
public:
    Link(void *hostCtx, OrxProcFunc *hostFuncs) noexcept;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    [[nodiscard]] const OrxProcCtx *ctx() const noexcept { return &guarded_; }
    [[nodiscard]] const OrxProcCtx *host() const noexcept { return &host_; }
    [[nodiscard]] bool broken() const noexcept { return broken_; }
    void MarkBroken() noexcept { broken_ = true; }

private:
    friend void MarkFramingError(const OrxProcCtx *procCtx) noexcept;
    static int Recv(void *ctx, void *buffer, uint32_t length);
    static int Send(void *ctx, const void *data, uint32_t length);
    static OrxProcFunc funcs_;  // the same three functions for every Link

    OrxProcCtx host_;
    OrxProcCtx guarded_;
    bool broken_ = false;
};

// MarkFramingError marks the Link behind procCtx broken; a context of a
// host's own (not a Link's) is left alone.
void MarkFramingError(const OrxProcCtx *procCtx) noexcept;

// DieList is the agent's list of die IDs, back to back.
struct DieList {
    std::vector<uint8_t> ids;
    uint32_t count = 0;
    [[nodiscard]] const uint8_t *At(uint32_t index) const noexcept
    {
        return ids.data() + static_cast<size_t>(index) * KESTREL_DEV_DIE_ID_LEN;
    }
};

// ParseDieList reads the agent's reply to the die-list request (tag 50, or
// 49 for "failed") into list; a count of 0 or less leaves list empty.
// 0, -1, 56, 111 or the TLV codec's code.
[[nodiscard]] Status ParseDieList(const uint8_t *body, uint32_t len, DieList *list);

// SetDeleteRetryPauseForTest sets the pause after a failed seed-deletion
// attempt (100 ms); fuzzing sets 0.
void SetDeleteRetryPauseForTest(uint32_t ms) noexcept;

// SendTag sends a 4-byte message holding only a tag.
[[nodiscard]] Status SendTag(const OrxProcCtx *procCtx, uint32_t tag) noexcept;

// SendPendingTlsData hands the records waiting in *outBio to the agent as
// a "tlsBuf" TLV message with the given tag.
[[nodiscard]] Status SendPendingTlsData(BIO **outBio, const OrxProcCtx *procCtx, uint32_t tag) noexcept;

}  // namespace kestrel::devtools

#endif  // KESTREL_SRC_DEVTOOLS_INTERNAL_H
