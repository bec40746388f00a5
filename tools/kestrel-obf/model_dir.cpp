#include "model_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/unique.h"
#include "safetensors.h"
#include "text.h"

namespace kobf {
namespace {

using kestrel::UniqueFd;

std::string Errno()
{
    return std::strerror(errno);
}

std::string Join(const std::string &dir, const std::string &rel)
{
    return dir + "/" + rel;
}

// ListDir returns the names in a directory without . and .., sorted.
std::vector<std::string> ListDir(const std::string &dir)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        throw Failure(dir + ": cannot read the directory: " + Errno());
    }
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void Walk(const std::string &root, const std::string &rel, std::vector<std::string> &out)
{
    for (const std::string &n : ListDir(rel.empty() ? root : Join(root, rel))) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (::lstat(Join(root, r).c_str(), &st) != 0) {
            throw Failure(Join(root, r) + ": cannot look at it: " + Errno());
        }
        if (S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            Walk(root, r, out);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(r);
        } else {
            throw Failure(Join(root, r) + ": neither a regular file nor a directory; a model directory holds only "
                                          "those");
        }
    }
}

// ShardsOfIndex reads the shard names of an index, in order of first mention.
std::vector<std::string> ShardsOfIndex(const std::string &dir)
{
    const std::string path = Join(dir, kIndexFile);
    const std::string text = ReadTextFile(path, "index", false);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception &) {
        throw Failure(path + ": not valid JSON");
    }
    if (!j.is_object() || !j.contains("weight_map") || !j["weight_map"].is_object()) {
        throw Failure(path + ": no weight_map object");
    }
    std::vector<std::string> shards;
    std::set<std::string> seen;
    for (const auto &[name, file] : j["weight_map"].items()) {
        if (!file.is_string()) {
            throw Failure(path + ": the shard of tensor " + Quote(name) + " is not a file name");
        }
        const std::string f = file.get<std::string>();
        if (f.empty() || f.find('/') != std::string::npos || f == "." || f == "..") {
            throw Failure(path + ": shard " + Quote(f) + " is not a file name of the model directory");
        }
        if (seen.insert(f).second) {
            shards.push_back(f);
        }
    }
    std::sort(shards.begin(), shards.end());
    return shards;
}

// SubPlan is the part of a model's plan for one shard.
Plan SubPlan(const Plan &plan, const std::unordered_map<std::string, const PlanEntry *> &byName, const Header &header,
             const std::string &path, std::set<std::string> &used)
{
    Plan sub;
    sub.config = plan.config;
    sub.rules = plan.rules;
    for (const TensorInfo &t : header.tensors) {
        const auto it = byName.find(t.name);
        if (it == byName.end()) {
            throw Failure(path + ": tensor " + Quote(t.name) + " is not in the plan");
        }
        sub.entries.push_back(*it->second);
        used.insert(t.name);
    }
    return sub;
}

void Add(Summary &total, const Summary &s)
{
    total.tensors += s.tensors;
    total.bytes += s.bytes;
    total.transformedTensors += s.transformedTensors;
    total.transformedBytes += s.transformedBytes;
    total.hiddenBytes += s.hiddenBytes;
    total.keptTensors += s.keptTensors;
    total.keptBytes += s.keptBytes;
    for (std::vector<std::string> Summary::*v : {&Summary::largeKept, &Summary::notHidden, &Summary::sliced}) {
        (total.*v).insert((total.*v).end(), (s.*v).begin(), (s.*v).end());
    }
}

void CopyFile(const std::string &from, const std::string &to, mode_t umask)
{
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Failure(from + ": cannot open it as a regular file: " + Errno());
    }
    const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0666 & ~umask));
    if (!out) {
        throw Failure(to + ": cannot create: " + Errno());
    }
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
        const ssize_t n =
            ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::min<uint64_t>(left, 1ULL << 30), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw Failure(to + ": copying " + from + " failed: " + (n < 0 ? Errno() : std::string("it got shorter")));
        }
        left -= static_cast<uint64_t>(n);
    }
    if (::fsync(out.get()) != 0) {
        throw Failure(to + ": cannot flush: " + Errno());
    }
}

void RemoveTree(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR *d = ::opendir(path.c_str());
        if (d != nullptr) {
            std::vector<std::string> names;
            while (const dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") {
                    names.push_back(n);
                }
            }
            ::closedir(d);
            for (const std::string &n : names) {
                RemoveTree(Join(path, n));
            }
        }
        (void)::rmdir(path.c_str());
    } else {
        (void)::unlink(path.c_str());
    }
}

