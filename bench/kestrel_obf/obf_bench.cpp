// kestrel-obf on a generated 1 GiB model of F16 tensors ([4096, 4096] and
// [11008, 4096], every row and column kind), input in the page cache, output
// in the same directory, beside the baseline of the same durability: copying
// the file with cp --reflink=never and an fsync of the copy. Each tool
// iteration also times one baseline copy next to it, so the counter x_cp
// (tool time / copy time) stays honest when the disk drifts. Then each kind
// alone, in memory through ApplyWeightObfuscation, beside a memcpy.
//
// BM_Rounds interleaves, round by round, the tool with all cores and the
// fastest parallel copy of the same file into the same file system (pread +
// pwrite, or through shared mappings), and cp: run it with KOBF_BENCH_DIR on
// a tmpfs and on a disk.
//
// KOBF_BENCH_DIR chooses the directory (default TMPDIR or /tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "engine.h"
#include "kestrel/obfuscation.h"
#include "plan.h"
#include "safetensors.h"
#include "seed.h"

namespace {

using Clock = std::chrono::steady_clock;

// The file benchmarks share one lazily built model, whose plan gives each tensor a kind from this
// list in turn, and they write to the same output path, so each deletes its result before the next
// pass. The in-memory benchmarks share one pair of buffers and build their single plan entry with
// the same helper as the model. Times are taken by hand and passed to SetIterationTime, which lets
// an iteration run its paired baseline without adding it to the reported time. The ratio counters
// divide the summed times, not the ratios of single passes.
constexpr ObfType kKinds[] = {ROW_SHUFFLE,
                              COL_SHUFFLE,
                              CUSTOM_COL_SHUFFLE,
                              COL_SHUFFLE_ADD_IN,
                              MTP_COL_SHUFFLE,
                              COL_SHUFFLE_COEFFICIENT,
                              MTP_COL_SHUFFLE_COEFFICIENT,
                              SEGMENT_COL_SHUFFLE,
                              MOE_COL_SHUFFLE,
                              VL_COL_SHUFFLE};

// The byte count is rows * 4096 columns * 2 bytes per F16 value: 4096 rows make 32 MiB and 11008
// rows make 86 MiB.
kobf::PlanEntry EntryFor(const std::string &name, uint64_t rows, ObfType kind)
{
    kobf::PlanEntry e;
    e.name = name;
    e.dtype = "F16";
    e.shape = {rows, 4096};
    e.bytes = rows * 4096 * 2;
    e.kind = kind;
    e.axis = kind == ROW_SHUFFLE ? 0 : 1;
    const bool grouped = kind == SEGMENT_COL_SHUFFLE || kind == MOE_COL_SHUFFLE || kind == VL_COL_SHUFFLE;
    // DefaultWindow reads the shape and the axis, so both must be set before this line. The three
    // grouped kinds bypass it with 128, which divides 4096 evenly into 32.
    e.window = grouped ? 128 : kobf::DefaultWindow(kind, e.shape, e.axis);
    return e;
}

std::string BaseDir()
{
    const char *base = std::getenv("KOBF_BENCH_DIR");
    if (base == nullptr) {
        base = std::getenv("TMPDIR");
    }
    return base ? base : "/tmp";
}

// Model is the generated file and its plan, made once per run and removed
// at exit.
struct Model {
    kestrel::bench::ScratchDir scratch{"kobf_bench", BaseDir()};
    std::string dir = scratch.path();
    std::string in;
    std::string out;
    kobf::Plan plan;
    kobf::Seed seed;
    uint64_t bytes = 0;

