#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <optional>
#include <thread>
#include <unordered_map>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/openssl_ptr.h"
#include "base/unique.h"
#include "kestrel/obfuscation.h"
#include "text.h"

namespace kestrel {
KESTREL_DEFINE_DELETER(WeightObfuscator, DestroyWeightObfuscator);
}  // namespace kestrel

namespace kobf {
namespace {

using kestrel::UniqueFd;

// Copies of plain data move in pieces of this size, so they spread over the
// threads like tensors and the progress moves while they run.
constexpr uint64_t kCopyChunk = 64ULL << 20;

std::string Errno()
{
    return std::strerror(errno);
}

// Buffer is a thread's scratch memory: anonymous memory in huge pages where
// the kernel has them, so a fresh 100 MiB buffer costs dozens of page faults
// rather than tens of thousands. Grows, never shrinks.
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { Release(); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    uint8_t *Get(uint64_t len)
    {
        if (len > size_) {
            Release();
            constexpr uint64_t kHuge = 2ULL << 20;
            const uint64_t size = (len + kHuge - 1) / kHuge * kHuge;
            void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw Failure("out of memory for a buffer of " + std::to_string(len) + " bytes");
            }
            (void)::madvise(p, size, MADV_HUGEPAGE);
            data_ = static_cast<uint8_t *>(p);
            size_ = size;
        }
        return data_;
    }

private:
    void Release()
    {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
            data_ = nullptr;
            size_ = 0;
        }
    }

    uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
};

// A worker's two buffers: what it read, and what it writes.
struct Scratch {
    Buffer in;
    Buffer out;
    Buffer spare;  // verify's copy of the original
};

// InputFile is a model file read with pread, never mapped: a file cut short
// while we read it gives a short read and one line, never SIGBUS. Opened
// without blocking, so a FIFO in its place is refused rather than waited on.
class InputFile {
public:
    explicit InputFile(const std::string &path) : path_(path)
    {
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd_) {
            throw Failure(path + ": cannot open: " + Errno());
        }
        if (::fstat(fd_.get(), &st_) != 0 || !S_ISREG(st_.st_mode)) {
            throw Failure(path + ": not a regular file");
        }
        size_ = static_cast<uint64_t>(st_.st_size);
        (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }
    const struct stat &st() const { return st_; }

    void ReadAt(uint8_t *p, uint64_t len, uint64_t off) const
    {
        while (len > 0) {
            const ssize_t n = ::pread(fd_.get(), p, std::min<uint64_t>(len, 1ULL << 30), static_cast<off_t>(off));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw Failure(path_ + ": read failed: " + Errno());
            }
            if (n == 0) {
                throw Failure(path_ + " changed during the run: it ends before byte " + std::to_string(off + len) +
                              ", which it held when the run began");
            }
            p += n;
            off += static_cast<uint64_t>(n);
            len -= static_cast<uint64_t>(n);
        }
    }

    Header ReadHeader() const
    {
        try {
            uint8_t prefix[8] = {};
            const uint64_t first = std::min<uint64_t>(8, size_);
            ReadAt(prefix, first, 0);
            uint64_t n = 0;
            for (int i = 7; i >= 0; --i) {
                n = (n << 8) | prefix[i];
            }
            // ParseHeader refuses a length past the file or the cap before
            // reading the text, so only a sane length is read here.
            const uint64_t textLen = size_ >= 8 && n <= size_ - 8 && n <= kMaxHeaderLen ? n : 0;
            std::vector<uint8_t> bytes(first + textLen);
            std::memcpy(bytes.data(), prefix, first);
            ReadAt(bytes.data() + first, textLen, first);
            return ParseHeader(bytes.data(), size_);
        } catch (const Failure &f) {
            const std::string what = f.what();
            throw Failure(what.starts_with(path_) ? what : path_ + ": " + what);
        }
    }

    // CheckUnchanged compares size and times with those of the start, so a
    // file rewritten in place during the run is not taken for the one read.
    void CheckUnchanged() const
    {
        struct stat now {};
        if (::fstat(fd_.get(), &now) != 0 || now.st_size != st_.st_size || now.st_mtim.tv_sec != st_.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != st_.st_mtim.tv_nsec || now.st_ctim.tv_sec != st_.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != st_.st_ctim.tv_nsec) {
            throw Failure(path_ + " changed during the run (its size or times are not those it had at the start); "
                                  "nothing was written");
        }
    }

private:
    std::string path_;
    UniqueFd fd_;
    struct stat st_ {};
    uint64_t size_ = 0;
};

// The name of a temporary file on disk that a signal must take away with it.
// Only the fallback path (no O_TMPFILE) and the instant between linking and
// renaming have one.
char g_tempPath[4200];
volatile sig_atomic_t g_haveTemp = 0;

// The model directory being built, which a signal takes away too.
char g_tempDir[4200];
volatile sig_atomic_t g_haveTempDir = 0;