// TempDir is the output directory while it is built: a hidden name beside
// the final one, removed on failure, renamed into place by Commit.
class BuildDir {
public:
    BuildDir(const std::string &finalPath) : final_(finalPath)
    {
        std::string f = finalPath;
        while (f.size() > 1 && f.back() == '/') {
            f.pop_back();
        }
        final_ = f;
        const size_t slash = f.rfind('/');
        parent_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : f.substr(0, slash));
        const std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
        std::string templ = parent_ + "/." + base + ".kestrel-obf-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            throw Failure(finalPath + ": cannot create a directory in " + parent_ + ": " + Errno());
        }
        path_ = templ;
        SetTempDir(path_);
    }
    ~BuildDir()
    {
        if (!path_.empty()) {
            SetTempDir("");
            RemoveTree(path_);
        }
    }
    BuildDir(const BuildDir &) = delete;
    BuildDir &operator=(const BuildDir &) = delete;

    const std::string &path() const { return path_; }

    void Commit(mode_t mode)
    {
        if (::chmod(path_.c_str(), mode) != 0) {
            throw Failure(final_ + ": cannot set the mode of the output directory: " + Errno());
        }
        const UniqueFd self(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (self) {
            (void)::fsync(self.get());
        }
        // Over an empty directory of that name rename succeeds; over
        // anything else it fails, and nothing is merged.
        SetTempDir("");  // from here on it may become the final name
        if (::rename(path_.c_str(), final_.c_str()) != 0) {
            SetTempDir(path_);
            throw Failure(final_ + ": cannot rename the finished model directory into place: " + Errno());
        }
        path_.clear();
        const UniqueFd parent(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent) {
            (void)::fsync(parent.get());
        }
    }

private:
    std::string final_;
    std::string parent_;
    std::string path_;
};

void CheckOutputDir(const std::string &out, const std::string &in)
{
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw Failure(out + ": cannot look at the output: " + Errno());
    }
    if (!S_ISDIR(st.st_mode)) {
        throw Failure(out + ": exists and is not a directory; the output of a model directory is a directory");
    }
    struct stat inSt {};
    if (::stat(in.c_str(), &inSt) == 0 && inSt.st_dev == st.st_dev && inSt.st_ino == st.st_ino) {
        throw Failure(out + ": is the input directory; write the output to another directory");
    }
    if (!ListDir(out).empty()) {
        throw Failure(out + ": exists and is not empty; kestrel-obf writes a model directory whole and merges into "
                            "none");
    }
}

}  // namespace

bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ModelDir ScanModelDir(const std::string &dir)
{
    ModelDir m;
    m.dir = dir;
    std::vector<std::string> all;
    Walk(dir, "", all);
    const bool indexed = std::find(all.begin(), all.end(), kIndexFile) != all.end();
    if (indexed) {
        m.shards = ShardsOfIndex(dir);
    } else {
        for (const std::string &f : all) {
            if (f.find('/') == std::string::npos && f.ends_with(".safetensors")) {
                m.shards.push_back(f);
            }
        }
    }
    if (m.shards.empty()) {
        throw Failure(dir + ": no model here: no " + std::string(kIndexFile) + " and no *.safetensors file");
    }
    const std::set<std::string> shardSet(m.shards.begin(), m.shards.end());
    for (const std::string &s : m.shards) {
        if (std::find(all.begin(), all.end(), s) == all.end()) {
            throw Failure(Join(dir, s) + ": the index lists this shard, but it is not a file of the directory");
        }
    }
    for (const std::string &f : all) {
        if (shardSet.count(f) != 0) {
            continue;
        }
        if (f.ends_with(".safetensors")) {
            // Copied as it is, it would carry weights in the clear.
            throw Failure(Join(dir, f) + ": a model file the index does not list; remove it or list it");
        }
        m.others.push_back(f);
    }
    return m;
}

Plan MakeDirPlan(const ModelDir &model, const RuleSet &rules)
{
    Plan plan;
    plan.config = rules.config;
    plan.rules = rules.name;
    std::set<std::string> names;
    for (const std::string &s : model.shards) {
        const std::string path = Join(model.dir, s);
        Plan part = MakePlan(ReadModelHeader(path), rules);
        for (PlanEntry &e : part.entries) {
            if (!names.insert(e.name).second) {
                throw Failure(path + ": tensor " + Quote(e.name) + " is in another shard too");
            }
            plan.entries.push_back(std::move(e));
        }
    }
    return plan;
}

