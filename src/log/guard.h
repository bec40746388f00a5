// Guards that log: the early-return forms of base/status.h for the layers
// above logging, where a failed step writes its fixed message before the
// status goes up. The floor itself never logs, so these live here; this
// header is the log folder's interface for every folder above it.
//
// Each message is a string literal written at the step it describes, and is
// the printf format of the record (checked by the compiler), so the text in
// the log is exactly the text in the source:
//   KESTREL_LOG_GUARD(expr, msg)         expr fails: log msg, return its status
//   KESTREL_LOG_GUARD_CODE(expr, fmt)    the same, fmt's one %d receives the
//                                        status ("…, ret = %d.")
//   KESTREL_LOG_ENSURE(cond, st, fmt...) cond is false: log fmt with its
//                                        arguments, return st
// All log at the error level to the run log; the KESTREL_SECLOG_ forms write
// the same records to the security log. A status is evaluated once.
#ifndef KESTREL_SRC_LOG_GUARD_H
#define KESTREL_SRC_LOG_GUARD_H

#include "base/status.h"
#include "kestrel/log.h"
#include "kestrel/status.h"

// The forms below share these; logFn is LogMsg or SecLogMsg.
#define KESTREL_LOG_GUARD_WITH_(logFn, expr, msg)                                                                      \
    do {                                                                                                               \
        if (const auto kestrel_log_guard_status_ = (expr); !::kestrel::IsOk(kestrel_log_guard_status_)) {              \
            logFn(KESTREL_LOG_ERROR, msg);                                                                             \
            return kestrel_log_guard_status_;                                                                          \
        }                                                                                                              \
    } while (0)

#define KESTREL_LOG_GUARD_CODE_WITH_(logFn, expr, fmt)                                                                 \
    do {                                                                                                               \
        if (const auto kestrel_log_guard_status_ = (expr); !::kestrel::IsOk(kestrel_log_guard_status_)) {              \
            logFn(KESTREL_LOG_ERROR, fmt, static_cast<int>(kestrel_log_guard_status_));                                \
            return kestrel_log_guard_status_;                                                                          \
        }                                                                                                              \
    } while (0)

#define KESTREL_LOG_ENSURE_WITH_(logFn, cond, status, ...)                                                             \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            logFn(KESTREL_LOG_ERROR, __VA_ARGS__);                                                                     \
            return (status);                                                                                           \
        }                                                                                                              \
    } while (0)

#define KESTREL_LOG_GUARD(expr, msg) KESTREL_LOG_GUARD_WITH_(LogMsg, expr, msg)
#define KESTREL_LOG_GUARD_CODE(expr, fmt) KESTREL_LOG_GUARD_CODE_WITH_(LogMsg, expr, fmt)
#define KESTREL_LOG_ENSURE(cond, status, ...) KESTREL_LOG_ENSURE_WITH_(LogMsg, cond, status, __VA_ARGS__)

#define KESTREL_SECLOG_GUARD(expr, msg) KESTREL_LOG_GUARD_WITH_(SecLogMsg, expr, msg)
#define KESTREL_SECLOG_GUARD_CODE(expr, fmt) KESTREL_LOG_GUARD_CODE_WITH_(SecLogMsg, expr, fmt)
#define KESTREL_SECLOG_ENSURE(cond, status, ...) KESTREL_LOG_ENSURE_WITH_(SecLogMsg, cond, status, __VA_ARGS__)

#endif  // KESTREL_SRC_LOG_GUARD_H
