// Reading "key = value" entries from a sectioned configuration file. The
// outcome is a meaning, not a number: each family above maps it to its own
// codes. Part of the folder's interface.
#ifndef KESTREL_SRC_SYS_CONFIG_H
#define KESTREL_SRC_SYS_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kestrel::sys {

enum class ConfigLookup {
    kFound,
    kInvalidArgument,  // a null argument or outSize <= 0
    kNotFound,         // no such key, an empty value, or the stream cannot be rewound
    kTooLong,          // the value does not fit in out
    kLineIncomplete,   // a line without newline was reached first
    kNextSection,      // another section began first
};

// GetConfigString copies the value of key in [section] of the readable
// stream fp into out (outSize bytes). The stream is rewound first.
[[nodiscard]] ConfigLookup GetConfigString(const char *section, const char *key, FILE *fp, char *out,
                                           int outSize) noexcept;

// Lines are read into kConfigLineSize bytes (newline and NUL included);
// GetConfigInteger reads values of less than kConfigIntBuf characters.
constexpr size_t kConfigLineSize = 4097;
constexpr int kConfigIntBuf = 256;

// GetConfigInteger stores the value of key as an integer (base from its
// prefix, cut to 32 bits) in *value, which is left unchanged unless kFound.
[[nodiscard]] ConfigLookup GetConfigInteger(const char *section, const char *key, FILE *fp, int32_t *value) noexcept;

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_CONFIG_H
