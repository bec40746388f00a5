// Address and frequency checks, path comparison, hex conversion, splitting
// and decimal number checks.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kestrel/log.h"
#include "util/internal.h"

namespace {

constexpr uint32_t kMaxHexInput = 0x7FFFFFFFu;  // 2 * len + 1 must fit in 32 bits

// Any value above this is out of range for every check here; a longer
// number saturates at it instead of wrapping.
constexpr long kSaturated = 100000;

// One decimal number as "%d" reads it (leading blanks, an optional sign,
// digits), without its overflow: the value saturates. Advances *p.
[[nodiscard]] bool scan_number(const char **p, long *out)
{
    const char *s = *p;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') {
        ++s;
    }
    if (*s < '0' || *s > '9') {
        return false;
    }
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = std::min(kSaturated, v * 10 + (*s - '0'));
    }
    *out = negative ? -v : v;
    *p = s;
    return true;
}

// The four numbers of "a.b.c.d" at the start of ip; what follows is not read.
[[nodiscard]] bool scan_quad(const char *ip, long q[4])
{
    if (ip == nullptr) {
        return false;
    }
    const char *p = ip;
    for (int i = 0; i < 4; ++i) {
        if ((i > 0 && *p++ != '.') || !scan_number(&p, &q[i])) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool octet(long v)
{
    return v >= 0 && v <= 255;
}

// Value of one hex digit, or -1.
[[nodiscard]] int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Canonical form of path in out, or the path as given when it cannot be
// resolved (a file that is still to be created).
void resolve_or_keep(const char *path, char (&out)[KESTREL_PATH_BUF_SIZE])
{
    if (::realpath(path, out) != nullptr) {
        return;
    }
    LogMsg(KESTREL_LOG_INFO, "Perform realpath for a path that does not exist.");
    if (strncpy_s(out, sizeof out, path, sizeof out) != 0) {
        out[0] = '\0';
    }
}

void free_pieces(char **outArr, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        std::free(outArr[i]);
        outArr[i] = nullptr;
    }
}

}  // namespace

extern "C" {

bool CheckAvailableIpAddr(const char *ip)
{
    long q[4] = {};
    return scan_quad(ip, q) && q[0] >= 1 && q[0] <= 223 && octet(q[1]) && octet(q[2]) && octet(q[3]);
}

bool CheckCfsAvailableIpAddr(const char *ip)
{
    if (ip != nullptr && std::strcmp(ip, "127.0.0.1") == 0) {
        return true;
    }
    long q[4] = {};
    return scan_quad(ip, q) && q[0] == 172 && octet(q[1]) && octet(q[2]) && octet(q[3]);
}

bool CheckReceiveFrequency(int32_t receiveFrequency, int32_t maxFrequency)
{
    if (receiveFrequency > 0 && receiveFrequency <= maxFrequency) {
        return true;
    }
    LogMsg(KESTREL_LOG_ERROR, "The receiveFrequency does not meet requirements from 0 to %d.", maxFrequency);
    return false;
}

bool IsTwoFilePathSame(const char *path1, const char *path2)
{
    if (path1 == nullptr || path2 == nullptr) {
        return false;
    }
    char real1[KESTREL_PATH_BUF_SIZE] = {};
    char real2[KESTREL_PATH_BUF_SIZE] = {};
    resolve_or_keep(path1, real1);
    resolve_or_keep(path2, real2);
    if (real1[0] == '\0' || std::strcmp(real1, real2) != 0) {
        return false;
    }
    LogMsg(KESTREL_LOG_ERROR, "The two paths represent the same file.");
    return true;
}

int32_t Byte2Hex(const uint8_t *bytes, uint32_t len, char **hex)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    if (bytes == nullptr || len == 0 || len > kMaxHexInput) {
        LogMsg(KESTREL_LOG_ERROR, "Byte to hex error: input byte is invalid.");
        return KESTREL_ERR_INVALID;
    }
    // MemAllocate refuses a missing or occupied text pointer with its own
    // message, so it is handed what the caller passed.
    void *text = hex != nullptr ? *hex : nullptr;
    if (!MemAllocate(hex != nullptr ? &text : nullptr, 2 * len + 1, 0)) {
        LogMsg(KESTREL_LOG_ERROR, "Byte to hex error: failed to allocate memory.");
        return KESTREL_ERR_ALLOC;
    }
    // Same text as "%02x" per byte, without a format call per byte.
    char *out = static_cast<char *>(text);
    for (uint32_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * static_cast<size_t>(len)] = '\0';
    *hex = out;
    return KESTREL_OK;
}

