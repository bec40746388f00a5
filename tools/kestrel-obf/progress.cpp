#include "progress.h"

#include <cstdio>
#include <unistd.h>

#include "text.h"

namespace kobf {

ProgressStyle ChooseStyle(bool quiet)
{
    if (quiet) {
        return ProgressStyle::kQuiet;
    }
    return ::isatty(STDERR_FILENO) ? ProgressStyle::kBar : ProgressStyle::kLines;
}

Progress::Progress(ProgressStyle style, std::string verb, uint64_t totalBytes, uint32_t totalTensors)
    : style_(style), verb_(std::move(verb)), totalBytes_(totalBytes), totalTensors_(totalTensors),
      begin_(std::chrono::steady_clock::now())
{
    // The thread starts in the constructor body, after all members are initialised, because Loop
    // uses them at once.
    if (style_ != ProgressStyle::kQuiet) {
        reporter_ = std::thread([this] { Loop(); });
    }
}

Progress::~Progress()
{
    Finish(false);
}

void Progress::Finish(bool ok)
{
    {
        // The flag changes under the mutex so that the reporter cannot test it, miss the wake-up
        // and sleep out another period. A second call returns here, which makes the destructor
        // harmless after an explicit Finish.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
    }
    wake_.notify_all();
    // A quiet run has no thread to join. Joining before the output below keeps two threads from
    // drawing at once.
    if (reporter_.joinable()) {
        reporter_.join();
    }
    if (style_ == ProgressStyle::kBar) {
        std::fputs("\r\x1b[K", stderr);
    }
    if (ok && style_ != ProgressStyle::kQuiet) {
        Draw(true);
    }
}

void Progress::Loop()
{
    const auto period = style_ == ProgressStyle::kBar ? std::chrono::milliseconds(200) : std::chrono::seconds(2);
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns false on a timeout, which is the cue to draw, and true once stop_ is set,
    // which ends the loop without waiting out the period.
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
        Draw(false);
    }
}

void Progress::Draw(bool last)
{
    const uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    const uint32_t tensors = tensors_.load(std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    const double fraction = totalBytes_ ? static_cast<double>(bytes) / static_cast<double>(totalBytes_) : 1.0;
    if (style_ == ProgressStyle::kJson) {
        // One JSON object a line on stderr, for a program watching the run.
        std::fprintf(stderr,
                     "{\"progress\":\"%s\",\"tensors\":%u,\"total_tensors\":%u,\"bytes\":%llu,"
                     "\"total_bytes\":%llu,\"seconds\":%.3f,\"done\":%s}\n",
                     verb_.c_str(), tensors, totalTensors_, static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(totalBytes_), seconds, last ? "true" : "false");
        std::fflush(stderr);
        return;
    }
    if (last) {
        std::fprintf(stderr, "kestrel-obf: %s %u tensors, %s in %.1f s (%s/s)\n", verb_.c_str(), tensors,
                     HumanBytes(static_cast<double>(bytes)).c_str(), seconds, HumanBytes(rate).c_str());
        return;
    }
    char left[32] = "?";
    if (rate > 0) {
        std::snprintf(left, sizeof left, "%.0f s", static_cast<double>(totalBytes_ - bytes) / rate);
    }
    if (style_ == ProgressStyle::kBar) {
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(fraction * kWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '.');
        std::fprintf(stderr, "\r\x1b[K%s [%s] %3.0f%%  %u/%u tensors  %s / %s  %s/s  %s left", verb_.c_str(),
                     bar.c_str(), fraction * 100, tensors, totalTensors_,
                     HumanBytes(static_cast<double>(bytes)).c_str(),
                     HumanBytes(static_cast<double>(totalBytes_)).c_str(), HumanBytes(rate).c_str(), left);
        std::fflush(stderr);
        return;
    }
    // Plain lines: one per tenth of the work at most, so a log stays short.
    const int decile = static_cast<int>(fraction * 10);
    if (decile == lastDecile_) {
        return;
    }
    lastDecile_ = decile;
    std::fprintf(stderr, "kestrel-obf: %s %u/%u tensors, %s of %s, %s/s, %s left\n", verb_.c_str(), tensors,
                 totalTensors_, HumanBytes(static_cast<double>(bytes)).c_str(),
                 HumanBytes(static_cast<double>(totalBytes_)).c_str(), HumanBytes(rate).c_str(), left);
}

}  // namespace kobf
