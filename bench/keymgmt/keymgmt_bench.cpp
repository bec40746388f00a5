// EncryptData and DecryptData of a 256-byte secret in keystores that already
// hold 10, 1,000 and 10,000 keys (built with the component's image writer),
// each beside the bare file work every EncryptData must do at that size:
// one commit (both copies written whole, each followed by an fsync) and a
// durable replace of a file of the cipher text's size (a temporary file
// written and synced, renamed over the output, the directory synced). And
// TresorEncryptData / TresorDecryptData of 4 KiB beside a bare AES-256-GCM
// pass with one HKDF and the same salt and nonce draw.
//
// The keystore work is measured on disk: KESTREL_BENCH_DIR chooses the
// directory (default TMPDIR, else /var/tmp, which is rarely a tmpfs); the
// on_tmpfs counter says when the figures measure memory instead.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "bench_support.h"
#include "kestrel/keymgmt.h"
#include "kestrel/log.h"
#include "kestrel/util.h"
#include "platform/tresor/internal.h"

namespace {

// The benchmarks form two groups, both working in scratch directories that are removed afterwards.
// The first puts a prepared keystore image on disk under two names and calls the path-based
// functions on that directory, so the key count sets the amount of file work. The second opens the
// component once per benchmark run and passes 4 KiB buffers through it, so the timed loop holds
// only the data calls. Prepared images are cached by key count and shared by the encrypt, decrypt
// and bare file benchmarks, which therefore handle identical bytes.
constexpr uint32_t kDomain = KESTREL_KEYMGMT_DATA_DOMAIN;

std::string BenchBase()
{
    for (const char *var : {"KESTREL_BENCH_DIR", "TMPDIR"}) {
        if (const char *v = std::getenv(var); v != nullptr && v[0] != '\0') {
            return v;
        }
    }
    return "/var/tmp";
}

// Scratch directories removed at exit.
class BenchDir {
public:
    BenchDir() : dir_("kestrel_keymgmt_bench", BenchBase()) {}
    std::string operator/(const char *name) const { return dir_ / name; }
    const std::string &path() const { return dir_.path(); }
    bool OnTmpfs() const
    {
        struct statfs fs {};
        return ::statfs(path().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    }

private:
    kestrel::bench::ScratchDir dir_;
};

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes, bool sync)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The conditions run left to right: nothing is written without a descriptor, and the sync
    // follows the complete write. A short write counts as a failure, and any failure aborts, so
    // callers need no check.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        (sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
        std::abort();
    }
}

// An image with n active 112-byte keys in the data domain, made with the
// component's writer.
const std::vector<uint8_t> &ImageWithKeys(uint32_t n)
{
    // The library may call a benchmark function several times per argument, and the largest image
    // needs 10000 key wraps, so each size is built once. References into a std::map survive later
    // insertions, so callers can keep the one returned.
    static std::map<uint32_t, std::vector<uint8_t>> cache;
    auto it = cache.find(n);
    if (it != cache.end()) {
        return it->second;
    }
    tresor::KeystoreState st;
    st.generation = 1;
    st.id.fill(0x5C);
    st.root = tresor::SecretBytes(tresor::kRootSecretLen);
    std::memset(st.root.data(), 0x3A, st.root.size());
    // This must equal the highest id handed out by the loop below, which numbers its keys from 1
    // to n.
    st.lastKeyIds[kDomain] = n;
    std::vector<uint8_t> key(KESTREL_KEYMGMT_KEY_LEN, 0x77);
    for (uint32_t id = 1; id <= n; ++id) {
        tresor::KeyRecord rec;
        rec.domainId = kDomain;
        rec.keyId = id;
        rec.status = TRESOR_MK_ACTIVE;
        rec.keyLen = KESTREL_KEYMGMT_KEY_LEN;
        // GCM must not repeat a nonce under the same key, so the record's id, different for each
        // record, fills the first bytes and the rest stay zero.
        std::array<uint8_t, tresor::kGcmNonceLen> nonce{};
        tresor::PutU32(nonce.data(), id);
        if (!tresor::WrapKey(st, nonce, key, &rec)) {
            std::abort();
        }
        st.keys.emplace(tresor::KeyIndex(kDomain, id), std::move(rec));
    }
    std::vector<uint8_t> image;
    if (!tresor::SerializeImage(st, &image)) {
        std::abort();
    }
    // emplace returns the position of the new entry, so the caller gets the cached image and not
    // the local that was just moved from.
    return cache.emplace(n, std::move(image)).first->second;
}

