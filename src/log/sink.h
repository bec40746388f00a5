// The run log as a sink for the checks below logging (src/sys): the layers
// above logging pass RunLogErrorSink, so a refusal those checks report
// becomes a run-log record at ERROR. Part of the folder's interface.
#ifndef KESTREL_SRC_LOG_SINK_H
#define KESTREL_SRC_LOG_SINK_H

#include <cstdarg>

namespace kestrel::log {

// RunLogErrorSink writes one message to the run log at ERROR, as LogMsg does.
void RunLogErrorSink(const char *format, va_list args);

}  // namespace kestrel::log

#endif  // KESTREL_SRC_LOG_SINK_H
