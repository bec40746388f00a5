// Bounded memory and string functions; the contract is in annexk.h.

#include "platform/annexk/annexk.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Copies, fills, formats, scans and tokenises with explicit limits, reporting refused arguments
// through the result. The copy routines share the size and overlap checks, and the three
// printf-style entry points all go through format_into. Once dest and destMax are accepted, a
// refused copy or format zeroes all destMax bytes, so a caller that ignores the result finds zeros
// instead of partial data. destMax must therefore be the real size of the buffer, even when little
// is written. No state is kept here between calls; strtok_s stores its position in the caller's
// context.
[[nodiscard]] bool size_ok(size_t destMax)
{
    return destMax != 0 && destMax <= ANNEXK_RSIZE_MAX;
}

// True if [a, a + alen) and [b, b + blen) share a byte.
[[nodiscard]] bool overlaps(const void *a, size_t alen, const void *b, size_t blen)
{
    // Comparing integers avoids ordering pointers into unrelated objects. With a at 100 and alen
    // 8, b at 104 overlaps (4 < 8) and b at 108 does not.
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb ? pb - pa < alen : pa - pb < blen;
}

// A fill the compiler may not drop although dest is never read again.
void fill(void *dest, int c, size_t n)
{
    std::memset(dest, c, n);
    // The empty asm takes dest as input and clobbers memory, so the compiler must assume the
    // stored bytes are read.
    __asm__ __volatile__("" : : "r"(dest) : "memory");
}

// %n writes through an argument; a format holding it is refused.
[[nodiscard]] bool printf_format_ok(const char *fmt)
{
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        // Positional index, flags, width, precision and length modifiers.
        p += std::strspn(p, "0123456789$-+ #'.*hlLqjztI");
        // The modifiers are skipped first so that forms such as %5$ln are caught too; %% passes
        // because p then rests on the second percent sign.
        if (*p == 'n') {
            return false;
        }
        if (*p == '\0') {
            break;
        }
    }
    return true;
}

// %s and %[ without a width can write past any buffer; they are refused.
[[nodiscard]] bool scanf_format_ok(const char *fmt)
{
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        // Becomes true for a width or for '*': %5s and %*s pass, while %2$s is refused because its
        // 2 is only a position.
        bool bounded = false;
        while ((*p >= '0' && *p <= '9') || *p == '$' || *p == '*') {
            // Digits before '$' are a position, not a width; '*' assigns nothing.
            const char *digits = p;
            p += std::strspn(p, "0123456789");
            if (*p == '$') {
                ++p;
            } else if (*p == '*') {
                bounded = true;
                ++p;
            } else if (p != digits) {
                bounded = true;
            }
        }
        p += std::strspn(p, "hlLqjztm");
        if (*p == '\0') {
            break;
        }
        if ((*p == 's' || *p == '[') && !bounded) {
            return false;
        }
        // The body of a scanset is skipped so that a percent sign inside it is not taken for a new
        // conversion. A ']' directly after '[' or '[^' is a member of the set, not its end.
        if (*p == '[') {
            ++p;
            if (*p == '^') {
                ++p;
            }
            if (*p == ']') {
                ++p;
            }
            while (*p != '\0' && *p != ']') {
                ++p;
            }
            if (*p == '\0') {
                break;
            }
        }
    }
    return true;
}

// Returns the length written, or -1. Output longer than limit is a failure, not a truncation: with
// destMax 8, limit is cut to 7, so eight characters clear dest and give -1.
int format_into(char *dest, size_t destMax, size_t limit, const char *fmt, va_list ap)
{
    if (dest == nullptr || !size_ok(destMax)) {
        return -1;
    }
    if (fmt == nullptr || !printf_format_ok(fmt)) {
        fill(dest, 0, destMax);
        return -1;
    }
    if (limit > destMax - 1) {
        limit = destMax - 1;
    }
    const int n = std::vsnprintf(dest, limit + 1, fmt, ap);
    if (n < 0 || static_cast<size_t>(n) > limit) {
        fill(dest, 0, destMax);
        return -1;
    }
    return n;
}

}  // namespace