// RemoveTreeAt removes name under dirfd and all it holds, with system calls
// only (it runs in a signal handler). Passes repeat until a directory reads
// empty, since removing entries while reading them may skip some.
void RemoveTreeAt(int dirfd, const char *name, int depth)
{
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        (void)::unlinkat(dirfd, name, 0);
        return;
    }
    alignas(8) char buf[4096];
    for (int pass = 0; pass < 64; ++pass) {
        bool any = false;
        (void)::lseek(fd, 0, SEEK_SET);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            for (long off = 0; off < n;) {
                struct Entry {
                    uint64_t ino;
                    int64_t next;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto *e = reinterpret_cast<const Entry *>(buf + off);
                off += e->reclen;
                if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) {
                    continue;
                }
                any = true;
                if (e->type == DT_DIR && depth < 16) {
                    RemoveTreeAt(fd, e->name, depth + 1);
                } else {
                    (void)::unlinkat(fd, e->name, 0);
                }
            }
        }
        if (!any) {
            break;
        }
    }
    ::close(fd);
    (void)::unlinkat(dirfd, name, AT_REMOVEDIR);
}

extern "C" void RemoveTempAndDie(int sig)
{
    if (g_haveTemp) {
        ::unlink(g_tempPath);
    }
    if (g_haveTempDir) {
        RemoveTreeAt(AT_FDCWD, g_tempDir, 0);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void SetTemp(const std::string &path)
{
    g_haveTemp = 0;
    std::snprintf(g_tempPath, sizeof g_tempPath, "%s", path.c_str());
    g_haveTemp = path.empty() || path.size() >= sizeof g_tempPath ? 0 : 1;
}

void InstallSignalCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = RemoveTempAndDie;
        sigemptyset(&sa.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            // A signal the caller ignores (nohup, a background job) stays ignored.
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
                (void)::sigaction(sig, &sa, nullptr);
            }
        }
    });
}

}  // namespace

void SetTempDir(const std::string &path)
{
    InstallSignalCleanup();
    g_haveTempDir = 0;
    std::snprintf(g_tempDir, sizeof g_tempDir, "%s", path.c_str());
    g_haveTempDir = path.empty() || path.size() >= sizeof g_tempDir ? 0 : 1;
}

namespace {

// OutputFile is the file being written: unnamed (O_TMPFILE) where the file
// system allows it, so an interrupted run leaves nothing at all; otherwise a
// hidden temporary name in the same directory, removed on failure. Commit
// flushes it and only then gives it the final name.
class OutputFile {
public:
    OutputFile(const std::string &finalPath, mode_t mode) : final_(finalPath), mode_(mode)
    {
        InstallSignalCleanup();
        const size_t slash = finalPath.rfind('/');
        dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
        base_ = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        if (base_.empty()) {
            throw Failure(finalPath + ": not a file name");
        }
        fd_ = UniqueFd(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_) {
            return;
        }
        std::string templ = dir_ + "/." + base_ + ".kestrel-obf-XXXXXX";
        fd_ = UniqueFd(::mkostemp(templ.data(), O_CLOEXEC));
        if (!fd_) {
            throw Failure(finalPath + ": cannot create a file in " + dir_ + ": " + Errno());
        }
        temp_ = templ;
        SetTemp(temp_);
    }
    ~OutputFile()
    {
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            SetTemp("");
        }
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    int fd() const { return fd_.get(); }

    // Reserve sizes the file and allocates its blocks, so a full disk shows
    // before any tensor is written (where the file system can allocate ahead).
    // Reserve allocates the output's blocks and sizes it, so a full disk
    // shows before any tensor is written. Returns whether the blocks are
    // reserved (not every file system can allocate ahead); only then may
    // the output be written through a shared mapping without SIGBUS.
    bool Reserve(uint64_t size)
    {
        const int err = size == 0 ? EINVAL : ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(size));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            throw Failure(final_ + ": no room for " + std::to_string(size) + " bytes: " + std::strerror(err));
        }
        if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
            throw Failure(final_ + ": cannot size the output to " + std::to_string(size) + " bytes: " + Errno());
        }
        return err == 0;
    }

    // InMemory: the output's file system keeps files in memory (tmpfs),
    // where writing through a mapping saves a copy; on a disk it is slower.
    bool InMemory() const
    {
        struct statfs fs {};
        return ::fstatfs(fd_.get(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    }

    void Commit()
    {
        if (::fchmod(fd_.get(), mode_) != 0 || ::fsync(fd_.get()) != 0) {
            throw Failure(final_ + ": cannot flush the output: " + Errno());
        }
        if (temp_.empty()) {
            LinkUnnamed();
        }
        if (::rename(temp_.c_str(), final_.c_str()) != 0) {
            throw Failure(final_ + ": cannot rename the finished output into place: " + Errno());
        }
        temp_.clear();
        SetTemp("");
        const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            (void)::fsync(dir.get());
        }
    }

private:
    void LinkUnnamed()
    {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string name =
                dir_ + "/." + base_ + ".kestrel-obf-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
            SetTemp(name);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = name;
                return;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        SetTemp("");
        throw Failure(final_ + ": cannot give the finished output a name in " + dir_ + ": " + Errno());
    }

    std::string final_;
    std::string dir_;
    std::string base_;
    mode_t mode_;
    UniqueFd fd_;
    std::string temp_;  // the name on disk while there is one
};