void Quiet()
{
    // The level is global and is not restored, so it stays at critical for the benchmarks that
    // follow.
    g_logWrapper.logLevel = KESTREL_LOG_CRITICAL;
}

void BM_EncryptData(benchmark::State &state)
{
    Quiet();
    BenchDir dir;
    const auto &image = ImageWithKeys(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> secret(256, 0x42);
    const std::string out = dir / "secret.enc";
    for (auto _ : state) {
        // Every call adds a key: start each from the same keystore.
        state.PauseTiming();
        WriteFile(dir / "data.ks", image, false);
        WriteFile(dir / "data_back.ks", image, false);
        state.ResumeTiming();
        if (EncryptData(dir.path().c_str(), secret.data(), 256, out.c_str()) != 0) {
            state.SkipWithError("EncryptData failed");
            break;
        }
    }
    state.counters["image_bytes"] = static_cast<double>(image.size());
    state.counters["on_tmpfs"] = dir.OnTmpfs() ? 1 : 0;
}

void BM_DecryptData(benchmark::State &state)
{
    Quiet();
    BenchDir dir;
    const auto &image = ImageWithKeys(static_cast<uint32_t>(state.range(0)));
    WriteFile(dir / "data.ks", image, false);
    WriteFile(dir / "data_back.ks", image, false);
    std::vector<uint8_t> secret(256, 0x42);
    const std::string file = dir / "secret.enc";
    // One encryption outside the loop produces the file that every iteration then decrypts.
    if (EncryptData(dir.path().c_str(), secret.data(), 256, file.c_str()) != 0) {
        state.SkipWithError("EncryptData failed");
        return;
    }
    std::vector<uint8_t> plain(256);
    for (auto _ : state) {
        // The length is passed by address, with the buffer's capacity as its input value, so it is
        // set again for each call instead of carrying over what the last one left there.
        uint32_t len = 256;
        if (DecryptData(dir.path().c_str(), file.c_str(), plain.data(), &len) != 0) {
            state.SkipWithError("DecryptData failed");
            break;
        }
    }
}

// What one commit costs the disk at this size, done bare.
void BM_BareCommitFiles(benchmark::State &state)
{
    BenchDir dir;
    const auto &image = ImageWithKeys(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        // WriteFile truncates first, so each pass writes the full image again under the same two
        // names.
        WriteFile(dir / "bare_a", image, true);
        WriteFile(dir / "bare_b", image, true);
    }
}

// The baseline of EncryptData: the bare commit, then the durable replace of
// an output of the cipher text's size (256 + 80 bytes), as the call does it.
void BM_EncryptDataBaseline(benchmark::State &state)
{
    BenchDir dir;
    const auto &image = ImageWithKeys(static_cast<uint32_t>(state.range(0)));
    const std::vector<uint8_t> cipher(256 + TRESOR_CIPHER_OVERHEAD, 0x24);
    const std::string out = dir / "bare_out";
    const std::string tmp = dir / "bare_out.tmp";
    for (auto _ : state) {
        WriteFile(dir / "bare_a", image, true);
        WriteFile(dir / "bare_b", image, true);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, cipher.data(), cipher.size()) != static_cast<ssize_t>(cipher.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), out.c_str()) != 0) {
            std::abort();
        }
        const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0 || ::close(dfd) != 0) {
            std::abort();
        }
    }
    state.counters["on_tmpfs"] = dir.OnTmpfs() ? 1 : 0;
}

BENCHMARK(BM_EncryptData)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptDataBaseline)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptData)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCommitFiles)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 4 KiB through the open component ----

class OpenComponent {
public:
    OpenComponent()
    {
        Quiet();
        const std::string main = dir_ / "data.ks";
        const std::string backup = dir_ / "data_back.ks";
        // names holds bare pointers into main and backup, which is why the two paths are named
        // locals and not temporaries.
        const KsfNameRecord names{main.c_str(), backup.c_str(), nullptr};
        // The master key is created only if InitTresor succeeded, because || stops at the first
        // failure.
        if (InitTresor(&names) != 0 || CreateMkForDomain(kDomain) != 0) {
            std::abort();
        }
    }
    // The destructor body runs before dir_ is destroyed, so the component is shut down before its
    // files are deleted.
    ~OpenComponent() { UnInitTresor(); }

private:
    BenchDir dir_;
};

