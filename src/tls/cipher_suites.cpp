// The TLS version and cipher-suite policy: TLS 1.3 only, and only suites of
// a fixed allow-list, under either of the two spellings in use.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique.h"
#include "kestrel/log.h"
#include "kestrel/tls.h"
#include "log/guard.h"
#include "platform/annexk/annexk.h"
#include "sys/fd.h"

namespace kestrel::tls {

namespace {

// Both lists must keep three entries: InList and CheckSuites take a reference to an array of
// exactly that size, so a longer list would not compile until they change too.
constexpr const char *kStandardSuites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"};
constexpr const char *kAlternativeSuites[] = {"TLS1-3-AES-128-GCM-SHA256", "TLS1-3-AES-256-GCM-SHA384",
                                              "TLS1-3-CHACHA20-POLY1305-SHA256"};

// The match is exact, including case, so a name in the other list's spelling is not found.
[[nodiscard]] bool InList(const char *name, const char *const (&list)[3]) noexcept
{
    for (const char *allowed : list) {
        if (std::strcmp(name, allowed) == 0) {
            return true;
        }
    }
    return false;
}

// 0 when every token of suites is in list (no token passes), 111 otherwise,
// 76 when the working copy cannot be made.
[[nodiscard]] int32_t CheckSuites(const char *suites, const char *const (&list)[3], bool toConsole) noexcept
{
    // strtok_s writes NULs into the string it splits, so it works on a copy and the caller's text
    // stays whole.
    MallocPtr<char> copy(::strdup(suites));
    KESTREL_LOG_ENSURE(copy, KESTREL_TLS_ERR_SUITE_COPY, "Copy cipherSuites failed.");
    bool allKnown = true;
    char *context = nullptr;
    for (char *tok = strtok_s(copy.get(), ":", &context); tok != nullptr; tok = strtok_s(nullptr, ":", &context)) {
        // InList stands first so that each token is looked up. One unknown name settles the
        // result: known, unknown, known gives true, false, false.
        allKnown = InList(tok, list) && allKnown;
    }
    if (!allKnown) {
        LogMsg(KESTREL_LOG_ERROR, "Not recommended or unsupported cipher suites exist!");
        if (toConsole) {
            sys::ConsolePrintf("ERROR: Not recommended or unsupported cipher suites exist!\n");
            std::fflush(stdout);
        }
        return KESTREL_ERR_INVALID;
    }
    return KESTREL_OK;
}

[[nodiscard]] bool VersionAllowed(const char *version) noexcept
{
    KESTREL_LOG_ENSURE(std::strcmp(version, "TLSv1.3") == 0, false, "Only TLSv1.3 is supported.");
    return true;
}

}  // namespace

}  // namespace kestrel::tls

extern "C" {

// Null arguments are refused first because strcmp and strdup need real strings. The version is
// tested before the suites, so a wrong version hides a bad suite.
int32_t CipherSuitesCheck(const char *tlsVersion, const char *cipherSuites)
{
    using namespace kestrel::tls;
    KESTREL_LOG_ENSURE(tlsVersion != nullptr && cipherSuites != nullptr, KESTREL_ERR_INVALID,
                       "TlsVersion or cipherSuites is null.");
    if (!VersionAllowed(tlsVersion)) {
        return KESTREL_ERR_INVALID;
    }
    return CheckSuites(cipherSuites, kStandardSuites, false);
}

// Unlike CipherSuitesCheck, a refused suite is also printed on the console. The spellings do not
// mix: with useAlternative set, TLS_AES_128_GCM_SHA256 is refused and TLS1-3-AES-128-GCM-SHA256
// passes.
int32_t CipherSuitesModifyCheck(const char *tlsVersion, const char *cipherSuites, bool useAlternative)
{
    using namespace kestrel::tls;
    KESTREL_LOG_ENSURE(tlsVersion != nullptr && cipherSuites != nullptr, KESTREL_ERR_INVALID,
                       "tlsVersion or cipherSuites is null.");
    if (!VersionAllowed(tlsVersion)) {
        return KESTREL_ERR_INVALID;
    }
    return CheckSuites(cipherSuites, useAlternative ? kAlternativeSuites : kStandardSuites, true);
}

}  // extern "C"
