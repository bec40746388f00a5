// Helpers shared by the files of the random subsystem: the owners of the
// digest and cipher objects the generators hold.
#ifndef KESTREL_SRC_RANDOM_INTERNAL_H
#define KESTREL_SRC_RANDOM_INTERNAL_H

#include "base/openssl_ptr.h"
#include "base/secret.h"
#include "base/status.h"

namespace kestrel::random {

using EvpMdPtr = UniquePtr<EVP_MD>;
using EvpMdCtxPtr = UniquePtr<EVP_MD_CTX>;
using EvpCipherPtr = UniquePtr<EVP_CIPHER>;
using EvpCipherCtxPtr = UniquePtr<EVP_CIPHER_CTX>;

}  // namespace kestrel::random

#endif  // KESTREL_SRC_RANDOM_INTERNAL_H
