// What the files of the utilities share: the sink that sends the checks'
// refusals to the run log, and the internal path checks.
#ifndef KESTREL_SRC_UTIL_INTERNAL_H
#define KESTREL_SRC_UTIL_INTERNAL_H

#include <cstdio>

#include "base/status.h"
#include "base/unique.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "log/sink.h"
#include "platform/annexk/annexk.h"
#include "sys/path.h"

namespace kestrel {

static_assert(sys::kPathMaxLen == KESTREL_PATH_MAX_LEN && sys::kPathBufSize == KESTREL_PATH_BUF_SIZE);

using sys::PathBuf;

// The utilities report every refusal of the checks below logging to the run
// log at ERROR.
inline constexpr sys::Sink kLogSink = log::RunLogErrorSink;

// CheckPathLength returns true for a path of 1 to 4096 characters; logs why not.
[[nodiscard]] inline bool CheckPathLength(const char *path)
{
    return sys::CheckPathLength(path, kLogSink);
}

// OpenFileByMode opens a regular file in one of the listed modes without
// following links and stores the stream in *fp; false on any failure.
[[nodiscard]] bool OpenFileByMode(const char *path, const char *mode, FILE **fp);

}  // namespace kestrel

#endif  // KESTREL_SRC_UTIL_INTERNAL_H
