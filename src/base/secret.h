// Secrets in memory: SecretBuffer owns bytes and overwrites them with
// OPENSSL_cleanse before it lets them go, on every path; ScopedWipe does the
// same for a buffer on the stack or owned elsewhere.
#ifndef KESTREL_SRC_BASE_SECRET_H
#define KESTREL_SRC_BASE_SECRET_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include <openssl/crypto.h>

#include "base/status.h"
#include "kestrel/bytebuf.h"

namespace kestrel {

// Wipe overwrites n bytes at p with zeros in a way the compiler keeps.
inline void Wipe(void *p, size_t n) noexcept
{
    if (p != nullptr && n != 0) {
        OPENSSL_cleanse(p, n);
    }
}

// ScopedWipe wipes a borrowed buffer when the scope ends. Not shared.
class ScopedWipe {
public:
    ScopedWipe(void *p, size_t n) noexcept : p_(p), n_(n) {}
    template <class T> explicit ScopedWipe(std::span<T> s) noexcept : p_(s.data()), n_(s.size_bytes()) {}
    ~ScopedWipe() { Wipe(p_, n_); }
    ScopedWipe(const ScopedWipe &) = delete;
    ScopedWipe &operator=(const ScopedWipe &) = delete;

private:
    void *p_;
    size_t n_;
};

// SecretBuffer owns a malloc'd block of secret bytes, zero-filled when
// allocated and wiped before release, so it can also hand its block to a
// caller who frees it with SecureFreeBytes. Movable, not copyable, not
// shared between threads.
class SecretBuffer {
public:
    SecretBuffer() noexcept = default;
    ~SecretBuffer() { Clear(); }
    SecretBuffer(SecretBuffer &&o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0))
    {
    }
    SecretBuffer &operator=(SecretBuffer &&o) noexcept
    {
        if (this != &o) {
            Clear();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    // Resize wipes what was held and holds n zero bytes instead; 71 when the
    // allocation fails (the buffer is then empty).
    [[nodiscard]] Status Resize(size_t n) noexcept
    {
        Clear();
        if (n == 0) {
            return KESTREL_OK;
        }
        data_ = static_cast<uint8_t *>(std::calloc(n, 1));
        if (data_ == nullptr) {
            return KESTREL_ERR_ALLOC;
        }
        size_ = n;
        return KESTREL_OK;
    }

    // Assign holds a copy of src; 71 when the allocation fails.
    [[nodiscard]] Status Assign(std::span<const uint8_t> src) noexcept
    {
        KESTREL_GUARD(Resize(src.size()));
        if (!src.empty()) {
            std::memcpy(data_, src.data(), src.size());
        }
        return KESTREL_OK;
    }

    // Shrink keeps the first n bytes (n <= size) and wipes the rest.
    void Shrink(size_t n) noexcept
    {
        if (n < size_) {
            Wipe(data_ + n, size_ - n);
            size_ = n;
        }
    }

    void Clear() noexcept
    {
        if (data_ != nullptr) {
            Wipe(data_, size_);
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }

    // ReleaseTo hands the block to a ByteBuf the caller owns from now on
    // (release it with SecureFreeBytes); the buffer is empty afterwards.
    // The size must fit the record's 32-bit length.
    void ReleaseTo(ByteBuf *out) noexcept
    {
        out->data = std::exchange(data_, nullptr);
        out->len = static_cast<uint32_t>(std::exchange(size_, 0));
    }

    // Adopt takes over a block of n bytes from malloc (a C function's
    // output); what was held is wiped first. A null block leaves it empty.
    void Adopt(uint8_t *block, size_t n) noexcept
    {
        Clear();
        data_ = block;
        size_ = block == nullptr ? 0 : n;
    }

    // OutSlot receives a block that a C function allocates and hands out
    // through a uint8_t ** and a uint32_t * (or one ByteBuf *), which must
    // be empty on entry; the buffer adopts it when the slot goes, on every
    // path, so a block handed out before a failure is wiped too. Out()
    // makes one for a single call expression; name one for the two-pointer
    // form. Not shared.
    class OutSlot {
    public:
        explicit OutSlot(SecretBuffer &owner) noexcept : owner_(owner) { owner_.Clear(); }
        ~OutSlot() { owner_.Adopt(buf_.data, buf_.len); }
        OutSlot(const OutSlot &) = delete;
        OutSlot &operator=(const OutSlot &) = delete;
        [[nodiscard]] uint8_t **data() noexcept { return &buf_.data; }
        [[nodiscard]] uint32_t *len() noexcept { return &buf_.len; }
        // Implicit: it stands in for the ByteBuf * argument of the call.
        operator ByteBuf *() noexcept { return &buf_; }

    private:
        SecretBuffer &owner_;
        ByteBuf buf_{};
    };
    [[nodiscard]] OutSlot Out() noexcept { return OutSlot(*this); }

    // View is the block as a borrowed ByteBuf for a C function's input
    // (the size must fit the record's 32-bit length).
    [[nodiscard]] ByteBuf View() const noexcept { return ByteBuf{data_, static_cast<uint32_t>(size_)}; }

    [[nodiscard]] uint8_t *data() noexcept { return data_; }
    [[nodiscard]] const uint8_t *data() const noexcept { return data_; }
    [[nodiscard]] size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<uint8_t> span() noexcept { return {data_, size_}; }
    [[nodiscard]] std::span<const uint8_t> span() const noexcept { return {data_, size_}; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_SRC_BASE_SECRET_H
