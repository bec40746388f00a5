// The sink through which the checks of this layer say why they refuse. This
// layer sits below logging, so it cannot log: logging passes StdoutSink (it
// never logs its own failures), the layers above pass one that writes to the
// run log. Part of the folder's interface.
#ifndef KESTREL_SRC_SYS_REPORT_H
#define KESTREL_SRC_SYS_REPORT_H

#include <cstdarg>

#include "platform/annexk/annexk.h"

namespace kestrel::sys {

// Sink receives one message (a printf format and its arguments), without a
// trailing newline.
using Sink = void (*)(const char *format, va_list args);

// Report formats one message into sink; a null sink drops it.
void Report(Sink sink, const char *format, ...) KESTREL_PRINTF(2, 3);

// StdoutSink prints the message and a newline on standard output.
void StdoutSink(const char *format, va_list args);

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_REPORT_H
