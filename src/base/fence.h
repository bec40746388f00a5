// The fence of the exported shells: every extern "C" function runs its C++
// body through Fence, which maps a failed allocation (or any other
// exception a standard container may raise) to the function's failure
// result, so no exception crosses the C interface.
//
// The rule for an exported definition that is not a Fence shell: it must be
// exception-free by construction. It, and everything it calls, uses only C
// and OpenSSL calls, fixed-size or stack buffers, the floor's owners
// (UniquePtr, SecretBuffer, UniqueFd: none of them throws) and functions
// marked noexcept; nothing that may throw (a standard container or string
// that grows, operator new, std::function, a std::thread) runs on its path.
// When a change brings one in, the shell goes through Fence in the same
// change. A shell of either kind returns its status as int32_t: a folder's
// CheckedStatus becomes its code() there and nowhere else.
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
