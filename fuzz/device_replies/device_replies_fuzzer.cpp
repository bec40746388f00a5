// Seed registration and deletion on dies against an agent whose every
// reply comes from the input: the die list, the master-key answers, the
// die selection, the relayed handshake flights of the die and the results.
// The first byte chooses the operation (bit 0: deletion) and whether the
// caller names dies 1 and 0 (bit 1); the rest is the agent's byte stream,
// frames as on the wire, and a receive past its end fails.
//
// Besides the sanitizers, one rule of the exchange is checked: once a
// receive has failed, the stream is out of step and nothing more may be
// sent on it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devtools/internal.h"
#include "kestrel/devtools.h"

namespace {

struct Host {
    const uint8_t *in = nullptr;
    size_t len = 0;
    size_t pos = 0;
    bool recvFailed = false;

    static int Recv(void *ctx, void *buffer, uint32_t length)
    {
        auto *h = static_cast<Host *>(ctx);
        if (h->len - h->pos < length) {
            h->recvFailed = true;
            return -1;
        }
        std::memcpy(buffer, h->in + h->pos, length);
        h->pos += length;
        return 0;
    }
    static int Send(void *ctx, const void *, uint32_t)
    {
        if (static_cast<Host *>(ctx)->recvFailed) {
            std::abort();
        }
        return 0;
    }
    static void WriteLog(uint32_t, const char *) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        kestrel::devtools::SetDeleteRetryPauseForTest(0);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    Host host{data + 1, size - 1};
    OrxProcFunc funcs{&Host::WriteLog, &Host::Recv, &Host::Send};
    std::vector<uint8_t> psk(128, 'p');
    std::vector<uint8_t> hash(32, 'h');
    std::vector<uint8_t> seed(64, 's');
    char name[] = "fuzz-seed";
    uint32_t ids[] = {1, 0};
    const bool named = (data[0] & 2) != 0;
    char version[] = "TLSv1.3";
    char suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    // The device CA of the recorded exchanges, so the dies' certificates in
    // the corpus chain to it and the handshake gets past their checks.
    devSslConf conf{KESTREL_FUZZ_DEVICE_CA, nullptr, version, suites};
    if ((data[0] & 1) == 0) {
        pskInfo p{psk.data(), 128, hash.data(), 32};
        RegSeedInfo reg{9, name, seed.data(), 64, named ? ids : nullptr, named ? 2u : 0u, 1};
        (void)RegSeed(&host, &funcs, &p, &reg, &conf);
    } else {
        DelSeedInfo del{9, name, named ? ids : nullptr, named ? 2u : 0u, 1};
        (void)DelSeed(&host, &funcs, &del, &conf);
    }
    return 0;
}