void PwriteAll(int fd, const uint8_t *p, uint64_t len, uint64_t off, const std::string &path)
{
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, std::min<uint64_t>(len, 1ULL << 30), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // EFBIG under a file-size limit arrives here (SIGXFSZ is ignored).
            throw Failure(path + ": write failed: " + (n < 0 ? Errno() : std::string("no progress")));
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
}

void PreadAll(int fd, uint8_t *p, uint64_t len, uint64_t off, const std::string &path)
{
    while (len > 0) {
        const ssize_t n = ::pread(fd, p, std::min<uint64_t>(len, 1ULL << 30), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw Failure(path + ": reading the output back failed: " + (n < 0 ? Errno() : std::string("short")));
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
}

// Sha256 is an incremental SHA-256, for tensors written in pieces.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new())
    {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw Failure("SHA-256 failed");
        }
    }

    void Add(const uint8_t *p, uint64_t len)
    {
        if (EVP_DigestUpdate(ctx_.get(), p, len) != 1) {
            throw Failure("SHA-256 failed");
        }
    }
    std::string Hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md, &mdLen) != 1) {
            throw Failure("SHA-256 failed");
        }
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < mdLen; ++i) {
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 15];
        }
        return hex;
    }

private:
    kestrel::UniquePtr<EVP_MD_CTX> ctx_;
};

std::string StatusText(int32_t status)
{
    switch (status) {
    case -1:
        return "refused: argument, list length or shape check";
    case -2:
        return "the index list or the shape does not fit the tensor";
    case -3:
        return "the transform produced another length than the tensor's";
    default:
        return "unknown status";
    }
}

using ObfuscatorPtr = kestrel::UniquePtr<WeightObfuscator>;

// Obfuscators holds one WeightObfuscator per distinct configuration the plan
// needs (most plans need one or a few), each shared by every thread: the
// object's list cache is guarded inside the library.
class Obfuscators {
public:
    Obfuscators(const Seed &seed, const Plan &plan, bool obfuscate)
    {
        for (const PlanEntry &e : plan.entries) {
            if (e.kind == kKeep) {
                continue;
            }
            const ObfConfig config = MakeConfig(e, plan.config, obfuscate);
            auto &slot = objects_[KeyOf(config)];
            if (!slot) {
                slot.reset(CreateWeightObfuscator(seed.data(), seed.size(), &config));
                if (!slot) {
                    throw Failure("CreateWeightObfuscator failed (out of memory)");
                }
            }
            byEntry_[&e] = slot.get();
        }
    }
    WeightObfuscator *For(const PlanEntry *e) const { return byEntry_.at(e); }

private:
    std::map<ConfigKey, ObfuscatorPtr> objects_;
    std::map<const PlanEntry *, WeightObfuscator *> byEntry_;
};

// Uncovered returns the spans of the data region that no selected tensor
// covers (kept tensors, padding), in order.
template <typename Selected>
std::vector<std::pair<uint64_t, uint64_t>> Uncovered(const Header &header, Selected selected)
{
    std::vector<std::pair<uint64_t, uint64_t>> covered;
    for (size_t i = 0; i < header.tensors.size(); ++i) {
        if (selected(i)) {
            covered.emplace_back(header.tensors[i].begin, header.tensors[i].end);
        }
    }
    std::sort(covered.begin(), covered.end());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t at = 0;
    for (const auto &[b, e] : covered) {
        if (b > at) {
            out.emplace_back(at, b);
        }
        at = std::max(at, e);
    }
    if (header.dataSize > at) {
        out.emplace_back(at, header.dataSize);
    }
    return out;
}

// Entries of the plan in the header's tensor order, checked against the file:
// the same tensors, dtypes and shapes on both sides.
std::vector<const PlanEntry *> MatchPlan(const Plan &plan, const Header &header, const std::string &path)
{
    std::unordered_map<std::string_view, const PlanEntry *> byName;
    for (const PlanEntry &e : plan.entries) {
        byName[e.name] = &e;
    }
    std::vector<const PlanEntry *> out;
    for (const TensorInfo &t : header.tensors) {
        const auto it = byName.find(t.name);
        if (it == byName.end()) {
            throw Failure(path + ": tensor " + Quote(t.name) + " is not in the plan");
        }
        const PlanEntry &e = *it->second;
        if (e.dtype != t.dtype || e.shape != t.shape) {
            throw Failure("tensor " + Quote(t.name) + ": the plan has " + e.dtype + " " + ShapeText(e.shape) + ", " +
                          path + " has " + t.dtype + " " + ShapeText(t.shape));
        }
        out.push_back(&e);
    }
    for (const PlanEntry &e : plan.entries) {
        if (header.Find(e.name) == nullptr) {
            throw Failure("the plan names tensor " + Quote(e.name) + ", which " + path + " does not hold");
        }
    }
    return out;
}

struct Item {
    const TensorInfo *tensor = nullptr;  // null: bytes between tensors
    const PlanEntry *entry = nullptr;    // null or keep: copied as they are
    size_t index = 0;                    // the tensor's position in the header
    uint64_t begin = 0;                  // in the data region
    uint64_t len = 0;
    bool part = false;  // a run of rows of a tensor split over several items
    bool first = true;  // the item that counts the tensor in the progress

