// Bounded cursors over a message buffer: every read or write first checks
// the length against what remains, so no length field taken from the wire
// can move them past the end.
#ifndef KESTREL_SRC_TLV_CURSOR_H
#define KESTREL_SRC_TLV_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/annexk/annexk.h"

namespace kestrel::tlv {

// Reads forward through a borrowed buffer. One thread at a time.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> buf) noexcept : buf_(buf) {}

    [[nodiscard]] size_t Remaining() const noexcept { return buf_.size() - pos_; }
    [[nodiscard]] bool AtEnd() const noexcept { return pos_ == buf_.size(); }

    // Copies the next four bytes into out and advances; false (cursor
    // unchanged) if fewer remain or the copy fails.
    [[nodiscard]] bool ReadU32(uint32_t *out) noexcept
    {
        if (Remaining() < sizeof(*out) || memcpy_s(out, sizeof(*out), buf_.data() + pos_, sizeof(*out)) != 0) {
            return false;
        }
        pos_ += sizeof(*out);
        return true;
    }

    // Copies the next n bytes into dest (capacity destMax) and advances;
    // false (cursor unchanged) if fewer remain or the copy fails.
    [[nodiscard]] bool ReadBytes(void *dest, size_t destMax, size_t n) noexcept
    {
        if (n > Remaining() || memcpy_s(dest, destMax, buf_.data() + pos_, n) != 0) {
            return false;
        }
        pos_ += n;
        return true;
    }

    // The next n bytes without advancing; only valid when n <= Remaining().
    [[nodiscard]] std::span<const uint8_t> Peek(size_t n) const noexcept { return buf_.subspan(pos_, n); }

private:
    std::span<const uint8_t> buf_;
    size_t pos_ = 0;
};

// Writes forward into a borrowed buffer; each copy is bounded by the space
// left. One thread at a time.
class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> buf) noexcept : buf_(buf) {}

    [[nodiscard]] size_t Remaining() const noexcept { return buf_.size() - pos_; }

    [[nodiscard]] bool WriteU32(uint32_t v) noexcept { return WriteBytes(&v, sizeof(v)); }

    // Appends n bytes of src; false (cursor unchanged) if they do not fit.
    [[nodiscard]] bool WriteBytes(const void *src, size_t n) noexcept
    {
        if (Remaining() == 0 && n == 0) {
            return true;
        }
        if (memcpy_s(buf_.data() + pos_, Remaining(), src, n) != 0) {
            return false;
        }
        pos_ += n;
        return true;
    }

private:
    std::span<uint8_t> buf_;
    size_t pos_ = 0;
};

}  // namespace kestrel::tlv

#endif  // KESTREL_SRC_TLV_CURSOR_H
