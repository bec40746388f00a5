// LogCapture collects the run-log messages written while it lives (all
// levels), so a test can check which message a failure logged. Messages
// from other threads are collected too; read them after those threads end.
#ifndef KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H
#define KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/log.h"

namespace kestrel::testing {

class LogCapture {
public:
    LogCapture() : saved_(g_logWrapper)
    {
        Clear();
        g_logWrapper.logLevel = KESTREL_LOG_DEBUG;
        g_logWrapper.runLogFunc = &LogCapture::Record;
    }
    ~LogCapture() { g_logWrapper = saved_; }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> All() const
    {
        std::lock_guard<std::mutex> lock(Mu());
        return Messages();
    }
    bool Has(const std::string &msg) const
    {
        const auto all = All();
        return std::find(all.begin(), all.end(), msg) != all.end();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(Mu());
        Messages().clear();
    }

private:
    static std::mutex &Mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &Messages()
    {
        static std::vector<std::string> m;
        return m;
    }
    static void Record(const char *, int, const char *format, va_list args)
    {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, format, args);
        std::lock_guard<std::mutex> lock(Mu());
        Messages().emplace_back(buf);
    }
    LogWrapper saved_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H