    bool Transformed() const { return entry != nullptr && entry->kind != kKeep; }
    uint64_t RowBytes() const { return tensor->Bytes() / entry->shape[0]; }
    // Piece is the most bytes handled at once: a slice of a transformed
    // tensor (all of it when unsliced), or a copy chunk.
    uint64_t Piece() const
    {
        if (!Transformed()) {
            return std::min(len, kCopyChunk);
        }
        return entry->sliceRows == 0 ? len : std::min(len, entry->sliceRows * RowBytes());
    }
    // Rows is what the library is told axis 0 holds for n bytes: the slice's
    // rows when the tensor goes in parts, 0 (all of them) otherwise.
    uint64_t Rows(uint64_t n) const { return part || entry->sliceRows != 0 ? n / RowBytes() : 0; }
    // Scratch is what a worker holds for this item: two buffers of a piece
    // for a transform (read and written), one for a copy.
    uint64_t Scratch() const { return Transformed() ? 2 * Piece() : Piece(); }
};

// AddTensorItems adds the items of one tensor: itself, or runs of its rows
// of about a copy chunk when its kind treats the rows of axis 0 alike, so
// the threads share a large tensor. The test-only slice limit splits small
// tensors too, so the parts are exercised on small files.
void AddTensorItems(const TensorInfo &t, const PlanEntry *e, size_t i, std::vector<Item> &items, bool parts = true)
{
    // Without parts for balance, still parts past 1 GiB, so no thread holds
    // two buffers of a 4 GiB slice.
    const uint64_t split = std::min<uint64_t>(parts ? kCopyChunk : (1ULL << 30), MaxSliceBytes());
    if (e != nullptr && e->kind != kKeep && Sliceable(*e) && t.Bytes() > split) {
        const uint64_t rowBytes = t.Bytes() / e->shape[0];
        uint64_t rows = std::max<uint64_t>(1, split / rowBytes);
        if (e->sliceRows != 0) {
            rows = std::min(rows, e->sliceRows);
        }
        for (uint64_t r = 0; r < e->shape[0]; r += rows) {
            const uint64_t n = std::min(rows, e->shape[0] - r);
            items.push_back({&t, e, i, t.begin + r * rowBytes, n * rowBytes, true, r == 0});
        }
        return;
    }
    items.push_back({&t, e, i, t.begin, t.Bytes()});
}

// Items cover the whole data region: one per tensor, and the bytes between
// them (padding) in copy chunks. A large tensor whose kind treats the rows
// of axis 0 alike goes in runs of rows of about a copy chunk, so the
// threads share it. Largest first, so the threads finish together.
std::vector<Item> MakeItems(const Header &header, const std::vector<const PlanEntry *> &entries, bool parts)
{
    std::vector<Item> items;
    for (size_t i = 0; i < header.tensors.size(); ++i) {
        const TensorInfo &t = header.tensors[i];
        const PlanEntry *e = entries.empty() ? nullptr : entries[i];
        AddTensorItems(t, e, i, items, parts);
    }
    for (const auto &[from, to] : Uncovered(header, [](size_t) { return true; })) {
        for (uint64_t p = from; p < to; p += kCopyChunk) {
            items.push_back({nullptr, nullptr, 0, p, std::min(kCopyChunk, to - p)});
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.len > b.len; });
    return items;
}

// JobsWithin returns how many of jobs threads fit the scratch budget, each
// holding the scratch of the largest item; an item that alone needs more
// than the budget is refused before any work.
unsigned JobsWithin(const std::vector<Item> &items, unsigned jobs, uint64_t budget)
{
    uint64_t largest = 1;
    const Item *which = nullptr;
    for (const Item &item : items) {
        if (item.Scratch() > largest) {
            largest = item.Scratch();
            which = &item;
        }
    }
    if (largest > budget) {
        throw Failure("tensor " + Quote(which->tensor != nullptr ? which->tensor->name : "") + " needs " +
                      HumanBytes(static_cast<double>(largest)) + " of scratch memory, more than the " +
                      HumanBytes(static_cast<double>(budget)) + " of --max-memory");
    }
    return static_cast<unsigned>(std::clamp<uint64_t>(budget / largest, 1, std::max(1U, jobs)));
}

// RunItems runs body over the items on jobs threads, stopping at the first
// failure, whose message it then throws.
template <typename Body> void RunItems(const std::vector<Item> &items, unsigned jobs, Body body)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::string error;  // guarded by errorMutex
    auto worker = [&] {
        Scratch scratch;
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= items.size() || failed.load()) {
                return;
            }
            try {
                body(items[i], scratch);
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!failed.exchange(true)) {
                    error = dynamic_cast<const Failure *>(&e) ? e.what() : std::string("out of memory: ") + e.what();
                }
                return;
            }
        }
    };
    const unsigned n = std::max(1U, std::min<unsigned>(jobs, static_cast<unsigned>(items.size())));
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n; ++t) {
        threads.emplace_back(worker);
    }
    worker();
    for (std::thread &t : threads) {
        t.join();
    }
    if (failed.load()) {
        throw Failure(error);
    }
}