int32_t Hex2Byte(const char *hex, ByteBuf *out)
{
    if (hex == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Invalid param: hex is null.");
        return KESTREL_ERR_INVALID;
    }
    const size_t len = std::strlen(hex);
    if (len == 0 || len % 2 != 0 || len / 2 > UINT32_MAX) {
        LogMsg(KESTREL_LOG_ERROR, "Hex to byte error: invalid param");
        return KESTREL_ERR_INVALID;
    }
    const auto count = static_cast<uint32_t>(len / 2);
    if (!MallocBytes(out, count)) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to allocate memory for dest.");
        return KESTREL_ERR_ALLOC;
    }
    // Both characters of a pair must be hex digits: a scan would also take
    // " a", "+f" or "-1" and could run into the next pair.
    for (uint32_t i = 0; i < count; ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            FreeBytes(out);
            LogMsg(KESTREL_LOG_ERROR, "Sscanf error.");
            return KESTREL_ERR_SCAN;
        }
        out->data[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return KESTREL_OK;
}

void SplitStr(char *str, const char *sep, char **outArr, uint32_t maxCount, uint32_t *realCount)
{
    if (realCount == nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "Invalid arr real size.");
        return;
    }
    *realCount = 0;
    const char *invalid = nullptr;
    if (str == nullptr) {
        invalid = "Invlaid str.";
    } else if (sep == nullptr) {
        invalid = "Invalid split.";
    } else if (outArr == nullptr) {
        invalid = "Invalid outArr.";
    } else if (maxCount < 1 || maxCount > KESTREL_SPLIT_MAX_COUNT) {
        invalid = "Invalid arr max size.";
    }
    if (invalid == nullptr) {
        const size_t strLen = std::strlen(str);
        const size_t sepLen = std::strlen(sep);
        if (sepLen >= strLen) {
            invalid = "Invalid split len.";
        } else if (std::strncmp(str, sep, sepLen) == 0 || std::strcmp(str + strLen - sepLen, sep) == 0) {
            invalid = "Invalid split format.";
        }
    }
    if (invalid != nullptr) {
        LogMsg(KESTREL_LOG_ERROR, "%s", invalid);
        LogMsg(KESTREL_LOG_ERROR, "Split str failed because invalid param.");
        return;
    }

    const size_t sepLen = std::strlen(sep);
    char *context = nullptr;
    char *piece = strtok_s(str, sep, &context);
    uint32_t stored = 0;
    while (piece != nullptr) {
        if (std::strncmp(context, sep, sepLen) == 0) {
            LogMsg(KESTREL_LOG_ERROR, "Invalid split format.");
            LogMsg(KESTREL_LOG_ERROR, "The number of subStr split by \"%s\" is invalid, which can not more than %u.",
                   sep, maxCount);
            free_pieces(outArr, stored);
            return;
        }
        char *copy = ::strdup(piece);
        if (copy == nullptr) {
            LogMsg(KESTREL_LOG_ERROR, "Call strdup failed when split str.");
            LogMsg(KESTREL_LOG_ERROR, "The number of subStr split by \"%s\" is invalid, which can not more than %u.",
                   sep, maxCount);
            free_pieces(outArr, stored);
            return;
        }
        outArr[stored++] = copy;
        piece = strtok_s(nullptr, sep, &context);
        if (piece == nullptr) {
            break;
        }
        if (stored == maxCount) {
            LogMsg(KESTREL_LOG_ERROR, "The number of subStr split by \"%s\" is invalid, which can not more than %u.",
                   sep, stored);
            free_pieces(outArr, stored);
            return;
        }
    }
    *realCount = stored;
}

bool IsStringAValidNum(const char *str, uint64_t len, uint32_t maxLen)
{
    if (str == nullptr || len == 0 || len > maxLen) {
        return false;
    }
    if (len > 1 && str[0] == '0') {
        return false;
    }
    for (uint64_t i = 0; i < len; ++i) {
        if (str[i] < '0' || str[i] > '9') {
            return false;
        }
    }
    return true;
}

}  // extern "C"
