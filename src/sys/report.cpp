/*
 * Passes printf-style messages to a sink and supplies one sink that formats the whole message
 * before printing it.
 */
#include "sys/report.h"

#include <cstdio>
#include <cstdlib>

#include "base/unique.h"
#include "sys/fd.h"

namespace kestrel::sys {

void Report(Sink sink, const char *format, ...)
{
    if (sink == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
}

void StdoutSink(const char *format, va_list args)
{
    // One write per message, so lines of several threads do not interleave.
    char small[1024];
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof(small), format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the NUL: 1023 characters fit in small, 1024 take a heap buffer of 1025 bytes.
    if (static_cast<size_t>(n) < sizeof(small)) {
        va_end(again);
        ConsolePrintf("%s\n", small);
        return;
    }
    MallocPtr<char> big(static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1)));
    if (big != nullptr && std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, again) >= 0) {
        ConsolePrintf("%s\n", big.get());
    }
    va_end(again);
}

}  // namespace kestrel::sys