    Model() : seed(RandomSeed())
    {
        in = dir + "/model.safetensors";
        out = dir + "/out.safetensors";
        plan.config.blockNum = 4;
        plan.config.shuffleRatio = 0.5;
        // 8 x [4096, 4096] and 9 x [11008, 4096]: 1030 MiB.
        std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
        uint64_t at = 0;
        for (int i = 0; i < 17; ++i) {
            const uint64_t rows = i % 2 == 0 && i < 16 ? 4096 : 11008;
            const kobf::PlanEntry e = EntryFor("layers." + std::to_string(i) + ".weight", rows, kKinds[i % 10]);
            header += ",\"" + e.name + "\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(rows) +
                      ",4096],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + e.bytes) + "]}";
            at += e.bytes;
            plan.entries.push_back(e);
        }
        header += "}";
        while ((8 + header.size()) % 8 != 0) {
            header += ' ';
        }
        bytes = at;
        WriteModel(header, at);
    }
    static kobf::Seed RandomSeed()
    {
        kobf::Seed s;
        if (!kestrel::IsOk(s.Resize(64)) || GenerateRandomBytes(64, s.data()) != 0) {
            std::exit(1);
        }
        return s;
    }

    void WriteModel(const std::string &header, uint64_t dataBytes) const
    {
        const int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string prefix = kobf::EncodeLength(header.size()) + header;
        // ok carries the first failure through every later step: once it is false, no more data is
        // written and the process exits at the end of the function.
        bool ok = fd >= 0 && ::write(fd, prefix.data(), prefix.size()) == static_cast<ssize_t>(prefix.size());
        // F16 values of a plausible weight range, varied so no two slices match.
        std::vector<uint16_t> chunk(size_t{8} << 20);
        // The xorshift state must not be zero, since zero would only ever produce zero. A fixed
        // start makes the file contents the same in every run.
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (uint64_t done = 0; ok && done < dataBytes; done += chunk.size() * 2) {
            for (uint16_t &v : chunk) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                // The low 14 bits are added to 0x2000, so the magnitude runs from 0x2000 (about
                // 0.0078) to 0x5fff (just under 512), below 0x7c00 where F16 infinities and NaNs
                // begin. The sign comes from bit 35 of x, outside the magnitude bits.
                v = static_cast<uint16_t>(0x2000 + (x & 0x3fff)) | static_cast<uint16_t>((x >> 20) & 0x8000);
            }
            // A chunk is 16 MiB, so the 1030 MiB take 64 full writes and a last one of 6 MiB; min
            // keeps that one from running past the promised size.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() * 2, dataBytes - done));
            ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        }
        // Syncing here puts the write-back of the generated file before the measurements instead
        // of during them.
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!ok) {
            std::fprintf(stderr, "cannot write %s\n", in.c_str());
            std::exit(1);
        }
    }
};

Model &TheModel()
{
    // The model is built on the first call, so a run whose selected benchmarks never ask for it
    // does not write the file.
    static Model m;
    return m;
}

// CopyAndFsync is the baseline: cp --reflink=never, then fsync of the copy.
double CopyAndFsync(const Model &m)
{
    const auto begin = Clock::now();
    const bool copied = kestrel::bench::RunToEnd({"cp", "--reflink=never", m.in, m.out}, nullptr);
    const int fd = ::open(m.out.c_str(), O_RDONLY);
    if (!copied || fd < 0 || ::fsync(fd) != 0) {
        std::fprintf(stderr, "cp baseline failed\n");
        std::exit(1);
    }
    ::close(fd);
    const double s = std::chrono::duration<double>(Clock::now() - begin).count();
    ::unlink(m.out.c_str());
    return s;
}

