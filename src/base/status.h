// One way to fail inside the library: functions return a status (0 for
// success, a named code otherwise), mark it [[nodiscard]], and pass a
// failure up with KESTREL_GUARD. No exception is used as a signal.
#ifndef KESTREL_SRC_BASE_STATUS_H
#define KESTREL_SRC_BASE_STATUS_H

#include <cstdint>

#include "kestrel/status.h"

namespace kestrel {

using Status = int32_t;

[[nodiscard]] constexpr bool IsOk(Status s) noexcept
{
    return s == KESTREL_OK;
}

}  // namespace kestrel

// KESTREL_GUARD(expr) evaluates a status expression once and returns it from
// the enclosing function when it is not KESTREL_OK.
#define KESTREL_GUARD(expr)                                                                                            \
    do {                                                                                                               \
        if (const ::kestrel::Status kestrel_guard_status_ = (expr); kestrel_guard_status_ != KESTREL_OK) {             \
            return kestrel_guard_status_;                                                                              \
        }                                                                                                              \
    } while (0)

// KESTREL_ENSURE(cond, status) returns status from the enclosing function
// when cond is false: the early-return form of an argument check.
#define KESTREL_ENSURE(cond, status)                                                                                   \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            return (status);                                                                                           \
        }                                                                                                              \
    } while (0)

#endif  // KESTREL_SRC_BASE_STATUS_H
