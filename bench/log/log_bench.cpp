// One file record against the system calls it costs by design (open, lock,
// seek, write, unlock, close) done bare; console records against a bare
// printf of the same line. Standard output goes to /dev/null while a console
// benchmark runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "kestrel/log.h"

namespace {

// A scratch directory for the benchmark's log files, removed at exit.
kestrel::bench::ScratchDir &Dir()
{
    static kestrel::bench::ScratchDir dir("kestrel_log_bench", "/tmp");
    return dir;
}

// A record of the length the file writer produces for "bench record %d".
const char kRecord[] = "[2024-05-06-07:08:09] [INFO] [plover] [bench record 123456]\n";

void BM_BareRecordSyscalls(benchmark::State &state)
{
    const std::string path = Dir().path() + "/bare.log";
    (void)unlink(path.c_str());
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        (void)fcntl(fd, F_SETLKW, &lock);
        benchmark::DoNotOptimize(lseek(fd, 0, SEEK_END));
        benchmark::DoNotOptimize(write(fd, kRecord, sizeof(kRecord) - 1));
        lock.l_type = F_UNLCK;
        (void)fcntl(fd, F_SETLK, &lock);
        (void)close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRecordSyscalls);

void BM_FileRecord(benchmark::State &state)
{
    const std::string dir = Dir().path();
    if (KestrelInitLog("BENCH", (dir + "/b_run.log").c_str(), (dir + "/b_security.log").c_str(),
                       (dir + "/b_operation.log").c_str()) != 0) {
        state.SkipWithError("KestrelInitLog failed");
        return;
    }
    (void)unlink((dir + "/b_run.log").c_str());
    const LogWrapper saved = g_logWrapper;
    const uint64_t savedSize = g_maxLogSize;
    g_logWrapper = {KESTREL_LOG_INFO, KESTREL_LOG_TYPE_PLOVER, KestrelRunFileLog, KestrelSecFileLog, KestrelOpFileLog};
    g_maxLogSize = uint64_t{1} << 40;  // no rotation: the steady-state cost of one record
    int n = 123456;
    for (auto _ : state) {
        LogMsg(KESTREL_LOG_INFO, "bench record %d", n);
    }
    g_logWrapper = saved;
    g_maxLogSize = savedSize;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileRecord);

// Points standard output at /dev/null for one benchmark.
class StdoutToNull {
public:
    StdoutToNull()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        (void)dup2(null, STDOUT_FILENO);
        (void)close(null);
    }
    ~StdoutToNull()
    {
        std::fflush(stdout);
        (void)dup2(saved_, STDOUT_FILENO);
        (void)close(saved_);
    }

private:
    int saved_;
};

void BM_BarePrintf(benchmark::State &state)
{
    StdoutToNull redirect;
    int n = 123456;
    for (auto _ : state) {
        std::printf("[%s] [%s] [bench record %d]\n", "KESTREL", "INFO", n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePrintf);

void BM_ConsoleRecord(benchmark::State &state)
{
    StdoutToNull redirect;
    int n = 123456;
    for (auto _ : state) {
        LogMsg(KESTREL_LOG_INFO, "bench record %d", n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleRecord);

}  // namespace
