// What the TLS files share: the password callback that never prompts and
// the one-open reading of a PEM file.
#ifndef KESTREL_SRC_TLS_INTERNAL_H
#define KESTREL_SRC_TLS_INTERNAL_H

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/status.h"
#include "base/unique.h"

namespace kestrel::tls {

// The folder's results are must-use.
using Status = ::kestrel::CheckedStatus;

// NoPassword supplies no password, so OpenSSL fails an encrypted PEM
// instead of asking for one on the controlling terminal.
int NoPassword(char *buf, int size, int rwflag, void *userdata);

// OpenPem opens path with the library's no-follow, regular-file open and
// checks its size (1 to 10 MiB) on the opened stream. Returns 11 when it
// cannot be opened, 15 or 111 for the size.
[[nodiscard]] Status OpenPem(const char *path, UniquePtr<FILE> *out) noexcept;

// ReadAllPem reads every certificate and CRL of an opened PEM stream.
[[nodiscard]] STACK_OF(X509_INFO) * ReadAllPem(FILE *fp) noexcept;

}  // namespace kestrel::tls

#endif  // KESTREL_SRC_TLS_INTERNAL_H