void BM_CpReflinkNeverFsync(benchmark::State &state)
{
    Model &m = TheModel();
    for (auto _ : state) {
        state.SetIterationTime(CopyAndFsync(m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}
// The count is fixed at 3 because each pass copies about 1 GiB; otherwise the library would choose
// the number itself.
BENCHMARK(BM_CpReflinkNeverFsync)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Obfuscate(benchmark::State &state)
{
    Model &m = TheModel();
    const unsigned jobs =
        state.range(0) == 0 ? std::max(1U, std::thread::hardware_concurrency()) : static_cast<unsigned>(state.range(0));
    double tool = 0;
    double copy = 0;
    for (auto _ : state) {
        copy += CopyAndFsync(m);
        const auto begin = Clock::now();
        kobf::Transform(true, m.seed, &m.plan, m.in, m.out, {jobs, kobf::ProgressStyle::kQuiet});
        const double s = std::chrono::duration<double>(Clock::now() - begin).count();
        tool += s;
        state.SetIterationTime(s);
        ::unlink(m.out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
    state.counters["jobs"] = jobs;
    state.counters["x_cp"] = tool / copy;
}
// 0 stands for all cores.
BENCHMARK(BM_Obfuscate)->ArgName("jobs")->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State &state)
{
    Model &m = TheModel();
    const unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    const std::string obf = m.dir + "/obf.safetensors";
    kobf::Transform(true, m.seed, &m.plan, m.in, obf, {jobs, kobf::ProgressStyle::kQuiet});
    double tool = 0;
    double copy = 0;
    for (auto _ : state) {
        copy += CopyAndFsync(m);
        const auto begin = Clock::now();
        kobf::Transform(false, m.seed, &m.plan, obf, m.out, {jobs, kobf::ProgressStyle::kQuiet});
        const double s = std::chrono::duration<double>(Clock::now() - begin).count();
        tool += s;
        state.SetIterationTime(s);
        ::unlink(m.out.c_str());
    }
    ::unlink(obf.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
    state.counters["jobs"] = jobs;
    state.counters["x_cp"] = tool / copy;
}
BENCHMARK(BM_Restore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- interleaved rounds beside the fastest parallel copy ----------------

// ParallelCopy copies the model with jobs threads in 64 MiB pieces, into a
// file whose blocks are reserved first, either by pread + pwrite or through
// shared mappings of both files; then fsync. The faster of the two is the
// copy the tool is held to.
double ParallelCopy(const Model &m, unsigned jobs, bool mapped)
{
    const auto begin = Clock::now();
    const int in = ::open(m.in.c_str(), O_RDONLY);
    const int out = ::open(m.out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    struct stat st {};
    if (in < 0 || out < 0 || ::fstat(in, &st) != 0 || ::posix_fallocate(out, 0, st.st_size) != 0) {
        std::fprintf(stderr, "parallel copy baseline failed\n");
        std::exit(1);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    constexpr uint64_t kPiece = 64ULL << 20;
    uint8_t *src = nullptr;
    uint8_t *dst = nullptr;
    if (mapped) {
        src = static_cast<uint8_t *>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0));
        dst = static_cast<uint8_t *>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0));
        if (src == MAP_FAILED || dst == MAP_FAILED) {
            std::exit(1);
        }
    }
    std::atomic<uint64_t> next{0};
    auto worker = [&] {
        std::vector<uint8_t> buf(mapped ? 0 : kPiece);
        for (;;) {
            const uint64_t at = next.fetch_add(kPiece);
            if (at >= size) {
                return;
            }
            const uint64_t n = std::min(kPiece, size - at);
            if (mapped) {
                std::memcpy(dst + at, src + at, n);
            } else if (::pread(in, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
                       ::pwrite(out, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                std::exit(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) {
        threads.emplace_back(worker);
    }
    worker();
    for (std::thread &t : threads) {
        t.join();
    }
    if (mapped) {
        ::munmap(src, size);
        ::munmap(dst, size);
    }
    (void)::fsync(out);
    ::close(in);
    ::close(out);
    const double s = std::chrono::duration<double>(Clock::now() - begin).count();
    ::unlink(m.out.c_str());
    return s;
}

double TimedTransform(const Model &m, unsigned jobs, kobf::OutputMode mode)
{
    kobf::RunOptions o{jobs, kobf::ProgressStyle::kQuiet};
    o.output = mode;
    const auto begin = Clock::now();
    kobf::Transform(true, m.seed, &m.plan, m.in, m.out, o);
    const double s = std::chrono::duration<double>(Clock::now() - begin).count();
    ::unlink(m.out.c_str());
    return s;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// BM_Rounds runs the baselines and the tool one after the other in each of
// five rounds, so a drifting disk moves them together; the ratios are per
// round, reported as median, min and max.
void BM_Rounds(benchmark::State &state)
{
    Model &m = TheModel();
    const unsigned jobs = std::max(1U, std::thread::hardware_concurrency());
    std::vector<double> xFastest;
    std::vector<double> xCp;
    std::vector<double> xPwriteMode;
    std::vector<double> tool;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            const double cp = CopyAndFsync(m);
            const double pwriteCopy = ParallelCopy(m, jobs, false);
            const double mappedCopy = ParallelCopy(m, jobs, true);
            const double obf = TimedTransform(m, jobs, kobf::OutputMode::kAuto);
            const double obfWrite = TimedTransform(m, jobs, kobf::OutputMode::kWrite);
            tool.push_back(obf);
            xFastest.push_back(obf / std::min(pwriteCopy, mappedCopy));
            xCp.push_back(obf / cp);
            xPwriteMode.push_back(obfWrite / std::min(pwriteCopy, mappedCopy));
        }
        state.SetIterationTime(Median(tool));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
    auto put = [&](const char *name, const std::vector<double> &v) {
        state.counters[std::string(name) + "_med"] = Median(v);
        state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
        state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
    };
    put("x_fastest_copy", xFastest);
    put("x_cp", xCp);
    put("pwrite_mode_x_fastest_copy", xPwriteMode);
    state.counters["jobs"] = jobs;
}
BENCHMARK(BM_Rounds)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- each kind alone, in memory, one [11008, 4096] F16 tensor ----------

constexpr uint64_t kRows = 11008;
constexpr uint64_t kTensorBytes = kRows * 4096 * 2;

struct Buffers {
    std::unique_ptr<uint8_t[]> src{new uint8_t[kTensorBytes]};
    std::unique_ptr<uint8_t[]> dst{new uint8_t[kTensorBytes]};
    Buffers()
    {
        for (uint64_t i = 0; i < kTensorBytes; ++i) {
            src[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        // new leaves the bytes untouched, so this write, like the fill of src, makes the system
        // map the pages now and not inside the first timed copy.
        std::memset(dst.get(), 1, kTensorBytes);
    }
};

Buffers &TheBuffers()
{
    static Buffers b;
    return b;
}

double TimedMemcpy()
{
    Buffers &b = TheBuffers();
    const auto begin = Clock::now();
    std::memcpy(b.dst.get(), b.src.get(), kTensorBytes);
    // The clobber makes the compiler treat the copied bytes as read, so it cannot drop the memcpy
    // whose result nobody looks at.
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

void BM_Memcpy(benchmark::State &state)
{
    for (auto _ : state) {
        state.SetIterationTime(TimedMemcpy());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTensorBytes));
}
BENCHMARK(BM_Memcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Kind(benchmark::State &state)
{
    Buffers &b = TheBuffers();
    const auto kind = static_cast<ObfType>(state.range(0));
    const kobf::PlanEntry e = EntryFor("t", kRows, kind);
    kobf::PlanConfig config;
    // These two values repeat those of the Model plan, so that the single-kind figures describe
    // the same settings as the whole-file ones.
    config.blockNum = 4;
    config.shuffleRatio = 0.5;
    const ObfConfig c = kobf::MakeConfig(e, config, true);
    const ObfOperation op = kobf::MakeOperation(e);
    // Only the seed is needed, but the first call to TheModel also generates the whole file, even
    // when just this benchmark is selected.
    const kobf::Seed &seed = TheModel().seed;
    std::unique_ptr<WeightObfuscator, void (*)(WeightObfuscator *)> obj(
        CreateWeightObfuscator(seed.data(), seed.size(), &c), DestroyWeightObfuscator);
    // First call builds and caches the list, as the first tensor of a model does.
    if (ApplyWeightObfuscation(obj.get(), b.src.get(), kTensorBytes, &op, b.dst.get()) != 0) {
        state.SkipWithError("ApplyWeightObfuscation failed");
        return;
    }
    double tool = 0;
    double copy = 0;
    for (auto _ : state) {
        copy += TimedMemcpy();
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(ApplyWeightObfuscation(obj.get(), b.src.get(), kTensorBytes, &op, b.dst.get()));
        benchmark::ClobberMemory();
        const double s = std::chrono::duration<double>(Clock::now() - begin).count();
        tool += s;
        state.SetIterationTime(s);
    }
    state.SetLabel(kobf::OpName(kind));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTensorBytes));
    state.counters["x_memcpy"] = tool / copy;
}
// Every kind but reshape_shuffle, which needs five dimensions.
BENCHMARK(BM_Kind)
    ->Apply([](benchmark::internal::Benchmark *b) {
        // The loop relies on the enum values between ROW_SHUFFLE and VL_COL_SHUFFLE being
        // consecutive; a kind added outside that range would not be measured.
        for (int k = ROW_SHUFFLE; k <= VL_COL_SHUFFLE; ++k) {
            if (k != RESHAPE_SHUFFLE) {
                b->Arg(k);
            }
        }
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
