// Reading "key = value" entries from a sectioned configuration file.

#include <cstdlib>
#include <cstring>

#include "kestrel/log.h"
#include "util/internal.h"

namespace {

[[nodiscard]] bool same_name(const char *text, size_t len, const char *name)
{
    return std::strlen(name) == len && std::memcmp(text, name, len) == 0;
}

}  // namespace

extern "C" {

int32_t ConfigGetString(const char *section, const char *key, FILE *fp, char *out, int outSize)
{
    if (section == nullptr || key == nullptr || fp == nullptr || out == nullptr || outSize <= 0) {
        return KESTREL_UTIL_ERR_INVALID;
    }
    if (std::fseek(fp, 0, SEEK_SET) != 0) {
        return KESTREL_CONFIG_NOT_FOUND;
    }
    std::clearerr(fp);
    bool inSection = false;
    char line[KESTREL_CONFIG_LINE_SIZE];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        const size_t len = std::strlen(line);
        const bool complete = len > 0 && line[len - 1] == '\n';
        // A line too long for the buffer ends the search even when it starts
        // as a comment: its tail must not be read as a line of its own.
        if (!complete && len == sizeof line - 1) {
            return KESTREL_CONFIG_LINE_INCOMPLETE;
        }
        if (len <= 1 || line[0] == '#') {
            continue;
        }
        if (!complete) {
            return KESTREL_CONFIG_LINE_INCOMPLETE;
        }
        if (line[0] == '[') {
            if (inSection) {
                return KESTREL_CONFIG_NEXT_SECTION;
            }
            const char *close = std::strchr(line, ']');
            inSection = close != nullptr ? same_name(line + 1, static_cast<size_t>(close - line - 1), section)
                                         : section[0] == '\0';
            continue;
        }
        const char *eq = inSection ? std::strchr(line, '=') : nullptr;
        if (eq == nullptr) {
            continue;
        }
        const char *keyEnd = eq;
        while (keyEnd > line && keyEnd[-1] == ' ') {
            --keyEnd;
        }
        if (!same_name(line, static_cast<size_t>(keyEnd - line), key)) {
            continue;
        }
        const char *value = eq + 1;
        while (*value == ' ') {
            ++value;
        }
        const size_t valueLen = static_cast<size_t>(line + len - 1 - value);
        if (valueLen == 0) {
            return KESTREL_CONFIG_NOT_FOUND;
        }
        if (strncpy_s(out, static_cast<size_t>(outSize), value, valueLen) != 0) {
            return KESTREL_UTIL_ERR_STRCPY;
        }
        return KESTREL_UTIL_OK;
    }
    return KESTREL_CONFIG_NOT_FOUND;
}

int32_t ConfigGetInteger(const char *section, const char *key, FILE *fp, int32_t *value)
{
    if (value == nullptr) {
        return KESTREL_UTIL_ERR_INVALID;
    }
    char buf[KESTREL_CONFIG_INT_BUF] = {};
    const int32_t rc = ConfigGetString(section, key, fp, buf, sizeof buf);
    if (rc != KESTREL_UTIL_OK) {
        return rc;
    }
    *value = static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(buf, nullptr, 0)));
    return KESTREL_UTIL_OK;
}

}  // extern "C"
