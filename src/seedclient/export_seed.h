// The steps of the data-key export that ExportObfSeed strings together:
// one attempt (die list, then the exchanges) and one exchange with the
// agent, with or without a die.
#ifndef KESTREL_SRC_SEEDCLIENT_EXPORT_SEED_H
#define KESTREL_SRC_SEEDCLIENT_EXPORT_SEED_H

#include <netinet/in.h>

#include <cstdint>

#include "kestrel/seedclient.h"

namespace kestrel::seedclient {

inline constexpr uint32_t kDieIdLen = 20;
inline constexpr uint32_t kAgentMaxBody = 2048;  // largest body accepted from the agent
inline constexpr uint32_t kExportAttempts = 3;
inline constexpr uint32_t kClientRandLen = 16;

// The negotiation every exchange offers: PBKDF2-HMAC-SHA-512 with 10000
// iterations, AES-256-GCM, HMAC-SHA-256 tokens.
inline constexpr uint32_t kNegotIterations = 10000;
inline constexpr uint32_t kNegotDeriveDigest = KESTREL_DIGEST_SHA512;
inline constexpr uint32_t kNegotCipher = KESTREL_CIPHER_AES_256_GCM;
inline constexpr uint32_t kNegotTokenDigest = KESTREL_DIGEST_SHA256;

// ExportObfSeedOnce is one attempt: the die list on a connection of its
// own, then one exchange without a die or one per candidate die until one
// succeeds. The arguments are checked by ExportObfSeed.
[[nodiscard]] int32_t ExportObfSeedOnce(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result,
                                        const DeviceIdList *deviceIds);

// ProcessDataKey runs one authenticated exchange on a new connection;
// dieId (20 bytes) names the die, null for none. result is written only on
// success.
[[nodiscard]] int32_t ProcessDataKey(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result,
                                     const uint8_t *dieId);

// The pause between attempts, in milliseconds; tests may shorten it.
void SetExportRetryPauseForTest(uint32_t ms) noexcept;

}  // namespace kestrel::seedclient

#endif  // KESTREL_SRC_SEEDCLIENT_EXPORT_SEED_H