void BM_TresorEncrypt4K(benchmark::State &state)
{
    OpenComponent component;
    std::vector<uint8_t> data(4096, 0x11);
    const ByteBuf plain{data.data(), 4096};
    for (auto _ : state) {
        ByteBuf cipher{};
        if (TresorEncryptData(kDomain, 9, &plain, &cipher) != 0) {
            state.SkipWithError("TresorEncryptData failed");
            break;
        }
        benchmark::DoNotOptimize(cipher.data);
        // Each call fills a fresh ByteBuf, so it has to be released in every iteration; the
        // release is part of the measured time.
        SecureFreeBytes(&cipher);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_TresorDecrypt4K(benchmark::State &state)
{
    OpenComponent component;
    std::vector<uint8_t> data(4096, 0x11);
    const ByteBuf plain{data.data(), 4096};
    ByteBuf cipher{};
    if (TresorEncryptData(kDomain, 9, &plain, &cipher) != 0) {
        state.SkipWithError("TresorEncryptData failed");
        return;
    }
    std::vector<uint8_t> out(4096);
    for (auto _ : state) {
        uint32_t len = 4096;
        if (TresorDecryptData(kDomain, cipher.data, cipher.len, out.data(), &len) != 0) {
            state.SkipWithError("TresorDecryptData failed");
            break;
        }
    }
    // The ciphertext is shared by all iterations and is released once here, also after a break out
    // of the loop.
    SecureFreeBytes(&cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

// The baseline: the same salt and nonce draw, one HKDF, one bare GCM pass.
void BareGcm(benchmark::State &state, bool encrypt)
{
    std::vector<uint8_t> in(4096, 0x11), out(4096 + 16);
    const std::vector<uint8_t> mk(KESTREL_KEYMGMT_KEY_LEN, 0x77);
    // The algorithms are fetched once, so the loop measures key derivation and encryption and not
    // the provider lookup.
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_KDF *hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    // One buffer plays three parts: all 64 bytes are the additional data, the first 16 the HKDF
    // salt, and the first 12, the default GCM length, the nonce.
    uint8_t aad[64] = {};
    uint8_t tag[16] = {};
    for (auto _ : state) {
        uint8_t *draw = nullptr;
        if (encrypt) {
            // 28 bytes are a 16-byte salt plus a 12-byte nonce. They are drawn for their cost
            // alone and do not reach the KDF or the cipher.
            if (!GetEntropyCallback(&draw, 28)) {
                state.SkipWithError("entropy");
                break;
            }
        }
        uint8_t key[32];
        EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(hkdf);
        char digest[] = "SHA256";
        char info[] = "bench";
        // A length of 0 tells OpenSSL to measure the digest name itself, while the info length of
        // 5 leaves out the terminating zero. The list has no count, so the end marker must stay
        // last.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(mk.data()), mk.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, aad, 16),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 5), OSSL_PARAM_construct_end()};
        (void)EVP_KDF_derive(kctx, key, sizeof key, params);
        EVP_KDF_CTX_free(kctx);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        (void)EVP_CipherInit_ex2(ctx, aes, key, aad, encrypt ? 1 : 0, nullptr);
        (void)EVP_CipherUpdate(ctx, nullptr, &len, aad, sizeof aad);
        (void)EVP_CipherUpdate(ctx, out.data(), &len, in.data(), 4096);
        if (!encrypt) {
            (void)EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        }
        (void)EVP_CipherFinal_ex(ctx, out.data() + 4096, &len);
        // The tag exists only once EVP_CipherFinal_ex has run, so encryption cannot fetch it any
        // earlier.
        if (encrypt) {
            (void)EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        }
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
        // draw stays null on the decrypt path, which takes no entropy, so there is nothing to
        // release there.
        if (draw != nullptr) {
            CleanupEntropyCallback(draw, 28);
        }
    }
    EVP_KDF_free(hkdf);
    EVP_CIPHER_free(aes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_BareGcmEncrypt4K(benchmark::State &state)
{
    BareGcm(state, true);
}
void BM_BareGcmDecrypt4K(benchmark::State &state)
{
    BareGcm(state, false);
}

// Each component benchmark is registered right before its bare counterpart, so the two appear next
// to each other in the output.
BENCHMARK(BM_TresorEncrypt4K);
BENCHMARK(BM_BareGcmEncrypt4K);
BENCHMARK(BM_TresorDecrypt4K);
BENCHMARK(BM_BareGcmDecrypt4K);

}  // namespace
