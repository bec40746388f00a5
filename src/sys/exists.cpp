/*
 * Turns one lstat call into three outcomes, sorting a failure by errno. A symbolic link at the end
 * counts as present, even when dangling.
 */
#include "sys/exists.h"

#include <cerrno>

namespace kestrel::sys {

LstatFn g_lstatForTest = nullptr;

Presence Examine(const char *path, struct stat *st) noexcept
{
    struct stat local {};
    struct stat *out = st != nullptr ? st : &local;
    const int r = g_lstatForTest != nullptr ? g_lstatForTest(path, out) : ::lstat(path, out);
    if (r == 0) {
        return Presence::kPresent;
    }
    return errno == ENOENT || errno == ENOTDIR ? Presence::kAbsent : Presence::kUnknown;
}

}  // namespace kestrel::sys
