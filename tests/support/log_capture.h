// LogCapture collects the log records written while it lives (all levels):
// the run log, or all three logs (run, security, operation) when asked, and
// can append each record to a file as well. Has and Count match a record's
// text exactly, HasSubstring and CountSubstring match a part of it; each
// takes a level and a log kind to narrow the match. Records from other
// threads are collected too; read them after those threads end. Captures
// may nest: each one sees every record written while it lives.
#ifndef KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H
#define KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrel/log.h"

namespace kestrel::testing {

struct LogRecord {
    char kind;  // 'r' run, 's' security, 'o' operation
    int level;
    std::string text;
};

class LogCapture {
public:
    enum class Logs { kRun, kAll };

    explicit LogCapture(Logs logs = Logs::kRun, std::string mirrorFile = {})
        : saved_(g_logWrapper), logs_(logs), mirror_(std::move(mirrorFile))
    {
        {
            std::lock_guard<std::mutex> lock(Mu());
            Active().push_back(this);
        }
        g_logWrapper.logLevel = KESTREL_LOG_DEBUG;
        g_logWrapper.runLogFunc = &LogCapture::Run;
        if (logs == Logs::kAll) {
            g_logWrapper.secLogFunc = &LogCapture::Sec;
            g_logWrapper.opLogFunc = &LogCapture::Op;
        }
    }
    ~LogCapture()
    {
        g_logWrapper = saved_;
        std::lock_guard<std::mutex> lock(Mu());
        Active().erase(std::find(Active().begin(), Active().end(), this));
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogRecord> Records() const
    {
        std::lock_guard<std::mutex> lock(Mu());
        return records_;
    }
    // All gives the texts of the records, in order.
    std::vector<std::string> All() const
    {
        std::vector<std::string> out;
        for (const auto &r : Records()) {
            out.push_back(r.text);
        }
        return out;
    }
    // Text gives every record's text, one a line.
    std::string Text() const
    {
        std::string out;
        for (const auto &r : Records()) {
            out += r.text + "\n";
        }
        return out;
    }

    // level < 0 and kind 0 match any.
    size_t Count(const std::string &text, int level = -1, char kind = 0) const
    {
        return CountIf([&](const std::string &t) { return t == text; }, level, kind);
    }
    bool Has(const std::string &text, int level = -1, char kind = 0) const { return Count(text, level, kind) > 0; }
    size_t CountSubstring(const std::string &part, int level = -1, char kind = 0) const
    {
        return CountIf([&](const std::string &t) { return t.find(part) != std::string::npos; }, level, kind);
    }
    bool HasSubstring(const std::string &part, int level = -1, char kind = 0) const
    {
        return CountSubstring(part, level, kind) > 0;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(Mu());
        records_.clear();
    }

private:
    template <class Match> size_t CountIf(const Match &match, int level, char kind) const
    {
        size_t n = 0;
        for (const auto &r : Records()) {
            n += match(r.text) && (level < 0 || r.level == level) && (kind == 0 || r.kind == kind) ? 1 : 0;
        }
        return n;
    }

    static std::mutex &Mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<LogCapture *> &Active()
    {
        static std::vector<LogCapture *> active;
        return active;
    }
    static void Write(char kind, int level, const char *format, va_list args)
    {
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, args);
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        va_end(again);
        std::lock_guard<std::mutex> lock(Mu());
        for (LogCapture *c : Active()) {
            if (kind != 'r' && c->logs_ != Logs::kAll) {
                continue;
            }
            c->records_.push_back({kind, level, text});
            if (!c->mirror_.empty()) {
                std::ofstream(c->mirror_, std::ios::app) << kind << " " << level << " " << text << "\n";
            }
        }
    }
    static void Run(const char *, int level, const char *format, va_list args) { Write('r', level, format, args); }
    static void Sec(const char *, int level, const char *format, va_list args) { Write('s', level, format, args); }
    static void Op(const char *, int level, const char *format, va_list args) { Write('o', level, format, args); }

    LogWrapper saved_;
    Logs logs_;
    std::string mirror_;
    std::vector<LogRecord> records_;  // guarded by Mu()
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_LOG_CAPTURE_H