void Apply(WeightObfuscator *obj, const PlanEntry &entry, const uint8_t *src, uint64_t len, uint64_t rows, uint8_t *dst)
{
    const ObfOperation op = MakeOperation(entry, rows);
    const int32_t status = ApplyWeightObfuscation(obj, src, static_cast<uint32_t>(len), &op, dst);
    if (status != 0) {
        throw Failure("tensor " + Quote(entry.name) + " (" + Describe(entry) + "): ApplyWeightObfuscation returned " +
                      std::to_string(status) + " (" + StatusText(status) + ")");
    }
}

// ForEachPiece reads the item in pieces and hands each to fn with the bytes
// as they are in the input and, for a transformed tensor, as transformed.
// With direct (the item's place in a mapped output) the result is written
// there: copies are read straight into it, transforms write into it.
template <typename Fn>
void ForEachPiece(const Item &item, const InputFile &input, uint64_t dataStart, const Obfuscators *objects,
                  Scratch &scratch, Fn fn, uint8_t *direct = nullptr)
{
    const uint64_t piece = item.Piece();
    for (uint64_t done = 0; done < item.len || (item.len == 0 && done == 0); done += piece) {
        const uint64_t n = std::min(piece, item.len - done);
        const bool transform = item.Transformed() && n != 0 && objects != nullptr;
        uint8_t *in = direct != nullptr && !transform ? direct + done : scratch.in.Get(std::max<uint64_t>(n, 1));
        input.ReadAt(in, n, dataStart + item.begin + done);
        const uint8_t *result = in;
        if (transform) {
            uint8_t *out = direct != nullptr ? direct + done : scratch.out.Get(n);
            Apply(objects->For(item.entry), *item.entry, in, n, item.Rows(n), out);
            result = out;
        }
        fn(done, in, result, n);
        if (item.len == 0) {
            break;
        }
    }
}

// Mapping is a shared writable mapping of the output, unmapped on return.
class Mapping {
public:
    Mapping(int fd, uint64_t size, const std::string &path) : size_(size)
    {
        void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            throw Failure(path + ": cannot map the output: " + Errno());
        }
        data_ = static_cast<uint8_t *>(p);
    }
    ~Mapping() { ::munmap(data_, size_); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    uint8_t *data() const { return data_; }

private:
    uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
};

void CheckSeed(const Header &header, const Seed &seed, const std::string &path)
{
    if (SeedCheck(seed) != header.Meta(kSeedCheckKey)) {
        throw Failure(path + ": this is not the seed the file was obfuscated with (the seed check differs); "
                             "nothing was written");
    }
}

}  // namespace

// DirInMemory: the directory of path keeps its files in memory (tmpfs).
static bool DirInMemory(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

mode_t CurrentUmask()
{
    // Read once, before any thread runs: umask() can only be read by setting it.
    static const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

void CheckOutputPath(const std::string &out, const struct stat *input)
{
    struct stat lst {};
    if (::lstat(out.c_str(), &lst) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw Failure(out + ": cannot look at the output: " + Errno());
    }
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode) && ::stat(out.c_str(), &st) == 0 && input != nullptr && st.st_dev == input->st_dev &&
        st.st_ino == input->st_ino) {
        throw Failure(out + ": is the input file; write the output to another file");
    }
    if (S_ISLNK(lst.st_mode)) {
        // Renaming over it would replace the link itself (/dev/stdout, say)
        // by a regular file; what it points to would stay as it was.
        throw Failure(out + ": is a symbolic link, which kestrel-obf does not replace; name a file");
    }
    if (S_ISDIR(st.st_mode)) {
        throw Failure(out + ": is a directory; name the output file");
    }
    if (!S_ISREG(st.st_mode)) {
        throw Failure(out + ": exists and is not a regular file (a device, pipe, socket or a link to one); "
                            "kestrel-obf replaces only regular files");
    }
    if (input != nullptr && st.st_dev == input->st_dev && st.st_ino == input->st_ino) {
        throw Failure(out + ": is the input file; write the output to another file");
    }
}

void WriteFileAtomically(const std::string &path, const std::string &text, const struct stat *input)
{
    CheckOutputPath(path, input);
    OutputFile output(path, 0666 & ~CurrentUmask());
    PwriteAll(output.fd(), reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0, path);
    output.Commit();
}

std::string ReadTextFile(const std::string &path, const std::string &what, bool pipeAllowed)
{
    // Without blocking: a FIFO that nobody writes must not hang the open.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        throw Failure(path + ": cannot open the " + what + ": " + Errno());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw Failure(path + ": cannot look at the " + what + ": " + Errno());
    }
    const bool pipe = S_ISFIFO(st.st_mode);
    if (!S_ISREG(st.st_mode) && !(pipe && pipeAllowed)) {
        throw Failure(path + ": the " + what + " is not a regular file" + (pipeAllowed ? " or a pipe" : ""));
    }
    if (pipe) {
        // A pipe is read to its end: blocking from here on, and a FIFO
        // without a writer reads as empty at once.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            throw Failure(path + ": cannot read the " + what + ": " + Errno());
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxTextFile) {
            throw Failure(path + ": cannot read the " + what + ": larger than " + std::to_string(kMaxTextFile >> 20) +
                          " MiB");
        }
    }
    if (text.empty()) {
        throw Failure(path + ": the " + what + " is empty" + (pipe ? " (nothing wrote to the pipe)" : ""));
    }
    return text;
}

