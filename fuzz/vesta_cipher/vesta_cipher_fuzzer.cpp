// Reads arbitrary cipher texts: the header parser, and decryption under a
// fixed master key (domain 10, key id 10, bytes 0xA0 + i, the key of the
// golden cipher file, whose copy seeds the corpus). A decryption that
// fails must leave the output untouched; one that succeeds must give the
// length the header names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "keymgmt/internal.h"
#include "keymgmt/tresor_interface.h"

namespace {

std::string g_dir;

void RemoveKeystore()
{
    (void)VigilFinalizeEx();
    (void)::unlink((g_dir + "/data.ks").c_str());
    (void)::unlink((g_dir + "/data_back.ks").c_str());
    (void)::rmdir(g_dir.c_str());
}

void OpenOnce()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    char templ[] = "/tmp/vesta_fuzz_XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        std::abort();
    }
    g_dir = templ;
    std::atexit(RemoveKeystore);
    TresorCallbackTable table{};
    kestrel::keymgmt::FillSingleInstanceTable(&table);
    const std::string main = g_dir + "/data.ks";
    const std::string backup = g_dir + "/data_back.ks";
    const TresorKsfName names{main.c_str(), backup.c_str(), nullptr};
    TresorInitRecord init{};
    init.role = TRESOR_ROLE_DEFAULT;
    init.names = &names;
    TresorDomainRecord domain{};
    domain.domainId = 10;
    TresorKeyTypeRecord type{};
    type.keyType = TRESOR_KEY_TYPE_MASTER;
    type.keyLen = 32;
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    if (VigilRegFuncEx(&table) != TRESOR_OK || VigilInitializeTresor(&init) != TRESOR_OK ||
        TresorAddDomainEx(&domain) != TRESOR_OK || TresorAddDomainKeyTypeEx(10, &type) != TRESOR_OK ||
        TresorRegisterMkEx(10, 10, key, 32) != TRESOR_OK || TresorActivateMk(10, 10) != TRESOR_OK) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OpenOnce();
    if (size > 8192) {
        return 0;
    }
    const auto len = static_cast<uint32_t>(size);
    uint8_t header[TRESOR_CIPHER_HEADER_LEN];
    (void)VestaGetCipherHeaderEx(data, len, header);
    std::vector<uint8_t> out(size + 1, 0xEE);
    uint32_t outLen = static_cast<uint32_t>(out.size());
    const TresorResult r = VestaDecryptEx(1004, data, len, out.data(), &outLen);
    if (r != TRESOR_OK) {
        for (uint8_t b : out) {
            if (b != 0xEE) {
                std::abort();
            }
        }
        if (outLen != out.size()) {
            std::abort();
        }
    } else if (size < TRESOR_CIPHER_OVERHEAD || outLen != size - TRESOR_CIPHER_OVERHEAD) {
        std::abort();
    }
    return 0;
}
