// Entropy for the key-management component and the agent-protocol random
// generator: fresh bytes from the blocking random device, handed out in a
// block that is wiped on every path that lets it go.

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/secret.h"
#include "base/unique.h"
#include "keymgmt/entropy.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "log/guard.h"

namespace kestrel::keymgmt {

namespace {

// ReadFull reads until n bytes arrived, resuming after a signal and after a
// short read; false at end of file or on an error first.
[[nodiscard]] bool ReadFull(int fd, uint8_t *p, size_t n) noexcept
{
    while (n != 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool ReadEntropyFrom(const char *devicePath, uint8_t **entropy, uint32_t size) noexcept
{
    if (entropy == nullptr || *entropy != nullptr || size == 0) {
        return false;
    }
    SecretBuffer block;
    KESTREL_LOG_ENSURE(IsOk(block.Resize(size)), false, "Failed to allocate entropy buffer.");
    // Close-on-exec: a host that forks and execs must not inherit it.
    UniqueFd fd(::open(devicePath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    KESTREL_LOG_ENSURE(fd, false, "Failed to open random device, errno = %d.", errno);
    if (!ReadFull(fd.get(), block.data(), block.size())) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to read enough entropy.");
        return false;  // block wipes what arrived
    }
    ByteBuf out{};
    block.ReleaseTo(&out);
    *entropy = out.data;
    return true;
}

}  // namespace kestrel::keymgmt

extern "C" {

bool GetEntropyCallback(uint8_t **entropy, uint32_t size)
{
    return kestrel::keymgmt::ReadEntropyFrom(kestrel::keymgmt::kEntropyDevice, entropy, size);
}

void CleanupEntropyCallback(uint8_t *entropy, uint32_t size)
{
    if (entropy == nullptr) {
        return;
    }
    kestrel::Wipe(entropy, size);
    std::free(entropy);
}

}  // extern "C"
