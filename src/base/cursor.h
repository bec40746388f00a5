// Bounded cursors over a message buffer: every read or write first checks
// the length against what remains, so no length field taken from the wire
// can move them past the end. Also the ByteBuf <-> span conversions.
#ifndef KESTREL_SRC_BASE_CURSOR_H
#define KESTREL_SRC_BASE_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kestrel/bytebuf.h"

namespace kestrel {

// AsSpan views a ByteBuf (null or empty gives an empty span).
[[nodiscard]] inline std::span<const uint8_t> AsSpan(const ByteBuf &b) noexcept
{
    return b.data == nullptr ? std::span<const uint8_t>{} : std::span<const uint8_t>{b.data, b.len};
}
[[nodiscard]] inline std::span<uint8_t> AsMutableSpan(ByteBuf &b) noexcept
{
    return b.data == nullptr ? std::span<uint8_t>{} : std::span<uint8_t>{b.data, b.len};
}

// Reads forward through a borrowed buffer. One thread at a time.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> buf) noexcept : buf_(buf) {}

    [[nodiscard]] size_t Remaining() const noexcept { return buf_.size() - pos_; }
    [[nodiscard]] bool AtEnd() const noexcept { return pos_ == buf_.size(); }
    [[nodiscard]] size_t Position() const noexcept { return pos_; }

    // Reads a 4-byte little-endian number (TLV lengths and tags, the
    // agent's integers); false (cursor unchanged) if fewer remain.
    [[nodiscard]] bool ReadU32Le(uint32_t *out) noexcept
    {
        if (Remaining() < 4) {
            return false;
        }
        const uint8_t *p = buf_.data() + pos_;
        *out = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        pos_ += 4;
        return true;
    }

    // Reads a 4-byte big-endian number (frame lengths); false (cursor
    // unchanged) if fewer remain.
    [[nodiscard]] bool ReadU32Be(uint32_t *out) noexcept
    {
        if (Remaining() < 4) {
            return false;
        }
        const uint8_t *p = buf_.data() + pos_;
        *out = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        pos_ += 4;
        return true;
    }

    // Copies the next n bytes into dest (capacity destMax) and advances;
    // false (cursor unchanged) if fewer remain or they do not fit.
    [[nodiscard]] bool ReadBytes(void *dest, size_t destMax, size_t n) noexcept
    {
        if (n > Remaining() || n > destMax || (n != 0 && dest == nullptr)) {
            return false;
        }
        if (n != 0) {
            std::memcpy(dest, buf_.data() + pos_, n);
        }
        pos_ += n;
        return true;
    }

    // Borrows the next n bytes and advances; false (cursor unchanged) if
    // fewer remain.
    [[nodiscard]] bool ReadSpan(size_t n, std::span<const uint8_t> *out) noexcept
    {
        if (n > Remaining()) {
            return false;
        }
        *out = buf_.subspan(pos_, n);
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
    [[nodiscard]] size_t Position() const noexcept { return pos_; }

    [[nodiscard]] bool WriteU32Le(uint32_t v) noexcept
    {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        return WriteBytes(b, sizeof b);
    }

    [[nodiscard]] bool WriteU32Be(uint32_t v) noexcept
    {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return WriteBytes(b, sizeof b);
    }

    // Appends n bytes of src; false (cursor unchanged) if they do not fit.
    [[nodiscard]] bool WriteBytes(const void *src, size_t n) noexcept
    {
        if (n > Remaining() || (n != 0 && src == nullptr)) {
            return false;
        }
        if (n != 0) {
            std::memcpy(buf_.data() + pos_, src, n);
        }
        pos_ += n;
        return true;
    }

private:
    std::span<uint8_t> buf_;
    size_t pos_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SRC_BASE_CURSOR_H
