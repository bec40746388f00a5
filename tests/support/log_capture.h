// LogCapture collects the run-log messages written while it lives (all
// levels), so a test can check which message a failure logged, and at
// which level. Messages from other threads are collected too; read them
// after those threads end.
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

struct LogRecord {
    int level;
    std::string text;
};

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

    std::vector<LogRecord> Records() const
    {
        std::lock_guard<std::mutex> lock(Mu());
        return Store();
    }
    std::vector<std::string> All() const
    {
        std::vector<std::string> out;
        for (const auto &r : Records()) {
            out.push_back(r.text);
        }
        return out;
    }
    // Has returns true if a message is exactly msg (at level, when given).
    bool Has(const std::string &msg, int level = -1) const
    {
        const auto all = Records();
        return std::any_of(all.begin(), all.end(),
                           [&](const LogRecord &r) { return r.text == msg && (level < 0 || r.level == level); });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(Mu());
        Store().clear();
    }

private:
    static std::mutex &Mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<LogRecord> &Store()
    {
        static std::vector<LogRecord> m;
        return m;
    }
    static void Record(const char *, int level, const char *format, va_list args)
    {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, format, args);
        std::lock_guard<std::mutex> lock(Mu());
        Store().push_back({level, buf});
    }
    LogWrapper saved_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H
