// Helpers shared by the files of the random subsystem.
#ifndef KESTREL_SRC_RANDOM_INTERNAL_H
#define KESTREL_SRC_RANDOM_INTERNAL_H

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>

namespace kestrel::random {

struct EvpMdDeleter {
    void operator()(EVP_MD *p) const { EVP_MD_free(p); }
};
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct EvpCipherDeleter {
    void operator()(EVP_CIPHER *p) const { EVP_CIPHER_free(p); }
};
struct EvpCipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
using EvpMdPtr = std::unique_ptr<EVP_MD, EvpMdDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherDeleter>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;

// ScopedCleanse overwrites a region with zeros when it goes out of scope, so
// a temporary that held secret state is wiped on every return path.
class ScopedCleanse {
public:
    ScopedCleanse(void *p, size_t n) : p_(p), n_(n) {}
    ~ScopedCleanse() { OPENSSL_cleanse(p_, n_); }
    ScopedCleanse(const ScopedCleanse &) = delete;
    ScopedCleanse &operator=(const ScopedCleanse &) = delete;

private:
    void *p_;
    size_t n_;
};

}  // namespace kestrel::random

#endif  // KESTREL_SRC_RANDOM_INTERNAL_H
