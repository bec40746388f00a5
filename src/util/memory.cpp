// Allocation helpers and the ByteBuf operations; secrets are wiped before
// they are freed.

#include <cstdlib>
#include <cstring>

#include "base/secret.h"
#include "kestrel/log.h"
#include "util/internal.h"

extern "C" {

// *ptr must be null on entry, so a live block is never overwritten, and it is set only on success.
// A size of 0 is refused.
bool MemAllocate(void **ptr, uint32_t size, char fill)
{
    if (ptr == nullptr || *ptr != nullptr || size == 0) {
        LogMsg(KESTREL_LOG_ERROR, "MemAlloc error: invalid param.\n");
        return false;
    }
    void *block = std::malloc(size);
    if (block == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "MemAlloc error: failed to allocate memory.\n");
        return false;
    }
    std::memset(block, fill, size);
    *ptr = block;
    return true;
}

void FreePtr(void **ptr)
{
    if (ptr == nullptr) {
        return;
    }
    std::free(*ptr);
    *ptr = nullptr;
}

// len must not exceed the block's size, which cannot be checked here.
void WipeFreePtr(void **ptr, uint32_t len)
{
    if (ptr == nullptr || *ptr == nullptr) {
        return;
    }
    kestrel::Wipe(*ptr, len);
    std::free(*ptr);
    *ptr = nullptr;
}

bool MallocBytes(ByteBuf *buf, uint32_t len)
{
    if (buf == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "MallocBytes error: invalid param.\n");
        return false;
    }
    // Passing the current pointer lets MemAllocate refuse a buffer that already holds data. On
    // failure buf stays unchanged.
    void *data = buf->data;
    if (!MemAllocate(&data, len, 0)) {
        return false;
    }
    buf->data = static_cast<uint8_t *>(data);
    buf->len = len;
    return true;
}

// Frees without wiping; use SecureFreeBytes for secrets. Clearing both fields makes a second call
// harmless and the buffer reusable by MallocBytes.
void FreeBytes(ByteBuf *buf)
{
    if (buf == nullptr) {
        return;
    }
    std::free(buf->data);
    buf->data = nullptr;
    buf->len = 0;
}

void SecureFreeBytes(ByteBuf *buf)
{
    if (buf == nullptr) {
        return;
    }
    if (buf->data != nullptr) {
        // Only len bytes are wiped, so len must still cover the whole block.
        kestrel::Wipe(buf->data, buf->len);
        std::free(buf->data);
    }
    buf->data = nullptr;
    buf->len = 0;
}

}  // extern "C"
