// The entropy callbacks read a named device; tests point this at a FIFO or
// a short file to see a short read refused.
#ifndef KESTREL_SRC_KEYMGMT_ENTROPY_H
#define KESTREL_SRC_KEYMGMT_ENTROPY_H

#include <cstdint>

namespace kestrel::keymgmt {

// The device GetEntropyCallback reads.
inline constexpr const char *kEntropyDevice = "/dev/random";

// ReadEntropyFrom is GetEntropyCallback reading from devicePath.
[[nodiscard]] bool ReadEntropyFrom(const char *devicePath, uint8_t **entropy, uint32_t size) noexcept;

}  // namespace kestrel::keymgmt

#endif  // KESTREL_SRC_KEYMGMT_ENTROPY_H
