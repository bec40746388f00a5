// Reads a key from an arbitrary configuration file. Input layout: one byte
// choosing the output size (1 to 256), the section name up to a newline,
// the key up to a newline, then the file; without the two newlines the
// whole rest is the file and the section and key are the log settings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrel/util.h"

namespace {

// Takes bytes up to the next newline from [*pos, end); false if none.
bool TakeLine(const uint8_t *data, size_t size, size_t *pos, std::string *out)
{
    const void *nl = std::memchr(data + *pos, '\n', size - *pos);
    if (nl == nullptr) {
        return false;
    }
    const size_t end = static_cast<const uint8_t *>(nl) - data;
    out->assign(reinterpret_cast<const char *>(data + *pos), end - *pos);
    *pos = end + 1;
    return true;
}

bool KnownResult(int32_t rc)
{
    return rc == KESTREL_UTIL_OK || rc == KESTREL_CONFIG_NOT_FOUND || rc == KESTREL_UTIL_ERR_STRCPY ||
           rc == KESTREL_CONFIG_LINE_INCOMPLETE || rc == KESTREL_CONFIG_NEXT_SECTION;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int outSize = data[0] + 1;
    size_t pos = 1;
    std::string section = "PLOVER_LOG";
    std::string key = "MaxLogSize";
    size_t after = pos;
    std::string s;
    std::string k;
    if (TakeLine(data, size, &after, &s) && TakeLine(data, size, &after, &k)) {
        section = s;
        key = k;
        pos = after;
    }
    // The file lives in a block of exactly its size, so a read past it is caught.
    std::vector<char> file(data + pos, data + size);
    if (file.empty()) {
        return 0;
    }
    FILE *fp = fmemopen(file.data(), file.size(), "r");
    if (fp == nullptr) {
        return 0;
    }
    std::vector<char> out(static_cast<size_t>(outSize));
    const int32_t rc = ConfigGetString(section.c_str(), key.c_str(), fp, out.data(), outSize);
    if (!KnownResult(rc)) {
        std::abort();
    }
    if (rc == KESTREL_UTIL_OK) {
        const size_t len = strnlen(out.data(), out.size());
        if (len == 0 || len == out.size()) {
            std::abort();  // a found value is non-empty and terminated inside the buffer
        }
    }

    int32_t value = 0x5A5A5A5A;
    const int32_t irc = ConfigGetInteger(section.c_str(), key.c_str(), fp, &value);
    if (!KnownResult(irc) || (irc != KESTREL_UTIL_OK && value != 0x5A5A5A5A)) {
        std::abort();
    }
    std::fclose(fp);
    return 0;
}
