// One way to fail inside the library: functions return a status (0 for
// success, a named code otherwise), mark it [[nodiscard]], and pass a
// failure up with KESTREL_GUARD. No exception is used as a signal.
//
// CheckedStatus is the must-use form of the status: no call that returns
// one may drop it, whether or not the function says [[nodiscard]]. A folder
// adopts it by declaring `using Status = ::kestrel::CheckedStatus;` in its
// own namespace (in its internal header), so the folders move one at a
// time; once all have, kestrel::Status becomes CheckedStatus and those
// lines go. It is made from any code (KESTREL_OK, the shared codes of
// kestrel/status.h and each family's own, which stay the one definition of
// each number), compares with them, and gives its int32_t back only when
// asked (code()), which the exported shells do as they return.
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

class [[nodiscard]] CheckedStatus {
public:
    // Implicit, so that `return KESTREL_ERR_INVALID;` reads as before.
    constexpr CheckedStatus(int32_t code) noexcept : code_(code) {}  // NOLINT(google-explicit-constructor)
    // A bool is no status: `return false;` in a status function is a fault.
    CheckedStatus(bool) = delete;

    [[nodiscard]] constexpr int32_t code() const noexcept { return code_; }
    // For the guards' "%d" and a shell's return: never implicit.
    constexpr explicit operator int32_t() const noexcept { return code_; }

    friend constexpr bool operator==(CheckedStatus a, CheckedStatus b) noexcept = default;

private:
    int32_t code_;
};

[[nodiscard]] constexpr bool IsOk(CheckedStatus s) noexcept
{
    return s.code() == KESTREL_OK;
}

}  // namespace kestrel

// KESTREL_GUARD(expr) evaluates a status expression once and returns it from
// the enclosing function when it is not KESTREL_OK. expr may give either
// status form; a CheckedStatus goes up only from a function that returns one.
#define KESTREL_GUARD(expr)                                                                                            \
    do {                                                                                                               \
        if (const auto kestrel_guard_status_ = (expr); !::kestrel::IsOk(kestrel_guard_status_)) {                      \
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