Header ReadModelHeader(const std::string &path, struct stat *st)
{
    const InputFile input(path);
    if (st != nullptr) {
        *st = input.st();
    }
    return input.ReadHeader();
}

Plan PlanOfFile(const Header &header, const std::string &path)
{
    const std::string format = header.Meta(kFormatKey);
    if (format.empty()) {
        throw Failure(path + ": carries no plan (written by an older kestrel-obf, or not obfuscated); give it with "
                             "--plan");
    }
    if (format != kFormatVersion) {
        throw Failure(path + ": format " + Quote(format) + " of kestrel-obf is not known to this version (it knows " +
                      std::string(kFormatVersion) + ")");
    }
    return LoadPlan(header.Meta(kPlanKey), path + ": the plan in __metadata__");
}

Summary Transform(bool obfuscate, const Seed &seed, const Plan *planGiven, const std::string &in,
                  const std::string &out, const RunOptions &options)
{
    const InputFile input(in);
    const Header header = input.ReadHeader();
    CheckOutputPath(out, &input.st());
    Plan plan;
    std::string text;
    if (obfuscate) {
        if (planGiven == nullptr) {
            throw Failure("obfuscate needs a plan");
        }
        plan = *planGiven;
    } else if (header.Meta(kFormatKey).empty()) {
        if (DigestOf(header).empty()) {
            throw Failure(in + ": no plan digest in __metadata__: the file was not obfuscated by kestrel-obf");
        }
        if (planGiven == nullptr) {
            throw Failure(in + ": carries no plan (an older kestrel-obf wrote it); give its plan with --plan");
        }
        plan = *planGiven;
    } else {
        plan = PlanOfFile(header, in);
        CheckSeed(header, seed, in);
        if (planGiven != nullptr) {
            plan = *planGiven;
        }
    }
    const std::vector<const PlanEntry *> entries = MatchPlan(plan, header, in);
    const std::string digest = PlanDigest(plan);
    Plan carried;  // the plan written into the output, in header order
    const std::string seedCheck = obfuscate ? SeedCheck(seed) : std::string();
    auto headerWith = [&](const Plan &p) {
        return WithBlock(header, {{std::string(kFormatKey), std::string(kFormatVersion)},
                                  {std::string(kSeedCheckKey), seedCheck},
                                  {std::string(kDigestKey), digest},
                                  {std::string(kPlanKey), InFileJson(p)}});
    };
    if (obfuscate) {
        carried.config = plan.config;
        carried.rules = plan.rules;
        for (const PlanEntry *e : entries) {
            carried.entries.push_back(*e);
            carried.entries.back().sha256 = std::string(64, '0');
        }
        try {
            text = headerWith(carried);
        } catch (const Failure &f) {
            throw Failure(in + ": " + f.what());
        }
    } else {
        const std::string found = DigestOf(header);
        if (found != digest) {
            throw Failure(in + ": obfuscated with another plan (digest " + found.substr(0, 16) +
                          "...), not with this one (" + digest.substr(0, 16) + "...)");
        }
        try {
            text = WithoutDigest(header);
        } catch (const Failure &f) {
            throw Failure(in + ": " + f.what());
        }
    }
    // The edited header must read back as the same tensors at the same
    // offsets; anything else is a fault of this tool, caught before writing.
    const Header edited = ParseHeaderText(text, header.dataSize);
    for (size_t i = 0; i < header.tensors.size(); ++i) {
        const TensorInfo &a = header.tensors[i];
        const TensorInfo &b = edited.tensors.at(i);
        if (a.name != b.name || a.begin != b.begin || a.end != b.end || a.dtype != b.dtype || a.shape != b.shape) {
            throw Failure("internal error: the edited header does not describe the same tensors");
        }
    }

    // Writing to a disk, the disk sets the pace and each tensor is hashed as
    // it is written; in memory, large tensors go in parts the threads share
    // and are hashed from the mapping afterwards. Restoring hashes nothing.
    const std::vector<Item> items = MakeItems(header, entries, !obfuscate || DirInMemory(out));
    const unsigned jobs = JobsWithin(items, options.jobs, options.maxMemory);
    const Summary summary = Summarize(plan);
    if (options.dryRun) {
        return summary;
    }
    const Obfuscators objects(seed, plan, obfuscate);
    const uint64_t outDataStart = 8 + text.size();
    const uint64_t outSize = outDataStart + header.dataSize;

    OutputFile output(out, input.st().st_mode & 0666 & ~CurrentUmask());
    const bool reserved = output.Reserve(outSize);
    // Write through a shared mapping where the output lives in memory and
    // its blocks are reserved (no SIGBUS for want of room); elsewhere pwrite.
    const bool viaMap = options.output == OutputMode::kMapped ||
                        (options.output == OutputMode::kAuto && reserved && outSize != 0 && output.InMemory());
    std::optional<Mapping> map;
    if (viaMap) {
        map.emplace(output.fd(), outSize, out);
    }

    uint32_t transformed = 0;
    for (const Item &item : items) {
        transformed += item.Transformed() ? 1 : 0;
    }
    std::vector<std::string> digests(header.tensors.size());
    // A model directory shares one progress over all its shards.
    std::optional<Progress> own;
    Progress *progress = options.sharedProgress;
    if (progress == nullptr) {
        own.emplace(options.progress, obfuscate ? "obfuscated" : "restored", header.dataSize, transformed);
        progress = &*own;
    }
    RunItems(items, jobs, [&](const Item &item, Scratch &scratch) {
        std::optional<Sha256> hash;
        if (obfuscate && item.tensor != nullptr && !item.part) {
            hash.emplace();  // a tensor in parts is hashed once they are all written
        }
        ForEachPiece(
            item, input, header.dataStart, &objects, scratch,
            [&](uint64_t at, const uint8_t *, const uint8_t *result, uint64_t n) {
                if (hash) {
                    hash->Add(result, n);
                }
                if (!map) {
                    PwriteAll(output.fd(), result, n, outDataStart + item.begin + at, out);
                }
                progress->Add(n, 0);
            },
            map ? map->data() + outDataStart + item.begin : nullptr);
        if (hash) {
            digests[item.index] = hash->Hex();
        }
        // Start writing this piece to disk now, while the other pieces are
        // computed: the closing fsync then waits for little more than the
        // last pieces (without this it waits for the whole file).
        if (!map) {
            (void)::sync_file_range(output.fd(), static_cast<off_t>(outDataStart + item.begin),
                                    static_cast<off_t>(item.len), SYNC_FILE_RANGE_WRITE);
        }
        progress->Add(0, item.Transformed() && item.first ? 1 : 0);
    });
    if (obfuscate) {
        std::vector<Item> parted;
        for (const Item &item : items) {
            if (item.part && item.first) {
                parted.push_back({item.tensor, nullptr, item.index, item.tensor->begin, item.tensor->Bytes()});
            }
        }
        RunItems(parted, jobs, [&](const Item &item, Scratch &scratch) {
            Sha256 hash;
            const uint64_t at = outDataStart + item.begin;
            if (map) {
                hash.Add(map->data() + at, item.len);
            } else {
                uint8_t *buf = scratch.in.Get(std::min(item.len, kCopyChunk));
                for (uint64_t done = 0; done < item.len; done += kCopyChunk) {
                    const uint64_t n = std::min(kCopyChunk, item.len - done);
                    PreadAll(output.fd(), buf, n, at + done, out);
                    hash.Add(buf, n);
                }
            }
            digests[item.index] = hash.Hex();
        });
        for (size_t i = 0; i < carried.entries.size(); ++i) {
            carried.entries[i].sha256 = digests[i];
        }
        const std::string final = headerWith(carried);
        if (final.size() != text.size()) {
            throw Failure("internal error: the header changed its length with the tensor digests");
        }
        text = final;
    }
    const std::string prefix = EncodeLength(text.size()) + text;
    if (map) {
        std::memcpy(map->data(), prefix.data(), prefix.size());
        map.reset();
    } else {
        PwriteAll(output.fd(), reinterpret_cast<const uint8_t *>(prefix.data()), prefix.size(), 0, out);
    }
    input.CheckUnchanged();
    output.Commit();
    if (own) {
        own->Finish(true);
    }
    return summary;
}

