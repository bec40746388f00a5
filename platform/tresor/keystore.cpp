// The keystore pair on disk: reading and writing copies through the file
// callbacks, the opening and repair rules, and the commit protocol that
// keeps one valid copy at every instant.

#include <algorithm>
#include <cstdio>

#include "platform/tresor/internal.h"

namespace tresor {

namespace {

// One copy as read from disk.
struct Copy {
    CopyKind kind = CopyKind::Absent;
    // Valid and byte for byte the image the reader knew: bytes stay empty.
    bool known = false;
    std::vector<uint8_t> bytes;  // the image, when Valid and not known
    uint64_t generation = 0;
    std::array<uint8_t, kKeystoreIdLen> id{};
};

// Reads of a copy that should hold a known image are compared in pieces
// of this size, so the usual case (nothing changed) copies no whole image.
constexpr size_t kCompareChunk = 64 * 1024;

// Overwrites the bytes before clearing, since clear() alone sets the size to 0 and leaves the old
// contents in the heap buffer. An empty vector is a no-op, so callers can also pass one whose
// bytes were moved away.
void WipeVector(std::vector<uint8_t> &v)
{
    if (!v.empty()) {
        OPENSSL_cleanse(v.data(), v.size());
    }
    v.clear();
}

// ReadCopy reads path whole. A missing file, and a file shorter than the
// smallest complete image (zero-length among them), counts as absent: it
// cannot hold a key, and it is what a crash right after a truncating open,
// or while a new keystore is being written, leaves. A file that cannot be
// opened or read is unreadable; one that is read but does not verify is
// invalid.
Copy ReadCopy(const Instance &in, const std::string &path, const std::vector<uint8_t> *known)
{
    Copy c;
    const TresorCallbackTable &cb = in.cb;
    if (!cb.fexistFn(path.c_str())) {
        return c;
    }
    FILE *f = cb.fopenFn(path.c_str(), TRESOR_FILE_READ);
    if (f == nullptr) {
        c.kind = CopyKind::Unreadable;
        return c;
    }
    c.kind = CopyKind::Unreadable;
    long size = -1;
    if (cb.fseekFn(f, 0, SEEK_END) == 0) {
        size = cb.ftellFn(f);
    }
    if (size >= 0 && static_cast<unsigned long>(size) < kImageMinLen) {
        c.kind = CopyKind::Absent;
    } else if (size > 0 && static_cast<unsigned long>(size) > kImageMaxLen) {
        c.kind = CopyKind::Invalid;
    } else if (size > 0 && cb.fseekFn(f, 0, SEEK_SET) == 0) {
        const auto n = static_cast<size_t>(size);
        bool readOk = true;
        bool reread = true;
        if (known != nullptr && known->size() == n) {
            // The bytes we last wrote or read need no second verification,
            // and no copy of their own.
            std::vector<uint8_t> chunk(std::min(n, kCompareChunk));
            bool same = true;
            for (size_t off = 0; off < n && same; off += chunk.size()) {
                const size_t len = std::min(chunk.size(), n - off);
                readOk = cb.freadFn(chunk.data(), len, f) == 1;
                same = readOk && std::memcmp(chunk.data(), known->data() + off, len) == 0;
            }
            WipeVector(chunk);
            if (same) {
                c.kind = CopyKind::Valid;
                c.known = true;
                c.generation = ImageGeneration(*known);
                c.id = ImageId(*known);
                reread = false;
            } else {
                reread = readOk && cb.fseekFn(f, 0, SEEK_SET) == 0;
            }
        }
        if (reread) {
            std::vector<uint8_t> bytes(n);
            if (cb.freadFn(bytes.data(), bytes.size(), f) == 1) {
                c.kind = CopyKind::Invalid;
                if (VerifyImage(bytes)) {
                    c.kind = CopyKind::Valid;
                    c.generation = ImageGeneration(bytes);
                    c.id = ImageId(bytes);
                    c.bytes = std::move(bytes);
                } else {
                    WipeVector(bytes);
                }
            } else {
                WipeVector(bytes);
            }
        }
    }
    (void)cb.fcloseFn(f);
    return c;
}

// WriteCopy replaces path with image: a truncating open, one whole write, a
// flush that reaches the disk, a checked close.
bool WriteCopy(const Instance &in, const std::string &path, const std::vector<uint8_t> &image)
{
    const TresorCallbackTable &cb = in.cb;
    FILE *f = cb.fopenFn(path.c_str(), TRESOR_FILE_WRITE);
    if (f == nullptr) {
        return false;
    }
    bool ok = cb.fwriteFn(image.data(), image.size(), f) == 1;
    ok = ok && cb.fflushFn(f) == 0;
    // The close comes first in the expression so that the handle is released even after a failed
    // write. A failing close also spoils the copy, because buffered data may be lost there.
    ok = (cb.fcloseFn(f) == 0) && ok;
    return ok;
}

bool SameId(const Copy &c, const KeystoreState &st)
{
    return c.id == st.id;
}

// Creates a new keystore state with a fresh id and root secret.
TresorResult NewState(const Instance &in, KeystoreState *st)
{
    // One draw covers both values: the first kKeystoreIdLen bytes become the id, the following
    // kRootSecretLen bytes the root secret. If the draw fails, *st stays as it was.
    SecretBytes fresh(kKeystoreIdLen + kRootSecretLen);
    if (TresorResult r = DrawEntropy(in, {fresh.data(), fresh.size()}); r != TRESOR_OK) {
        return r;
    }
    KeystoreState s;
    // The first Commit on this state then writes generation 2.
    s.generation = 1;
    std::memcpy(s.id.data(), fresh.data(), kKeystoreIdLen);
    s.root = SecretBytes(fresh.data() + kKeystoreIdLen, kRootSecretLen);
    *st = std::move(s);
    return TRESOR_OK;
}

class ProcLock {
public:
    explicit ProcLock(Instance &in) : in_(in) { locked_ = !in_.broken && in_.cb.procLock(in_.procLock) == 0; }
    ~ProcLock()
    {
        if (locked_ && in_.cb.procUnlock(in_.procLock) != 0) {
            in_.broken = true;
            Log(in_, TRESOR_LOG_ERROR, "tresor: process unlock failed; the instance refuses further operations");
        }
    }
    ProcLock(const ProcLock &) = delete;
    ProcLock &operator=(const ProcLock &) = delete;
    bool ok() const { return locked_; }

private:
    Instance &in_;
    bool locked_ = false;
};

}  // namespace

// An instance given by SelectedInstance takes precedence; otherwise one shared instance is created
// at the first call. C++ runs that static initialisation once, even when several threads arrive
// together.
Instance &ProcessInstance()
{
    if (Instance *selected = SelectedInstance(); selected != nullptr) {
        return *selected;
    }
    // Never destroyed: a host may still close the instance from an exit
    // handler that runs after static destructors.
    static Instance *instance = new Instance;
    return *instance;
}

// RegisterCallbacks does not demand a log callback, so a missing one drops the message.
// withUserData decides which form of the callback is called.
void Log(const Instance &in, int level, const char *text)
{
    if (in.withUserData) {
        if (in.cb.log.withData != nullptr) {
            in.cb.log.withData(nullptr, level, nullptr, nullptr, 0, text);
        }
    } else if (in.cb.log.plain != nullptr) {
        in.cb.log.plain(level, nullptr, nullptr, 0, text);
    }
}

// The callback hands out its own block, which is copied and then returned through cleanupEntropy
// with the same length. On failure out is not written, so the caller must not use it.
TresorResult DrawEntropy(const Instance &in, std::span<uint8_t> out)
{
    uint8_t *block = nullptr;
    const auto n = static_cast<uint32_t>(out.size());
    if (!in.cb.getEntropy(&block, n) || block == nullptr) {
        return TRESOR_ERR_ENTROPY;
    }
    std::memcpy(out.data(), block, out.size());
    in.cb.cleanupEntropy(block, n);
    return TRESOR_OK;
}

ThreadLock::ThreadLock(Instance &in) : in_(in)
{
    locked_ = !in_.broken && in_.threadLock != nullptr && in_.cb.lock(in_.threadLock) == 0;
}

ThreadLock::~ThreadLock()
{
    if (locked_ && in_.cb.unlock(in_.threadLock) != 0) {
        in_.broken = true;
        Log(in_, TRESOR_LOG_ERROR, "tresor: unlock failed; the instance refuses further operations");
    }
}

TresorResult Ready(const Instance &in)
{
    if (!in.open) {
        return TRESOR_ERR_NOT_OPEN;
    }
    if (in.broken) {
        return TRESOR_ERR_LOCK;
    }
    return in.erased ? TRESOR_ERR_ERASED : TRESOR_OK;
}

// Asks Ready before locking because a closed instance has no lock: the caller then gets NOT_OPEN
// or ERASED rather than a lock error. When result() is TRESOR_OK the thread lock is held until
// this object goes out of scope.
ReadyLock::ReadyLock(Instance &in) : result_(Ready(in))
{
    if (result_ == TRESOR_OK) {
        lock_.emplace(in);
        if (!lock_->ok()) {
            result_ = TRESOR_ERR_LOCK;
        }
    }
}

TresorResult RegisterCallbacks(Instance &in, const TresorCallbackTable *table, bool withUserData)
{
    if (table == nullptr) {
        return TRESOR_ERR_PARAM;
    }
    // The table cannot change while the instance is open, because the lock handles must be
    // destroyed by the same callbacks that created them.
    if (in.open) {
        return TRESOR_ERR_ALREADY_OPEN;
    }
    const TresorCallbackTable &t = *table;
    const bool files = t.fopenFn && t.fcloseFn && t.freadFn && t.fwriteFn && t.fflushFn && t.fremoveFn && t.ftellFn &&
                       t.fseekFn && t.fexistFn;
    const bool locks = t.createLock && t.destroyLock && t.lock && t.unlock && t.createProcLock.plain &&
                       t.destroyProcLock && t.procLock && t.procUnlock;
    if (!files || !locks || !t.getEntropy || !t.cleanupEntropy) {
        return TRESOR_ERR_CALLBACKS;
    }
    // Copied by value, so the caller's table need not outlive the call.
    in.cb = t;
    in.withUserData = withUserData;
    in.haveCallbacks = true;
    return TRESOR_OK;
}

void CloseInstance(Instance &in)
{
    if (in.threadLock != nullptr) {
        in.cb.destroyLock(in.threadLock);
        in.threadLock = nullptr;
    }
    if (in.procLock != nullptr) {
        in.cb.destroyProcLock(in.procLock);
        in.procLock = nullptr;
    }
    in.domains.clear();
    in.state = KeystoreState{};
    in.pending.reset();
    WipeVector(in.lastImage);
    in.mainPath.clear();
    in.backupPath.clear();
    in.open = false;
    in.erased = false;
    in.broken = false;
}

TresorResult OpenInstance(Instance &in, const TresorKsfName *names)
{
    if (!in.haveCallbacks) {
        return TRESOR_ERR_NOT_OPEN;
    }
    if (in.open) {
        return TRESOR_ERR_ALREADY_OPEN;
    }
    if (names == nullptr || names->mainPath == nullptr || names->backupPath == nullptr || names->mainPath[0] == '\0' ||
        names->backupPath[0] == '\0') {
        return TRESOR_ERR_PARAM;
    }
    in.mainPath = names->mainPath;
    in.backupPath = names->backupPath;
    if (in.mainPath == in.backupPath) {
        return TRESOR_ERR_PARAM;
    }
    bool created = in.cb.createLock(&in.threadLock);
    if (!created) {
        in.threadLock = nullptr;
    }
    if (created) {
        created = in.withUserData ? in.cb.createProcLock.withData(in.userData.data(), &in.procLock)
                                  : in.cb.createProcLock.plain(&in.procLock);
        if (!created) {
            in.procLock = nullptr;
        }
    }
    if (!created) {
        CloseInstance(in);
        return TRESOR_ERR_LOCK;
    }

    TresorResult result = TRESOR_OK;
    {
        ThreadLock tl(in);
        ProcLock pl(in);
        if (!tl.ok() || !pl.ok()) {
            result = TRESOR_ERR_LOCK;
        } else {
            Copy main = ReadCopy(in, in.mainPath, nullptr);
            // A backup equal to a main copy that verified is valid too.
            Copy backup = ReadCopy(in, in.backupPath, main.kind == CopyKind::Valid ? &main.bytes : nullptr);
            if (main.kind == CopyKind::Absent && backup.kind == CopyKind::Absent) {
                // A new keystore: the backup first, then the main copy.
                KeystoreState st;
                result = NewState(in, &st);
                std::vector<uint8_t> image;
                if (result == TRESOR_OK && !SerializeImage(st, &image)) {
                    result = TRESOR_ERR_CRYPTO;
                }
                if (result == TRESOR_OK && !WriteCopy(in, in.backupPath, image)) {
                    result = TRESOR_ERR_IO;
                }
                if (result == TRESOR_OK) {
                    if (!WriteCopy(in, in.mainPath, image)) {
                        Log(in, TRESOR_LOG_WARN, "tresor: main keystore copy not written; repaired at the next open");
                    }
                    in.state = std::move(st);
                    in.lastImage = std::move(image);
                }
            } else if (main.kind != CopyKind::Valid && backup.kind != CopyKind::Valid) {
                Log(in, TRESOR_LOG_ERROR, "tresor: no keystore copy verifies; nothing written");
                result = TRESOR_ERR_NO_VALID_COPY;
            } else if (main.kind == CopyKind::Valid && backup.kind == CopyKind::Valid && main.id != backup.id) {
                Log(in, TRESOR_LOG_ERROR, "tresor: the keystore copies belong to different keystores");
                result = TRESOR_ERR_FOREIGN_COPY;
            } else {
                // The higher valid generation wins; on a tie the main copy.
                const bool useMain = main.kind == CopyKind::Valid &&
                                     (backup.kind != CopyKind::Valid || main.generation >= backup.generation);
                Copy &good = useMain ? main : backup;
                Copy &other = useMain ? backup : main;
                KeystoreState st;
                if (!ParseImage(good.bytes, &st, true)) {
                    result = TRESOR_ERR_NO_VALID_COPY;
                } else {
                    if (other.kind == CopyKind::Unreadable) {
                        // It may be the newer copy: left as it is, and
                        // commits refuse until it can be read again.
                        Log(in, TRESOR_LOG_WARN, "tresor: keystore copy unreadable; not repaired");
                    } else if (other.kind != CopyKind::Valid || (!other.known && other.bytes != good.bytes)) {
                        const std::string &path = useMain ? in.backupPath : in.mainPath;
                        if (WriteCopy(in, path, good.bytes)) {
                            Log(in, TRESOR_LOG_WARN, "tresor: keystore copy repaired from the other copy");
                        } else {
                            Log(in, TRESOR_LOG_WARN, "tresor: keystore copy could not be repaired");
                        }
                    }
                    in.state = std::move(st);
                    in.lastImage = std::move(good.bytes);
                }
            }
            WipeVector(main.bytes);
            WipeVector(backup.bytes);
        }
    }
    if (result != TRESOR_OK) {
        CloseInstance(in);
        return result;
    }
    in.open = true;
    return TRESOR_OK;
}

namespace {

// Adopt takes the newer image another writer committed (verified) as the
// state. A pending key goes along while its id is still free there; when
// the other writer took the id (possible only when the caller's exclusion
// between the create and this call lapsed) the key is dropped: nothing on
// disk or in a cipher text names it, and the id is the other writer's.
TresorResult Adopt(Instance &in, std::vector<uint8_t> &image)
{
    KeystoreState st;
    if (!ParseImage(image, &st, true)) {
        return TRESOR_ERR_NO_VALID_COPY;
    }
    if (in.pending) {
        const uint64_t index = KeyIndex(in.pending->domainId, in.pending->keyId);
        auto mine = in.state.keys.find(index);
        auto last = st.lastKeyIds.find(in.pending->domainId);
        const bool idFree =
            last == st.lastKeyIds.end() ? st.lastKeyIds.size() < TRESOR_MAX_KEYS : last->second < in.pending->keyId;
        if (mine != in.state.keys.end() && idFree && st.keys.size() < TRESOR_MAX_KEYS) {
            st.keys.emplace(index, std::move(mine->second));
            st.lastKeyIds[in.pending->domainId] = in.pending->keyId;
        } else {
            Log(in, TRESOR_LOG_ERROR, "tresor: another writer took the id of a created key not yet written; dropped");
            in.pending.reset();
        }
    }
    in.state = std::move(st);
    WipeVector(in.lastImage);
    in.lastImage = std::move(image);
    return TRESOR_OK;
}

}  // namespace

TresorResult Reload(Instance &in)
{
    Copy main = ReadCopy(in, in.mainPath, &in.lastImage);
    Copy backup = ReadCopy(in, in.backupPath, &in.lastImage);
    TresorResult result = TRESOR_OK;
    Copy *best = nullptr;
    for (Copy *c : {&main, &backup}) {
        if (c->kind != CopyKind::Valid) {
            continue;
        }
        if (!SameId(*c, in.state)) {
            result = TRESOR_ERR_FOREIGN_COPY;
        } else if (best == nullptr || c->generation > best->generation) {
            best = c;
        }
    }
    if (result == TRESOR_OK && best == nullptr) {
        // Both copies vanished or broke under an open instance: refuse to
        // write rather than guess.
        result = TRESOR_ERR_NO_VALID_COPY;
    }
    if (result == TRESOR_OK && best->generation > in.state.generation) {
        result = Adopt(in, best->bytes);
    }
    WipeVector(main.bytes);
    WipeVector(backup.bytes);
    return result;
}

TresorResult Commit(Instance &in, Change *change)
{
    ReadyLock tl(in);
    if (tl.result() != TRESOR_OK) {
        return tl.result();
    }
    ProcLock pl(in);
    if (!pl.ok()) {
        return TRESOR_ERR_LOCK;
    }
    // Another process may have committed since we last looked.
    Copy main = ReadCopy(in, in.mainPath, &in.lastImage);
    Copy backup = ReadCopy(in, in.backupPath, &in.lastImage);
    TresorResult result = TRESOR_OK;
    for (Copy *c : {&main, &backup}) {
        if (c->kind == CopyKind::Valid && !SameId(*c, in.state)) {
            result = TRESOR_ERR_FOREIGN_COPY;
        }
    }
    const bool anyValid = main.kind == CopyKind::Valid || backup.kind == CopyKind::Valid;
    if (result == TRESOR_OK && !anyValid) {
        result = TRESOR_ERR_NO_VALID_COPY;
    }
    if (result == TRESOR_OK && (main.kind == CopyKind::Unreadable || backup.kind == CopyKind::Unreadable)) {
        // A copy that cannot be read may hold a newer commit of another
        // process; writing over it could lose that commit's keys.
        Log(in, TRESOR_LOG_ERROR, "tresor: keystore copy unreadable; change refused");
        result = TRESOR_ERR_IO;
    }
    if (result == TRESOR_OK) {
        Copy &newest =
            (main.kind == CopyKind::Valid && (backup.kind != CopyKind::Valid || main.generation >= backup.generation))
                ? main
                : backup;
        if (newest.generation > in.state.generation) {
            result = Adopt(in, newest.bytes);
        }
    }
    if (result != TRESOR_OK) {
        WipeVector(main.bytes);
        WipeVector(backup.bytes);
        return result;
    }

    // The copy written first is the stale or invalid one, else the backup:
    // while it is being written the other still holds the last state.
    const bool mainCurrent = main.kind == CopyKind::Valid && main.generation == in.state.generation;
    const bool backupCurrent = backup.kind == CopyKind::Valid && backup.generation == in.state.generation;
    const bool mainFirst = !mainCurrent && backupCurrent;
    WipeVector(main.bytes);
    WipeVector(backup.bytes);

    if (change == nullptr) {
        if (!in.pending) {
            return TRESOR_OK;  // dropped by the reload: nothing to write
        }
    } else {
        result = change->Apply(in);
        if (result != TRESOR_OK) {
            return result;
        }
        if (change->Defer(in)) {
            // Written by the next commit (the activation) or the close.
            return TRESOR_OK;
        }
    }
    const uint64_t oldGeneration = in.state.generation;
    in.state.generation = oldGeneration + 1;
    std::vector<uint8_t> image;
    if (!SerializeImage(in.state, &image)) {
        in.state.generation = oldGeneration;
        if (change != nullptr) {
            change->Undo(in);
        }
        return TRESOR_ERR_CRYPTO;
    }
    const std::string &first = mainFirst ? in.mainPath : in.backupPath;
    const std::string &second = mainFirst ? in.backupPath : in.mainPath;
    if (!WriteCopy(in, first, image)) {
        // Nothing durable yet: the other copy holds the last state, and so
        // does memory once the change is undone (a pending key stays
        // pending).
        in.state.generation = oldGeneration;
        if (change != nullptr) {
            change->Undo(in);
        }
        WipeVector(image);
        Log(in, TRESOR_LOG_ERROR, "tresor: keystore copy not written; change abandoned");
        return TRESOR_ERR_IO;
    }
    // The pending key is durable with this copy.
    in.pending.reset();
    if (!WriteCopy(in, second, image)) {
        Log(in, TRESOR_LOG_WARN, "tresor: second keystore copy not written; repaired at the next open");
    }
    WipeVector(in.lastImage);
    in.lastImage = std::move(image);
    return TRESOR_OK;
}

TresorResult FlushPending(Instance &in)
{
    if (!in.pending) {
        return TRESOR_OK;
    }
    const TresorResult r = Commit(in, nullptr);
    if (r != TRESOR_OK) {
        // A key that never encrypted anything: losing it loses no data.
        Log(in, TRESOR_LOG_ERROR, "tresor: a created key never activated could not be written; dropped");
    }
    return r;
}

// Returns a pointer into in.domains, or null for an unknown id. Adding a domain can move the
// vector's storage and leave the pointer dangling.
const DomainInfo *FindDomain(const Instance &in, uint32_t domainId)
{
    for (const DomainInfo &d : in.domains) {
        if (d.domainId == domainId) {
            return &d;
        }
    }
    return nullptr;
}

// *err is set on every path and is TRESOR_OK exactly when the result is not null. The pointer
// refers to the record inside in.state, so it ends with the removal of the key or the replacement
// of the state by Reload or Commit.
KeyRecord *FindUsableKey(Instance &in, uint32_t domainId, uint32_t keyId, TresorResult *err)
{
    auto it = in.state.keys.find(KeyIndex(domainId, keyId));
    if (it == in.state.keys.end()) {
        *err = TRESOR_ERR_KEY_UNKNOWN;
        return nullptr;
    }
    if (!UnwrapKey(in.state, &it->second)) {
        *err = TRESOR_ERR_CRYPTO;
        return nullptr;
    }
    *err = TRESOR_OK;
    return &it->second;
}

}  // namespace tresor
