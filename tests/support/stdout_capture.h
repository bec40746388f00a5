// StdoutCapture collects what is written to standard output, where logging
// reports its own failures (it never logs them). Single-threaded use.
#ifndef KESTREL_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define KESTREL_TESTS_SUPPORT_STDOUT_CAPTURE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace kestrel::testing {

// Everything written to standard output (file descriptor 1) while alive.
// Output goes to an anonymous in-memory file, not a pipe, so no amount of
// it blocks the writer or is lost; the destructor restores standard output
// even when a failed assertion left Stop uncalled.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file_ = ::memfd_create("kestrel-stdout-capture", MFD_CLOEXEC);
        saved_ = ::dup(STDOUT_FILENO);
        if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0) {
            ADD_FAILURE() << "cannot capture standard output";
            Close();
        }
    }
    ~StdoutCapture() { (void)Stop(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Restores standard output and returns what was captured.
    std::string Stop()
    {
        if (saved_ < 0) {
            return text_;
        }
        std::fflush(stdout);
        (void)::dup2(saved_, STDOUT_FILENO);
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) {
            text_.append(buf, static_cast<size_t>(n));
        }
        Close();
        return text_;
    }

private:
    void Close()
    {
        if (saved_ >= 0) {
            (void)::close(saved_);
            saved_ = -1;
        }
        if (file_ >= 0) {
            (void)::close(file_);
            file_ = -1;
        }
    }

    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_STDOUT_CAPTURE_H
