// StdoutCapture collects what is written to standard output, where logging
// reports its own failures (it never logs them). Single-threaded use.
#ifndef KESTREL_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define KESTREL_TESTS_SUPPORT_STDOUT_CAPTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace kestrel::testing {

// Everything written to standard output (file descriptor 1) while alive.
// Output is read back through a pipe; keep it below the pipe's capacity.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (pipe2(fds_, O_NONBLOCK) != 0 || saved_ < 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        (void)dup2(fds_[1], STDOUT_FILENO);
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
        (void)dup2(saved_, STDOUT_FILENO);
        (void)close(saved_);
        saved_ = -1;
        (void)close(fds_[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof(buf))) > 0) {
            text_.append(buf, static_cast<size_t>(n));
        }
        (void)close(fds_[0]);
        return text_;
    }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
    std::string text_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_STDOUT_CAPTURE_H
