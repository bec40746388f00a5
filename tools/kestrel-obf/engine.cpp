#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kestrel/obfuscation.h"
#include "text.h"
#include "unique_fd.h"

namespace kobf {
namespace {

// Copies of plain data move in pieces of this size, so they spread over the
// threads like tensors and the progress moves while they run.
constexpr uint64_t kCopyChunk = 64ULL << 20;

std::string Errno()
{
    return std::strerror(errno);
}

// PageBuffer is a thread's scratch tensor: anonymous memory in huge pages
// where the kernel has them, so a fresh 100 MiB buffer costs dozens of page
// faults rather than tens of thousands. Grows, never shrinks.
class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { Release(); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;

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

class MappedFile {
public:
    explicit MappedFile(const std::string &path) : path_(path)
    {
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd_) {
            throw Failure(path + ": cannot open: " + Errno());
        }
        if (::fstat(fd_.get(), &st_) != 0 || !S_ISREG(st_.st_mode)) {
            throw Failure(path + ": not a regular file");
        }
        size_ = static_cast<uint64_t>(st_.st_size);
        if (size_ == 0) {
            return;
        }
        void *p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
        if (p == MAP_FAILED) {
            throw Failure(path + ": cannot map: " + Errno());
        }
        map_ = static_cast<const uint8_t *>(p);
        // Every byte is read once, by several threads at different places.
        (void)::madvise(p, size_, MADV_WILLNEED);
    }
    ~MappedFile()
    {
        if (map_ != nullptr) {
            ::munmap(const_cast<uint8_t *>(map_), size_);
        }
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const uint8_t *data() const { return map_; }
    uint64_t size() const { return size_; }
    const struct stat &st() const { return st_; }

    Header ReadHeader() const
    {
        try {
            return ParseHeader(map_, size_);
        } catch (const Failure &f) {
            throw Failure(path_ + ": " + f.what());
        }
    }

private:
    std::string path_;
    UniqueFd fd_;
    struct stat st_ {};
    const uint8_t *map_ = nullptr;
    uint64_t size_ = 0;
};

// The name of a temporary file on disk that a signal must take away with it.
// Only the fallback path (no O_TMPFILE) and the instant between linking and
// renaming have one.
char g_tempPath[4200];
volatile sig_atomic_t g_haveTemp = 0;

extern "C" void RemoveTempAndDie(int sig)
{
    if (g_haveTemp) {
        ::unlink(g_tempPath);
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
    void Reserve(uint64_t size)
    {
        if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
            throw Failure(final_ + ": cannot size the output to " + std::to_string(size) + " bytes: " + Errno());
        }
        const int err = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(size));
        if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
            throw Failure(final_ + ": no room for " + std::to_string(size) + " bytes: " + std::strerror(err));
        }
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
            throw Failure(path + ": write failed: " + (n < 0 ? Errno() : std::string("no progress")));
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<uint64_t>(n);
    }
}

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

// Entries of the plan in the header's tensor order, checked against the file:
// the same tensors, dtypes and shapes on both sides.
std::vector<const PlanEntry *> MatchPlan(const Plan &plan, const Header &header, const std::string &path)
{
    std::map<std::string_view, const PlanEntry *> byName;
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

struct ObfuscatorDeleter {
    void operator()(WeightObfuscator *p) const { DestroyWeightObfuscator(p); }
};
using ObfuscatorPtr = std::unique_ptr<WeightObfuscator, ObfuscatorDeleter>;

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

struct Item {
    const TensorInfo *tensor = nullptr;  // null: a plain copy of data bytes
    const PlanEntry *entry = nullptr;
    uint64_t begin = 0;  // in the data region
    uint64_t len = 0;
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

// Items cover the whole data region: one per tensor to transform, and the
// bytes between them (kept tensors, padding) in copy chunks. Largest first,
// so the threads finish together.
std::vector<Item> MakeItems(const Header &header, const std::vector<const PlanEntry *> &entries)
{
    std::vector<Item> items;
    for (size_t i = 0; i < header.tensors.size(); ++i) {
        if (entries[i]->kind != kKeep) {
            items.push_back({&header.tensors[i], entries[i], header.tensors[i].begin, header.tensors[i].Bytes()});
        }
    }
    for (const auto &[from, to] : Uncovered(header, [&](size_t i) { return entries[i]->kind != kKeep; })) {
        for (uint64_t p = from; p < to; p += kCopyChunk) {
            items.push_back({nullptr, nullptr, p, std::min(kCopyChunk, to - p)});
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.len > b.len; });
    return items;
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
        PageBuffer buffer;
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= items.size() || failed.load()) {
                return;
            }
            try {
                body(items[i], buffer);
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

void Apply(WeightObfuscator *obj, const PlanEntry &entry, const uint8_t *src, uint64_t len, uint8_t *dst)
{
    const ObfOperation op = MakeOperation(entry);
    const int32_t status = ApplyWeightObfuscation(obj, src, static_cast<uint32_t>(len), &op, dst);
    if (status != 0) {
        throw Failure("tensor " + Quote(entry.name) + " (" + Describe(entry) + "): ApplyWeightObfuscation returned " +
                      std::to_string(status) + " (" + StatusText(status) + ")");
    }
}

}  // namespace

Header ReadModelHeader(const std::string &path)
{
    return MappedFile(path).ReadHeader();
}

void Transform(bool obfuscate, const Seed &seed, const Plan &plan, const std::string &in, const std::string &out,
               const RunOptions &options)
{
    const MappedFile input(in);
    const Header header = input.ReadHeader();
    const std::vector<const PlanEntry *> entries = MatchPlan(plan, header, in);
    const std::string digest = PlanDigest(plan);
    std::string text;
    if (obfuscate) {
        try {
            text = WithDigest(header, digest);
        } catch (const Failure &f) {
            throw Failure(in + ": " + f.what());
        }
    } else {
        const std::string found = DigestOf(header);
        if (found.empty()) {
            throw Failure(in + ": no plan digest in __metadata__: the file was not obfuscated by kestrel-obf");
        }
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
    struct stat outSt {};
    if (::stat(out.c_str(), &outSt) == 0 && outSt.st_dev == input.st().st_dev && outSt.st_ino == input.st().st_ino) {
        throw Failure(out + ": is the input file; write the output to another file");
    }

    const Obfuscators objects(seed, plan, obfuscate);
    const std::vector<Item> items = MakeItems(header, entries);
    const uint64_t outDataStart = 8 + text.size();
    const uint64_t outSize = outDataStart + header.dataSize;

    OutputFile output(out, input.st().st_mode & 0666);
    output.Reserve(outSize);
    const std::string prefix = EncodeLength(text.size()) + text;
    PwriteAll(output.fd(), reinterpret_cast<const uint8_t *>(prefix.data()), prefix.size(), 0, out);

    uint32_t transformed = 0;
    for (const Item &item : items) {
        transformed += item.tensor != nullptr ? 1 : 0;
    }
    Progress progress(options.progress, obfuscate ? "obfuscated" : "restored", header.dataSize, transformed);
    const uint8_t *data = input.data() + header.dataStart;
    RunItems(items, options.jobs, [&](const Item &item, PageBuffer &buffer) {
        const uint8_t *src = data + item.begin;
        if (item.tensor != nullptr) {
            uint8_t *scratch = buffer.Get(item.len);
            Apply(objects.For(item.entry), *item.entry, src, item.len, scratch);
            PwriteAll(output.fd(), scratch, item.len, outDataStart + item.begin, out);
        } else {
            PwriteAll(output.fd(), src, item.len, outDataStart + item.begin, out);
        }
        // Start writing this piece to disk now, while the other pieces are
        // computed: the closing fsync then waits for little more than the
        // last pieces (without this it waits for the whole file).
        (void)::sync_file_range(output.fd(), static_cast<off_t>(outDataStart + item.begin),
                                static_cast<off_t>(item.len), SYNC_FILE_RANGE_WRITE);
        progress.Add(item.len, item.tensor != nullptr ? 1 : 0);
    });
    output.Commit();
    progress.Finish(true);
}

uint32_t Verify(const Seed &seed, const Plan &plan, const std::string &original, const std::string &obfuscated,
                const RunOptions &options)
{
    const MappedFile orig(original);
    const MappedFile obf(obfuscated);
    const Header origHeader = orig.ReadHeader();
    const Header obfHeader = obf.ReadHeader();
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
        mismatch(0, "the header differs from the original's beyond the plan digest");
    }

    // Each tensor is found in the obfuscated file by name, so a changed
    // header still lets every tensor be compared.
    std::vector<Item> items;
    std::vector<const TensorInfo *> counterpart;
    for (size_t i = 0; i < origHeader.tensors.size(); ++i) {
        const TensorInfo &t = origHeader.tensors[i];
        const TensorInfo *o = obfHeader.Find(t.name);
        if (o == nullptr || o->dtype != t.dtype || o->shape != t.shape) {
            mismatch(t.begin + 1, "tensor " + Quote(t.name) + ": missing or of another dtype or shape");
            continue;
        }
        items.push_back({&t, entries[i], t.begin, t.Bytes()});
    }
    std::map<const TensorInfo *, const TensorInfo *> pair;
    for (const Item &item : items) {
        pair[item.tensor] = obfHeader.Find(item.tensor->name);
    }
    if (sameHeader) {
        // The bytes between tensors (padding) must be equal too.
        for (const auto &[from, to] : Uncovered(origHeader, [](size_t) { return true; })) {
            if (std::memcmp(orig.data() + origHeader.dataStart + from, obf.data() + obfHeader.dataStart + from,
                            to - from) != 0) {
                mismatch(from + 1, "the bytes between tensors at data offset " + std::to_string(from) + " differ");
            }
        }
    }
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.len > b.len; });

    const Obfuscators objects(seed, plan, false);
    Progress progress(options.progress, "verified", origHeader.dataSize, static_cast<uint32_t>(items.size()));
    const uint8_t *origData = orig.data() + origHeader.dataStart;
    const uint8_t *obfData = obf.data() + obfHeader.dataStart;
    RunItems(items, options.jobs, [&](const Item &item, PageBuffer &buffer) {
        const TensorInfo &o = *pair.at(item.tensor);
        const uint8_t *restored = obfData + o.begin;
        if (item.entry->kind != kKeep) {
            uint8_t *scratch = buffer.Get(item.len);
            Apply(objects.For(item.entry), *item.entry, restored, item.len, scratch);
            restored = scratch;
        }
        const std::string want = Sha256Hex(origData + item.begin, item.len);
        const std::string got = Sha256Hex(restored, item.len);
        if (want != got) {
            mismatch(item.begin + 1, "tensor " + Quote(item.tensor->name) + " (" + Describe(*item.entry) +
                                         "): restored SHA-256 " + got.substr(0, 16) +
                                         "... differs from the original's " + want.substr(0, 16) + "...");
        }
        progress.Add(item.len, 1);
    });
    progress.Finish(mismatches.empty());
    std::sort(mismatches.begin(), mismatches.end());
    for (const auto &[_, line] : mismatches) {
        std::fprintf(stderr, "kestrel-obf: %s\n", line.c_str());
    }
    return static_cast<uint32_t>(mismatches.size());
}

}  // namespace kobf
