// One owner template for C resources: UniquePtr<T> is std::unique_ptr with
// the resource's own release function, picked by Deleter<T>. Specialise
// Deleter for a new type with KESTREL_DEFINE_DELETER next to the type's
// header include (OpenSSL types: base/openssl_ptr.h). UniqueFd owns a
// descriptor, where -1 means none.
#ifndef KESTREL_SRC_BASE_UNIQUE_H
#define KESTREL_SRC_BASE_UNIQUE_H

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace kestrel {

template <class T> struct Deleter;

template <class T> using UniquePtr = std::unique_ptr<T, Deleter<T>>;

#define KESTREL_DEFINE_DELETER(type, release)                                                                          \
    template <> struct Deleter<type> {                                                                                 \
        void operator()(type *p) const noexcept                                                                        \
        {                                                                                                              \
            if (p != nullptr) {                                                                                        \
                (void)release(p);                                                                                      \
            }                                                                                                          \
        }                                                                                                              \
    }

KESTREL_DEFINE_DELETER(FILE, std::fclose);
KESTREL_DEFINE_DELETER(DIR, ::closedir);

// MallocPtr owns memory from malloc/calloc/realloc.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// UniqueFd owns a file descriptor; -1 is "none" and 0 is a real descriptor.
// Not shared between threads.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            (void)::close(old);
        }
    }

private:
    int fd_ = -1;
};

}  // namespace kestrel

#endif  // KESTREL_SRC_BASE_UNIQUE_H
