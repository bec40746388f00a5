// Shared by every fuzz target: log records are formatted but not printed, so
// a log argument that reads too far is caught without slowing the run with
// output. DEBUG makes every record of the code under test reach the writer.
#include <cstdarg>
#include <cstdio>

#include "kestrel/log.h"

namespace {

void FormatOnly(const char *, int, const char *format, va_list args)
{
    char buf[512];
    (void)std::vsnprintf(buf, sizeof(buf), format, args);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_logWrapper.runLogFunc = FormatOnly;
    g_logWrapper.logLevel = KESTREL_LOG_DEBUG;
    return 0;
}
