// Driving the component alone: the library's real callback table (or one
// that wraps it to inject faults), a keystore pair in a temporary
// directory, and small helpers to open it and read its state.
#ifndef KESTREL_TESTS_TRESOR_TRESOR_FIXTURE_H
#define KESTREL_TESTS_TRESOR_TRESOR_FIXTURE_H

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keymgmt/internal.h"
#include "keymgmt/tresor_interface.h"
#include "support/temp_dir.h"

namespace tresor_test {

inline TresorCallbackTable RealTable()
{
    TresorCallbackTable t{};
    kestrel::keymgmt::FillSingleInstanceTable(&t);
    return t;
}

inline std::vector<uint8_t> Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Write(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A keystore pair in a directory of its own.
struct Pair {
    kestrel::testing::TempDir dir{"tresor"};
    std::string main = dir / "data.ks";
    std::string backup = dir / "data_back.ks";
};

// Open registers table (the real one by default) and opens the pair.
inline TresorResult Open(const Pair &p, const TresorCallbackTable &table = RealTable())
{
    if (TresorResult r = VigilRegFuncEx(&table); r != TRESOR_OK) {
        return r;
    }
    const TresorKsfName names{p.main.c_str(), p.backup.c_str(), nullptr};
    TresorInitRecord init{};
    init.role = TRESOR_ROLE_DEFAULT;
    init.names = &names;
    return VigilInitializeTresor(&init);
}

inline TresorResult AddDomain(uint32_t id, uint32_t keyLen = 32)
{
    TresorDomainRecord d{};
    d.domainId = id;
    if (TresorResult r = TresorAddDomainEx(&d); r != TRESOR_OK) {
        return r;
    }
    TresorKeyTypeRecord kt{};
    kt.keyType = TRESOR_KEY_TYPE_MASTER;
    kt.keyLen = keyLen;
    kt.lifetime = 180;
    return TresorAddDomainKeyTypeEx(id, &kt);
}

inline std::vector<uint8_t> Key(uint8_t seed, size_t n = 32)
{
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = static_cast<uint8_t>(seed * 31 + i);
    }
    return k;
}

// Imports key bytes at (domain, id) and activates them.
inline TresorResult ImportActive(uint32_t domain, uint32_t id, const std::vector<uint8_t> &key)
{
    if (TresorResult r = TresorRegisterMkEx(domain, id, key.data(), static_cast<uint32_t>(key.size()));
        r != TRESOR_OK) {
        return r;
    }
    return TresorActivateMk(domain, id);
}

// Highest key id of a domain, 0 when it holds none.
inline uint32_t MaxId(uint32_t domain)
{
    uint32_t id = 0;
    return TresorGetMaxMkId(domain, &id) == TRESOR_OK ? id : 0;
}

inline std::vector<uint8_t> Encrypt(uint32_t domain, const std::vector<uint8_t> &plain, TresorResult *r)
{
    std::vector<uint8_t> c(plain.size() + TRESOR_CIPHER_OVERHEAD);
    uint32_t len = static_cast<uint32_t>(c.size());
    *r = VestaEncryptEx(domain, TRESOR_ALG_AES256_GCM, plain.data(), static_cast<uint32_t>(plain.size()), c.data(),
                        &len);
    c.resize(*r == TRESOR_OK ? len : 0);
    return c;
}

inline std::vector<uint8_t> Decrypt(const std::vector<uint8_t> &cipher, TresorResult *r)
{
    std::vector<uint8_t> p(cipher.size());
    uint32_t len = static_cast<uint32_t>(p.size());
    *r = VestaDecryptEx(0, cipher.data(), static_cast<uint32_t>(cipher.size()), p.data(), &len);
    p.resize(*r == TRESOR_OK ? len : 0);
    return p;
}

// Closes the instance at the end of a scope.
struct Closer {
    ~Closer() { (void)VigilFinalizeEx(); }
};

}  // namespace tresor_test

#endif  // KESTREL_TESTS_TRESOR_TRESOR_FIXTURE_H