uint32_t Verify(const Seed &seed, const Plan *planGiven, const std::string &original, const std::string &obfuscated,
                const RunOptions &options)
{
    const InputFile orig(original);
    const InputFile obf(obfuscated);
    const Header origHeader = orig.ReadHeader();
    const Header obfHeader = obf.ReadHeader();
    Plan plan;
    if (!obfHeader.Meta(kFormatKey).empty()) {
        plan = PlanOfFile(obfHeader, obfuscated);
        CheckSeed(obfHeader, seed, obfuscated);
    } else if (planGiven == nullptr) {
        throw Failure(obfuscated + ": carries no plan (an older kestrel-obf wrote it, or it is not obfuscated); give "
                                   "its plan with --plan");
    }
    if (planGiven != nullptr) {
        plan = *planGiven;
    }
    const std::vector<const PlanEntry *> entries = MatchPlan(plan, origHeader, original);
    const std::string digest = PlanDigest(plan);
    const std::string found = DigestOf(obfHeader);
    if (found != digest) {
        throw Failure(obfuscated + (found.empty() ? ": no plan digest in __metadata__: not obfuscated by kestrel-obf"
                                                  : ": obfuscated with another plan, not with this one"));
    }

    std::mutex mismatchMutex;
    std::vector<std::pair<uint64_t, std::string>> mismatches;  // guarded by mismatchMutex, keyed by offset
    auto mismatch = [&](uint64_t where, std::string line) {
        std::lock_guard<std::mutex> lock(mismatchMutex);
        mismatches.emplace_back(where, std::move(line));
    };
    const bool sameHeader = WithoutDigest(obfHeader) == origHeader.text && obfHeader.dataSize == origHeader.dataSize;
    if (!sameHeader) {
        mismatch(0, "the header differs from the original's beyond the kestrel.obf. entries");
    }

    // Each tensor is found in the obfuscated file by name, so a changed
    // header still lets every tensor be compared; lengths are compared
    // before any byte is read.
    std::vector<Item> items;
    for (size_t i = 0; i < origHeader.tensors.size(); ++i) {
        const TensorInfo &t = origHeader.tensors[i];
        const TensorInfo *o = obfHeader.Find(t.name);
        if (o == nullptr || o->dtype != t.dtype || o->shape != t.shape || o->Bytes() != t.Bytes()) {
            mismatch(t.begin + 1, "tensor " + Quote(t.name) + ": missing, or of another dtype, shape or length");
            continue;
        }
        AddTensorItems(*o, entries[i], i, items);
    }
    if (sameHeader) {
        // The bytes between tensors (padding) must be equal too.
        for (const auto &[from, to] : Uncovered(origHeader, [](size_t) { return true; })) {
            for (uint64_t p = from; p < to; p += kCopyChunk) {
                items.push_back({nullptr, nullptr, 0, p, std::min(kCopyChunk, to - p)});
            }
        }
    }
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.len > b.len; });
    const unsigned jobs = JobsWithin(items, options.jobs, options.maxMemory / 3 * 2);

    const Obfuscators objects(seed, plan, false);
    Progress progress(options.progress, "verified", origHeader.dataSize, static_cast<uint32_t>(items.size()));
    RunItems(items, jobs, [&](const Item &item, Scratch &scratch) {
        // The same bytes of the tensor in the original (its parts sit at the
        // same distance from its start).
        const uint64_t origBegin = item.tensor != nullptr
                                       ? origHeader.tensors[item.index].begin + (item.begin - item.tensor->begin)
                                       : item.begin;
        bool same = true;
        ForEachPiece(item, obf, obfHeader.dataStart, &objects, scratch,
                     [&](uint64_t at, const uint8_t *, const uint8_t *restored, uint64_t n) {
                         uint8_t *w = scratch.spare.Get(std::max<uint64_t>(n, 1));
                         orig.ReadAt(w, n, origHeader.dataStart + origBegin + at);
                         same = same && std::memcmp(w, restored, n) == 0;
                         progress.Add(n, 0);
                     });
        if (!same) {
            // Keyed by the tensor's start: a tensor in parts is one difference.
            mismatch(item.tensor == nullptr ? origBegin + 1 : origHeader.tensors[item.index].begin + 1,
                     item.tensor == nullptr
                         ? "the bytes between tensors at data offset " + std::to_string(item.begin) + " differ"
                         : "tensor " + Quote(item.tensor->name) + " (" + Describe(*item.entry) +
                               "): restored, it differs from the original");
        }
        progress.Add(0, 1);
    });
    progress.Finish(mismatches.empty());
    std::sort(mismatches.begin(), mismatches.end());
    mismatches.erase(std::unique(mismatches.begin(), mismatches.end()), mismatches.end());
    for (const auto &[_, line] : mismatches) {
        std::fprintf(stderr, "kestrel-obf: %s\n", line.c_str());
    }
    return static_cast<uint32_t>(mismatches.size());
}

