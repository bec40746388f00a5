// Progress of one run: workers add what they finished, a reporter thread
// draws a bar on a terminal (tensors, bytes, throughput, time left), prints
// a plain line now and then otherwise, and nothing when quiet.
#ifndef KESTREL_TOOLS_OBF_PROGRESS_H
#define KESTREL_TOOLS_OBF_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kobf {

// kJson: a JSON object a line on stderr, every two seconds and at the end.
enum class ProgressStyle { kQuiet, kLines, kBar, kJson };

// ChooseStyle: nothing when quiet, a bar when stderr is a terminal.
ProgressStyle ChooseStyle(bool quiet);

// Progress may be fed by any number of threads at once (Add); Start and
// Finish belong to the thread that owns the run.
class Progress {
public:
    Progress(ProgressStyle style, std::string verb, uint64_t totalBytes, uint32_t totalTensors);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Add(uint64_t bytes, uint32_t tensors)
    {
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
        tensors_.fetch_add(tensors, std::memory_order_relaxed);
    }
    // Finish stops the reporter; with ok it prints the closing summary.
    void Finish(bool ok);

private:
    void Loop();
    void Draw(bool last);

    const ProgressStyle style_;
    const std::string verb_;
    const uint64_t totalBytes_;
    const uint32_t totalTensors_;
    const std::chrono::steady_clock::time_point begin_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint32_t> tensors_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    int lastDecile_ = -1;
    std::thread reporter_;
};

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_PROGRESS_H
