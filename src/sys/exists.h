// Existence tests that tell "nothing is there" from "cannot tell". Part of
// the folder's interface.
#ifndef KESTREL_SRC_SYS_EXISTS_H
#define KESTREL_SRC_SYS_EXISTS_H

#include <sys/stat.h>

namespace kestrel::sys {

enum class Presence {
    kAbsent,   // no such name (ENOENT, or a path component is no directory)
    kPresent,  // lstat succeeded; *st holds the result
    kUnknown,  // lstat failed otherwise (EIO, ENOMEM, EACCES ...): errno set
};

// Examine lstat()s path. Only kAbsent may be taken as "missing": a
// transient failure must never let a caller create or skip over a file
// that is there.
[[nodiscard]] Presence Examine(const char *path, struct stat *st = nullptr) noexcept;

// A test seam: when set, Examine calls it instead of lstat. Left null in
// the shipped library; tests set it to inject a failure.
using LstatFn = int (*)(const char *path, struct stat *st);
extern LstatFn g_lstatForTest;

}  // namespace kestrel::sys

#endif  // KESTREL_SRC_SYS_EXISTS_H
