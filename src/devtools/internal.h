// What the device-tool files share: the frame and message helpers of the
// device protocol and the guarded transport of one operation. What the
// data-key export shares with them is in devtools/agent_protocol.h.
#ifndef KESTREL_SRC_DEVTOOLS_INTERNAL_H
#define KESTREL_SRC_DEVTOOLS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "base/secret.h"
#include "base/status.h"
#include "devtools/agent_protocol.h"
#include "kestrel/devtools.h"
#include "kestrel/tlv.h"

namespace kestrel::devtools {

// The folder's own results are must-use. The agent protocol's interface
// (agent_protocol.h) keeps the plain status, which seedclient calls.
using Status = ::kestrel::CheckedStatus;

// The body of a "tlsBuf" message is a TLV header, one entry header, the
// name with its NUL and the records; the records must leave room for the
// rest so the whole body fits one frame.
constexpr uint32_t kTlsBufNameSize = sizeof("tlsBuf");
constexpr uint32_t kTlsBufOverhead = tlv::kTlvHeaderSize + 2 * sizeof(uint32_t) + kTlsBufNameSize;
constexpr uint32_t kMaxTlsBufRecords = KESTREL_DEV_MAX_FRAME - kTlsBufOverhead;
// A handshake body is the 4-byte tag 15 and the engine's bytes.
constexpr uint32_t kMaxHandshakeBytes = KESTREL_DEV_MAX_FRAME - sizeof(uint32_t);

// ReadTag gives the tag of a reply body; a body too short to hold one reads
// as 111, which no branch of the protocol accepts.
[[nodiscard]] inline uint32_t ReadTag(const SecretBuffer &body) noexcept
{
    return GetTagFromBuf(body.data(), static_cast<uint32_t>(body.size()));
}

// RecvBody receives one frame's body into body (wiped when it goes: the
// bodies carry keys and TLS records), with MsgRecv's results.
[[nodiscard]] inline Status RecvBody(const OrxProcCtx *procCtx, SecretBuffer *body) noexcept
{
    SecretBuffer::OutSlot slot(*body);
    return MsgRecv(procCtx, slot.data(), slot.len());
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

// SetDeleteRetryPauseForTest sets the pause after a failed seed-deletion
// attempt (100 ms); fuzzing sets 0.
void SetDeleteRetryPauseForTest(uint32_t ms) noexcept;

// SendTag sends a 4-byte message holding only a tag.
[[nodiscard]] Status SendTag(const OrxProcCtx *procCtx, uint32_t tag) noexcept;

// SendPendingTlsData hands the records waiting in *outBio to the agent as
// a "tlsBuf" TLV message with the given tag.
// (The plain status: the device tests call it and keep their int32_t.)
[[nodiscard]] ::kestrel::Status SendPendingTlsData(BIO **outBio, const OrxProcCtx *procCtx, uint32_t tag) noexcept;

}  // namespace kestrel::devtools

#endif  // KESTREL_SRC_DEVTOOLS_INTERNAL_H