extern "C" {

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (dest == nullptr) {
        return ANNEXK_EINVAL;
    }
    if (!size_ok(destMax)) {
        return ANNEXK_ERANGE;
    }
    if (src == nullptr) {
        fill(dest, 0, destMax);
        return ANNEXK_EINVAL;
    }
    if (count > destMax) {
        fill(dest, 0, destMax);
        return ANNEXK_ERANGE;
    }
    if (count == 0) {
        return ANNEXK_EOK;
    }
    // Equal pointers count as overlapping, so copying a block onto itself is refused. Clearing
    // dest then also clears the bytes it shares with src.
    if (overlaps(dest, count, src, count)) {
        fill(dest, 0, destMax);
        return ANNEXK_EOVERLAP;
    }
    std::memcpy(dest, src, count);
    return ANNEXK_EOK;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (dest == nullptr) {
        return ANNEXK_EINVAL;
    }
    if (!size_ok(destMax)) {
        return ANNEXK_ERANGE;
    }
    // Unlike the copies, an oversized count still fills the whole buffer with c before the error
    // is returned.
    if (count > destMax) {
        fill(dest, c, destMax);
        return ANNEXK_ERANGE;
    }
    fill(dest, c, count);
    return ANNEXK_EOK;
}

int strncpy_s(char *dest, size_t destMax, const char *src, size_t count)
{
    if (dest == nullptr) {
        return ANNEXK_EINVAL;
    }
    if (!size_ok(destMax)) {
        return ANNEXK_ERANGE;
    }
    if (src == nullptr) {
        fill(dest, 0, destMax);
        return ANNEXK_EINVAL;
    }
    // strnlen reads at most count bytes, so src needs no terminator within them. With destMax 4, a
    // length of 3 fits and 4 is refused, since the NUL needs a place.
    const size_t n = strnlen(src, count);
    if (n >= destMax) {
        fill(dest, 0, destMax);
        return ANNEXK_ERANGE;
    }
    if (overlaps(dest, n + 1, src, n + 1)) {
        fill(dest, 0, destMax);
        return ANNEXK_EOVERLAP;
    }
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return ANNEXK_EOK;
}

int sprintf_s(char *dest, size_t destMax, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = format_into(dest, destMax, destMax, fmt, ap);
    va_end(ap);
    return n;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = format_into(dest, destMax, count, fmt, ap);
    va_end(ap);
    return n;
}

int vsprintf_s(char *dest, size_t destMax, const char *fmt, va_list ap)
{
    return format_into(dest, destMax, destMax, fmt, ap);
}

// Arguments go straight to vsscanf, so no buffer sizes are passed along with them. The format
// check only requires that a width exists; the caller must keep it below the size of its buffer,
// leaving room for the NUL.
int sscanf_s(const char *buf, const char *fmt, ...)
{
    if (buf == nullptr || fmt == nullptr || !scanf_format_ok(fmt)) {
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsscanf(buf, fmt, ap);
    va_end(ap);
    return n;
}

// Cuts str in place. For "a::b" and ":" the calls return "a", then "b", then null; later calls
// pass a null str to continue from context.
char *strtok_s(char *str, const char *delim, char **context)
{
    if (delim == nullptr || context == nullptr) {
        return nullptr;
    }
    char *p = str != nullptr ? str : *context;
    if (p == nullptr) {
        return nullptr;
    }
    p += std::strspn(p, delim);
    if (*p == '\0') {
        *context = p;
        return nullptr;
    }
    char *end = p + std::strcspn(p, delim);
    // At the end of the string, context stays on the terminator instead of moving past it, so the
    // next call finds no token and returns null.
    if (*end != '\0') {
        *end = '\0';
        ++end;
    }
    *context = end;
    return p;
}

}  // extern "C"