Summary TransformDir(bool obfuscate, const Seed &seed, const Plan *plan, const std::string &in, const std::string &out,
                     const RunOptions &options)
{
    const ModelDir model = ScanModelDir(in);
    CheckOutputDir(out, in);
    std::unordered_map<std::string, const PlanEntry *> byName;
    if (plan != nullptr) {
        for (const PlanEntry &e : plan->entries) {
            byName[e.name] = &e;
        }
    }
    // Every shard is checked against its part of the plan before anything
    // is written.
    std::vector<Plan> parts;
    std::set<std::string> used;
    for (const std::string &s : model.shards) {
        const std::string path = Join(in, s);
        if (plan != nullptr) {
            parts.push_back(SubPlan(*plan, byName, ReadModelHeader(path), path, used));
        }
    }
    if (plan != nullptr) {
        for (const PlanEntry &e : plan->entries) {
            if (used.count(e.name) == 0) {
                throw Failure("the plan names tensor " + Quote(e.name) + ", which no shard of " + in + " holds");
            }
        }
    }
    Summary total;
    RunOptions dry = options;
    dry.dryRun = true;
    uint64_t dataBytes = 0;
    for (size_t i = 0; i < model.shards.size(); ++i) {
        Add(total, Transform(obfuscate, seed, plan != nullptr ? &parts[i] : nullptr, Join(in, model.shards[i]),
                             Join(in, model.shards[i]) + ".never-written", dry));
        dataBytes += ReadModelHeader(Join(in, model.shards[i])).dataSize;
    }
    if (options.dryRun) {
        return total;
    }
    const mode_t umask = CurrentUmask();
    BuildDir build(out);
    for (const std::string &o : model.others) {
        if (o.ends_with("/")) {
            if (::mkdir(Join(build.path(), o).c_str(), 0777 & ~umask) != 0) {
                throw Failure(Join(out, o) + ": cannot create: " + Errno());
            }
        }
    }
    Progress progress(options.progress, obfuscate ? "obfuscated" : "restored", dataBytes,
                      static_cast<uint32_t>(total.transformedTensors));
    RunOptions shard = options;
    shard.sharedProgress = &progress;
    for (size_t i = 0; i < model.shards.size(); ++i) {
        (void)Transform(obfuscate, seed, plan != nullptr ? &parts[i] : nullptr, Join(in, model.shards[i]),
                        Join(build.path(), model.shards[i]), shard);
    }
    for (const std::string &o : model.others) {
        if (!o.ends_with("/")) {
            CopyFile(Join(in, o), Join(build.path(), o), umask);
        }
    }
    struct stat inSt {};
    const mode_t mode = ::stat(in.c_str(), &inSt) == 0 ? (inSt.st_mode & 0777) : 0755;
    build.Commit(mode & ~umask);
    progress.Finish(true);
    return total;
}

uint32_t VerifyDir(const Seed &seed, const Plan *plan, const std::string &original, const std::string &obfuscated,
                   const RunOptions &options)
{
    const ModelDir model = ScanModelDir(original);
    std::unordered_map<std::string, const PlanEntry *> byName;
    if (plan != nullptr) {
        for (const PlanEntry &e : plan->entries) {
            byName[e.name] = &e;
        }
    }
    std::set<std::string> used;
    uint32_t differences = 0;
    for (const std::string &s : model.shards) {
        const std::string path = Join(original, s);
        if (plan != nullptr) {
            const Plan part = SubPlan(*plan, byName, ReadModelHeader(path), path, used);
            differences += Verify(seed, &part, path, Join(obfuscated, s), options);
        } else {
            differences += Verify(seed, nullptr, path, Join(obfuscated, s), options);
        }
    }
    return differences;
}

uint32_t VerifyDigestsDir(const Seed *seed, const std::string &obfuscated, const RunOptions &options)
{
    const ModelDir model = ScanModelDir(obfuscated);
    uint32_t differences = 0;
    for (const std::string &s : model.shards) {
        differences += VerifyDigests(seed, Join(obfuscated, s), options);
    }
    return differences;
}

}  // namespace kobf
