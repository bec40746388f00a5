/*
 * Finds one value in a sectioned text file by rewinding the stream and scanning it line by line
 * until the first match or the first reason to stop. The string lookup does all the parsing; the
 * integer lookup calls it with a local buffer and converts the text. Nothing is kept between calls
 * except the position of the caller's stream, which stays wherever the scan ended.
 */
#include "sys/config.h"

#include <cstdlib>
#include <cstring>

#include "platform/annexk/annexk.h"

namespace kestrel::sys {
namespace {

[[nodiscard]] bool SameName(const char *text, size_t len, const char *name) noexcept
{
    return std::strlen(name) == len && std::memcmp(text, name, len) == 0;
}

}  // namespace

ConfigLookup GetConfigString(const char *section, const char *key, FILE *fp, char *out, int outSize) noexcept
{
    if (section == nullptr || key == nullptr || fp == nullptr || out == nullptr || outSize <= 0) {
        return ConfigLookup::kInvalidArgument;
    }
    if (std::fseek(fp, 0, SEEK_SET) != 0) {
        return ConfigLookup::kNotFound;
    }
    std::clearerr(fp);
    bool inSection = false;
    char line[kConfigLineSize];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        const size_t len = std::strlen(line);
        // fgets keeps the newline, so a missing one means either a full buffer or the last line of
        // the file.
        const bool complete = len > 0 && line[len - 1] == '\n';
        // A line too long for the buffer ends the search even when it starts
        // as a comment: its tail must not be read as a line of its own.
        if (!complete && len == sizeof line - 1) {
            return ConfigLookup::kLineIncomplete;
        }
        // This test precedes the next completeness check, so a final comment without a newline is
        // skipped instead of ending the search as incomplete.
        if (len <= 1 || line[0] == '#') {
            continue;
        }
        if (!complete) {
            return ConfigLookup::kLineIncomplete;
        }
        // Inside the wanted section any further header ends the search, even one that repeats the
        // same name, so split sections are not merged.
        if (line[0] == '[') {
            if (inSection) {
                return ConfigLookup::kNextSection;
            }
            const char *close = std::strchr(line, ']');
            inSection = close != nullptr ? SameName(line + 1, static_cast<size_t>(close - line - 1), section)
                                         : section[0] == '\0';
            continue;
        }
        const char *eq = inSection ? std::strchr(line, '=') : nullptr;
        if (eq == nullptr) {
            continue;
        }
        // Only spaces before '=' are trimmed; leading spaces and tabs stay part of the key. For
        // "port = 80", eq is at index 5 and keyEnd stops at 4.
        const char *keyEnd = eq;
        while (keyEnd > line && keyEnd[-1] == ' ') {
            --keyEnd;
        }
        if (!SameName(line, static_cast<size_t>(keyEnd - line), key)) {
            continue;
        }
        const char *value = eq + 1;
        while (*value == ' ') {
            ++value;
        }
        // The line is known to end in a newline, which is left out while trailing spaces are kept.
        // "port = 80\n" has len 10 and its value at index 7, so valueLen is 10 - 1 - 7 = 2.
        const size_t valueLen = static_cast<size_t>(line + len - 1 - value);
        if (valueLen == 0) {
            return ConfigLookup::kNotFound;
        }
        if (strncpy_s(out, static_cast<size_t>(outSize), value, valueLen) != 0) {
            return ConfigLookup::kTooLong;
        }
        return ConfigLookup::kFound;
    }
    return ConfigLookup::kNotFound;
}

ConfigLookup GetConfigInteger(const char *section, const char *key, FILE *fp, int32_t *value) noexcept
{
    if (value == nullptr) {
        return ConfigLookup::kInvalidArgument;
    }
    char buf[kConfigIntBuf] = {};
    const ConfigLookup found = GetConfigString(section, key, fp, buf, sizeof buf);
    // Base 0 makes "0x10" 16 and "010" 8, and "-1" wraps to all ones, which the cut to 32 bits
    // stores as -1.
    if (found == ConfigLookup::kFound) {
        *value = static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(buf, nullptr, 0)));
    }
    return found;
}

}  // namespace kestrel::sys