uint32_t VerifyDigests(const Seed *seed, const std::string &obfuscated, const RunOptions &options)
{
    const InputFile obf(obfuscated);
    const Header header = obf.ReadHeader();
    const Plan plan = PlanOfFile(header, obfuscated);
    if (seed != nullptr) {
        CheckSeed(header, *seed, obfuscated);
    }
    const std::vector<const PlanEntry *> entries = MatchPlan(plan, header, obfuscated);
    if (PlanDigest(plan) != DigestOf(header)) {
        throw Failure(obfuscated + ": the plan in __metadata__ does not match its digest");
    }
    std::vector<Item> items;
    for (size_t i = 0; i < header.tensors.size(); ++i) {
        // Read as kept: the digests are of the bytes as they stand.
        items.push_back({&header.tensors[i], nullptr, i, header.tensors[i].begin, header.tensors[i].Bytes()});
    }
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.len > b.len; });
    const unsigned jobs = JobsWithin(items, options.jobs, options.maxMemory);
    std::mutex mismatchMutex;
    std::vector<std::pair<uint64_t, std::string>> mismatches;  // guarded by mismatchMutex
    Progress progress(options.progress, "checked", header.dataSize, static_cast<uint32_t>(items.size()));
    RunItems(items, jobs, [&](const Item &item, Scratch &scratch) {
        Sha256 hash;
        ForEachPiece(item, obf, header.dataStart, nullptr, scratch,
                     [&](uint64_t, const uint8_t *bytes, const uint8_t *, uint64_t n) {
                         hash.Add(bytes, n);
                         progress.Add(n, 0);
                     });
        const std::string got = hash.Hex();
        const std::string &want = entries[item.index]->sha256;
        if (got != want) {
            std::lock_guard<std::mutex> lock(mismatchMutex);
            mismatches.emplace_back(item.begin, "tensor " + Quote(item.tensor->name) + ": SHA-256 " +
                                                    got.substr(0, 16) + "... differs from the recorded " +
                                                    want.substr(0, 16) + "...");
        }
        progress.Add(0, 1);
    });
    progress.Finish(mismatches.empty());
    std::sort(mismatches.begin(), mismatches.end());
    for (const auto &[_, line] : mismatches) {
        std::fprintf(stderr, "kestrel-obf: %s\n", line.c_str());
    }
    return static_cast<uint32_t>(mismatches.size());
}

}  // namespace kobf
