// Model files for the kestrel-obf tests, written byte by byte so a test
// controls the exact header text (whitespace, member order, padding), and a
// runner for the command line as a child process.
#ifndef KESTREL_TESTS_KESTREL_OBF_MODEL_FILE_H
#define KESTREL_TESTS_KESTREL_OBF_MODEL_FILE_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace kobf_test {

struct TensorSpec {
    std::string name;
    std::string dtype;
    std::vector<uint64_t> shape;
};

inline uint64_t ElementSize(const std::string &dtype)
{
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") {
        return 8;
    }
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") {
        return 4;
    }
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") {
        return 2;
    }
    return 1;
}

inline uint64_t Bytes(const TensorSpec &t)
{
    uint64_t n = ElementSize(t.dtype);
    for (const uint64_t d : t.shape) {
        n *= d;
    }
    return n;
}

inline std::string ShapeJson(const std::vector<uint64_t> &shape)
{
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) {
            s += ',';
        }
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// ModelText lays tensors out back to back and returns the header text: the
// metadata member (metadataJson, "" for none) first, then the tensors, then
// padding spaces up to a multiple of 8 when pad is set.
inline std::string HeaderText(const std::vector<TensorSpec> &tensors, const std::string &metadataJson, bool pad)
{
    std::string h = "{";
    bool first = true;
    if (!metadataJson.empty()) {
        h += "\"__metadata__\":" + metadataJson;
        first = false;
    }
    uint64_t at = 0;
    for (const TensorSpec &t : tensors) {
        const uint64_t n = Bytes(t);
        if (!first) {
            h += ',';
        }
        h += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + ShapeJson(t.shape) +
             ",\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + n) + "]}";
        first = false;
        at += n;
    }
    h += "}";
    while (pad && (8 + h.size()) % 8 != 0) {
        h += ' ';
    }
    return h;
}

inline std::string LengthPrefix(uint64_t n)
{
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return out;
}

// RandomData returns n bytes of a fixed pseudo-random sequence.
inline std::string RandomData(uint64_t n, uint32_t seed)
{
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (uint64_t i = 0; i < n; i += 8) {
        const uint64_t v = gen();
        for (uint64_t k = 0; k < 8 && i + k < n; ++k) {
            out[i + k] = static_cast<char>(v >> (8 * k));
        }
    }
    return out;
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// WriteModel writes a model of the tensors with random data and returns the
// file's bytes.
inline std::string WriteModel(const std::string &path, const std::vector<TensorSpec> &tensors,
                              const std::string &metadataJson = "", bool pad = true, uint32_t seed = 1)
{
    const std::string h = HeaderText(tensors, metadataJson, pad);
    uint64_t total = 0;
    for (const TensorSpec &t : tensors) {
        total += Bytes(t);
    }
    const std::string bytes = LengthPrefix(h.size()) + h + RandomData(total, seed);
    WriteFile(path, bytes);
    return bytes;
}

// HeaderOf returns the header text of a model file's bytes.
inline std::string HeaderOf(const std::string &file)
{
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) {
        n = (n << 8) | static_cast<uint8_t>(file[i]);
    }
    return file.substr(8, n);
}

struct RunResult {
    int exitCode = -1;  // -1 when killed or timed out
    int signal = 0;     // the signal that killed it
    std::string out;
    std::string err;
};

// How the child starts besides its arguments: a umask, a file-size limit, a
// standard input read from the bytes given (through a pipe), and variables
// added to the environment.
struct StartOptions {
    int umask = -1;           // -1: the test's own
    long fileSizeLimit = -1;  // bytes, -1: none
    bool pipeStdin = false;
    std::string stdinBytes;        // at most a pipe's buffer (64 KiB)
    std::vector<std::string> env;  // NAME=value
};

// Start starts kestrel-obf with args in dir, stdout and stderr to files
// there (ForkProgram: the set-up only opens, duplicates and sets limits).
// The interrupting signals start at their defaults, as on a terminal: the
// tool keeps a signal its caller ignores ignored, and a test binary started
// from a background shell inherits SIGINT ignored.
inline pid_t Start(const std::string &dir, const std::vector<std::string> &args, const StartOptions &opts = {})
{
    const std::string outPath = dir + "/.stdout";
    const std::string errPath = dir + "/.stderr";
    std::vector<std::string> argv = {KOBF_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2] = {-1, -1};
    if (opts.pipeStdin) {
        if (::pipe(in) != 0 || ::write(in[1], opts.stdinBytes.data(), opts.stdinBytes.size()) !=
                                   static_cast<ssize_t>(opts.stdinBytes.size())) {
            return -1;
        }
        ::close(in[1]);
    }
    const pid_t pid = kestrel::testing::ForkProgram(std::move(argv), opts.env, [&] {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            (void)::signal(sig, SIG_DFL);
        }
        if (opts.umask >= 0) {
            ::umask(static_cast<mode_t>(opts.umask));
        }
        if (opts.fileSizeLimit >= 0) {
            const struct rlimit limit = {static_cast<rlim_t>(opts.fileSizeLimit),
                                         static_cast<rlim_t>(opts.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return false;
            }
        }
        if (in[0] >= 0 && ::dup2(in[0], 0) < 0) {
            return false;
        }
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return out >= 0 && err >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0 && ::chdir(dir.c_str()) == 0;
    });
    if (in[0] >= 0) {
        ::close(in[0]);
    }
    return pid;
}

// RunTool runs kestrel-obf with args in dir and waits at most timeout.
inline RunResult RunTool(const std::string &dir, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120), const StartOptions &opts = {})
{
    const kestrel::testing::ChildResult r = kestrel::testing::WaitChild(Start(dir, args, opts), timeout);
    RunResult out;
    out.exitCode = r.ExitCode();
    out.signal = r.Signal();
    out.out = ReadFile(dir + "/.stdout");
    out.err = ReadFile(dir + "/.stderr");
    ::unlink((dir + "/.stdout").c_str());
    ::unlink((dir + "/.stderr").c_str());
    return out;
}

}  // namespace kobf_test

#endif  // KESTREL_TESTS_KESTREL_OBF_MODEL_FILE_H
