// The wire form of a list: size, serialisation, tag and parsing.
#include <cstring>
#include <span>

#include "kestrel/log.h"
#include "platform/annexk/annexk.h"
#include "base/cursor.h"
#include "base/unique.h"
#include "tlv/internal.h"

namespace kestrel::tlv {
namespace {

// Total wire size in 64 bits, so that no sum of 32-bit lengths can wrap.
[[nodiscard]] uint64_t WireSize(const TlvNode *head) noexcept
{
    // The head carries no entry, so it adds only the message header. A 3-byte name (two letters
    // and the NUL) with a 4-byte value adds 4 + 3 + 4 + 4 = 15.
    uint64_t total = kTlvHeaderSize;
    for (const TlvNode *node = head->next; node != nullptr; node = node->next) {
        total += 2 * sizeof(uint32_t) + uint64_t{node->nameLen} + uint64_t{node->valueLen};
        // One entry adds less than 2^34, so the sum cannot wrap before this test stops it. The
        // partial total is already above UINT32_MAX, which is what GetSerializationSize tests.
        if (total > UINT32_MAX) {
            break;  // already too large; stop before a very long list could wrap 64 bits
        }
    }
    return total;
}

// bodyLen counts only what follows the header; TlvDeserialization relies on that when it compares
// the field with its buffer length.
[[nodiscard]] bool WriteHeader(ByteWriter &out, uint32_t tag, uint32_t bodyLen) noexcept
{
    if (!out.WriteU32Le(tag)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the tag.");
        return false;
    }
    if (!out.WriteU32Le(bodyLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the buffer value len.");
        return false;
    }
    return true;
}

// ReadEntries expects this same field order. A failure can leave part of an entry behind, so the
// caller must discard the whole message.
[[nodiscard]] bool WriteEntry(ByteWriter &out, const TlvNode &node) noexcept
{
    if (!out.WriteU32Le(node.nameLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the nameLen.");
        return false;
    }
    if (!out.WriteBytes(node.name, node.nameLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the name.");
        return false;
    }
    if (!out.WriteU32Le(node.valueLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the valueLen.");
        return false;
    }
    if (!out.WriteBytes(node.value, node.valueLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the value.");
        return false;
    }
    return true;
}

// Reads one length-prefixed field (name or value) into a new block. The
// length must be at least 1 and at most what remains of the message.
enum class FieldError { kNone, kNoLength, kLengthCopy, kBadLength, kNotTerminated, kAlloc, kCopy };

// Each failure has its own FieldError because ReadName and ReadValue log different words for it.
// *len is stored before it is tested, so a failed read can leave a refused length in the node;
// ReadEntries drops such a node without linking it.
[[nodiscard]] FieldError ReadField(ByteReader &in, bool isName, uint32_t *len, SecretBuffer *field) noexcept
{
    if (in.Remaining() < sizeof(uint32_t)) {
        return FieldError::kNoLength;
    }
    if (!in.ReadU32Le(len)) {
        return FieldError::kLengthCopy;
    }
    // Must precede the name check, since back() on an empty span is undefined. With 10 bytes left,
    // a length of 10 is accepted and 11 is refused.
    if (*len == 0 || *len > in.Remaining()) {
        return FieldError::kBadLength;
    }
    // A name must end in NUL within nameLen, so that every later string
    // operation on it (lookups, log lines) stays inside the block.
    if (isName && in.Peek(*len).back() != 0) {
        return FieldError::kNotTerminated;
    }
    std::span<const uint8_t> bytes;
    if (!in.ReadSpan(*len, &bytes)) {
        return FieldError::kCopy;
    }
    if (field->Assign(bytes) != KESTREL_OK) {
        return FieldError::kAlloc;
    }
    return FieldError::kNone;
}

[[nodiscard]] bool ReadName(ByteReader &in, TlvNode &node) noexcept
{
    SecretBuffer name;
    const FieldError err = ReadField(in, true, &node.nameLen, &name);
    node.name = reinterpret_cast<char *>(ReleaseBytes(name));
    switch (err) {
    case FieldError::kNone:
        return true;
    case FieldError::kNoLength:
        LogMsg(KESTREL_LOG_ERROR, "There is an error in message about nameLen.");
        break;
    case FieldError::kLengthCopy:
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the nameLen.");
        break;
    case FieldError::kBadLength:
        LogMsg(KESTREL_LOG_ERROR, "There is a invalid nameLen.");
        break;
    case FieldError::kNotTerminated:
        LogMsg(KESTREL_LOG_ERROR, "The tlv name is not NUL-terminated.");
        break;
    case FieldError::kAlloc:
        LogMsg(KESTREL_LOG_ERROR, "Malloc name failed.");
        break;
    case FieldError::kCopy:
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the name.");
        break;
    }
    LogMsg(KESTREL_LOG_ERROR, "Failed to get the tlv name or nameLen.");
    return false;
}

[[nodiscard]] bool ReadValue(ByteReader &in, TlvNode &node) noexcept
{
    SecretBuffer value;
    const FieldError err = ReadField(in, false, &node.valueLen, &value);
    node.value = ReleaseBytes(value);
    switch (err) {
    case FieldError::kNone:
        return true;
    case FieldError::kNoLength:
        LogMsg(KESTREL_LOG_ERROR, "There is a error in message about valueLen.");
        break;
    case FieldError::kLengthCopy:
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the valueLen.");
        break;
    case FieldError::kBadLength:
    // ReadField tests termination for names alone, so kNotTerminated does not arise here; the
    // label keeps the switch complete. A value may end in any byte.
    case FieldError::kNotTerminated:
        LogMsg(KESTREL_LOG_ERROR, "There is a invalid valueLen.");
        break;
    case FieldError::kAlloc:
        LogMsg(KESTREL_LOG_ERROR, "Malloc value failed.");
        break;
    case FieldError::kCopy:
        LogMsg(KESTREL_LOG_ERROR, "Failed to copy the value.");
        break;
    }
    LogMsg(KESTREL_LOG_ERROR, "Failed to get the tlv info.");
    return false;
}

// Parses the entries that follow the header into head; false after the
// failure has been logged.
[[nodiscard]] bool ReadEntries(ByteReader &in, TlvNode *head) noexcept
{
    // The body runs before the test, so the caller must make sure that bytes remain. Each full
    // round uses at least 10 bytes (two 4-byte lengths, a name and a value of at least 1), so a
    // 30-byte body yields at most three nodes. One to three stray bytes at the end fail in
    // ReadName.
    do {
        NodePtr node = AllocNode();
        if (!node) {
            LogMsg(KESTREL_LOG_ERROR, "Malloc tlvNode failed.");
            return false;
        }
        if (!ReadName(in, *node) || !ReadValue(in, *node)) {
            return false;
        }
        // Inserting at the front reverses the order: wire entries A, B, C give the list C, B, A. A
        // repeated name is not refused; both nodes stay, the later one nearer the head.
        InsertAfterHead(head, std::move(node));
    } while (!in.AtEnd());
    return true;
}

}  // namespace
}  // namespace kestrel::tlv

using namespace kestrel::tlv;

extern "C" {

// The limit here is 32 bits; TlvSerialization applies kTlvMaxMessageLength itself. *bufLen is
// written only on success, and a list without entries gives kTlvHeaderSize.
int32_t GetSerializationSize(const TlvNode *tlvBaseList, uint32_t *bufLen)
{
    if (tlvBaseList == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The tlv list is null.");
        return kTlvInvalidArgument;
    }
    if (bufLen == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The bufLen is null.");
        return kTlvInvalidArgument;
    }
    const uint64_t total = WireSize(tlvBaseList);
    if (total > UINT32_MAX) {
        LogMsg(KESTREL_LOG_ERROR, "The size of the tlv list exceeds 32 bits.");
        return kTlvBufferLengthInvalid;
    }
    *bufLen = static_cast<uint32_t>(total);
    return kTlvOk;
}

// Sizes the list, allocates exactly that much and fills it from the node after the head. Both
// outputs are written only on success; the caller then owns the block and releases it with free().
int32_t TlvSerialization(uint8_t **outBuffer, uint32_t tag, uint32_t *outSize, const TlvNode *tlvBaseList)
{
    if (outBuffer == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The outBuffer should not be null.");
        return kTlvInvalidArgument;
    }
    // A non-null pointer may still own a block, which overwriting it would leak.
    if (*outBuffer != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The *outBuffer should be null.");
        return kTlvInvalidArgument;
    }
    if (tag > kTlvMaxTag) {
        LogMsg(KESTREL_LOG_ERROR, "The tag of tlv is invalid.");
        return kTlvInvalidArgument;
    }
    if (outSize == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The size should not be null.");
        return kTlvInvalidArgument;
    }
    if (tlvBaseList == nullptr || tlvBaseList->next == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "List is NULL.");
        return kTlvInvalidArgument;
    }
    uint32_t size = 0;
    // Each sizing failure, the 32-bit overflow included, leaves here as kTlvInvalidArgument.
    if (GetSerializationSize(tlvBaseList, &size) != kTlvOk || size == 0 || size > kTlvMaxMessageLength) {
        LogMsg(KESTREL_LOG_ERROR, "Get buffer size failed.");
        return kTlvInvalidArgument;
    }

    // No zero fill first (it would double the cost of a large message): the
    // header and the entries cover every byte, and the check after the loop
    // proves it before the buffer is handed out.
    kestrel::MallocPtr<uint8_t> buf(static_cast<uint8_t *>(std::malloc(size)));
    if (!buf) {
        LogMsg(KESTREL_LOG_ERROR, "Malloc outBuffer failed.");
        return kTlvAllocFailed;
    }
    kestrel::ByteWriter out(std::span<uint8_t>(buf.get(), size));
    // The subtraction cannot wrap, because WireSize starts from kTlvHeaderSize.
    bool ok = WriteHeader(out, tag, size - kTlvHeaderSize);
    if (!ok) {
        LogMsg(KESTREL_LOG_ERROR, "Set tag and length to buffer failed.");
    } else {
        for (const TlvNode *node = tlvBaseList->next; node != nullptr; node = node->next) {
            if (!WriteEntry(out, *node)) {
                LogMsg(KESTREL_LOG_ERROR, "Set tlvNode to buffer failed.");
                ok = false;
                break;
            }
        }
        if (ok && out.Remaining() != 0) {
            LogMsg(KESTREL_LOG_ERROR, "Set tlvNode to buffer failed.");
            ok = false;
        }
    }
    if (!ok) {
        // The message carries the values.
        kestrel::Wipe(buf.get(), size);
        LogMsg(KESTREL_LOG_ERROR, "serial tlv data failed.");
        return kTlvCopyFailed;
    }
    *outBuffer = buf.release();
    *outSize = size;
    return kTlvOk;
}

// Looks at the first four bytes and nothing else, so a tag returned says nothing about the rest of
// the message. On failure the error code comes back as an unsigned number in the tag's place.
uint32_t GetTagFromBuf(const uint8_t *buffer, uint32_t bufLen)
{
    uint32_t tag = 0;
    if (buffer == nullptr || bufLen < sizeof(tag)) {
        LogMsg(KESTREL_LOG_ERROR, "Get buffer is NULL or length is too short.");
        return static_cast<uint32_t>(kTlvInvalidArgument);
    }
    if (memcpy_s(&tag, sizeof(tag), buffer, sizeof(tag)) != 0) {
        LogMsg(KESTREL_LOG_ERROR, "Get buffer is NULL or length is too short.");
        return static_cast<uint32_t>(kTlvInvalidArgument);
    }
    return tag;
}

// Checks the frame, then builds the list under a local owner, so a return before the release frees
// the head and the nodes linked so far. *tlvBaseList stays null unless the whole message parsed.
int32_t TlvDeserialization(const uint8_t *inBuffer, uint32_t inBufLen, TlvNode **tlvBaseList)
{
    if (inBuffer == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "InBuffer is NULL.");
        return kTlvInvalidArgument;
    }
    if (inBufLen < kTlvHeaderSize || inBufLen > kTlvMaxMessageLength) {
        LogMsg(KESTREL_LOG_ERROR, "InBufLen is invalid.");
        return kTlvBufferLengthInvalid;
    }
    kestrel::ByteReader in(std::span<const uint8_t>(inBuffer, inBufLen));
    uint32_t tag = 0;
    uint32_t bodyLen = 0;
    // The tag is read to step past it and is not returned; callers get it from GetTagFromBuf.
    if (!in.ReadU32Le(&tag) || !in.ReadU32Le(&bodyLen)) {
        LogMsg(KESTREL_LOG_ERROR, "Get buffer len failed.");
        return kTlvCopyFailed;
    }
    // The match must be exact, so neither a cut message nor one with bytes behind it is parsed: a
    // 31-byte buffer needs a bodyLen of 23. The minimum checked earlier keeps the subtraction from
    // wrapping.
    if (bodyLen != inBufLen - kTlvHeaderSize) {
        LogMsg(KESTREL_LOG_ERROR, "The inBufferLen is invalid: inBufLen = %u, valueLen = %u", inBufLen, bodyLen);
        return kTlvBufferLengthInvalid;
    }
    if (tlvBaseList == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The tlvBaseList is NULL.");
        return kTlvInvalidArgument;
    }
    if (*tlvBaseList != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "The *tlvBaseList is not NULL.");
        return kTlvInvalidArgument;
    }
    ListPtr head(InitTlvBaseList());
    if (!head) {
        LogMsg(KESTREL_LOG_ERROR, "List is NULL.");
        return kTlvHeadNotCreated;
    }
    // A message of nothing but the header is accepted and gives an empty list; ReadEntries must
    // not be called for it, as it reads before it tests for the end.
    if (!in.AtEnd() && !ReadEntries(in, head.get())) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to get the tlv.");
        return kTlvMalformed;
    }
    *tlvBaseList = head.release();
    return kTlvOk;
}

}  // extern "C"
