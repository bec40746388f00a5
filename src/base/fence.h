// The fence of the exported shells: every extern "C" function runs its C++
// body through Fence, which maps a failed allocation (or any other
// exception a standard container may raise) to the function's failure
// result, so no exception crosses the C interface.
#ifndef KESTREL_SRC_BASE_FENCE_H
#define KESTREL_SRC_BASE_FENCE_H

#include <new>
#include <type_traits>
#include <utility>

namespace kestrel {

// Fence returns body() or, when it throws, onFailure. R is the shell's
// result type (a status, a pointer, a bool).
template <class R, class Body> [[nodiscard]] R Fence(R onFailure, Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return onFailure;
    } catch (...) {
        return onFailure;
    }
}

// FenceVoid runs body() for a shell without a result.
template <class Body> void FenceVoid(Body &&body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
    }
}

}  // namespace kestrel

#endif  // KESTREL_SRC_BASE_FENCE_H
