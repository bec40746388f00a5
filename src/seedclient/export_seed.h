// The steps of the data-key export that ExportObfSeed strings together:
// one attempt (die list, then the exchanges) and one exchange with the
// agent, with or without a die.
#ifndef KESTREL_SRC_SEEDCLIENT_EXPORT_SEED_H
#define KESTREL_SRC_SEEDCLIENT_EXPORT_SEED_H

#include <netinet/in.h>

#include <cstdint>

#include "devtools/agent_protocol.h"
#include "kestrel/seedclient.h"
#include "seedclient/internal.h"

namespace kestrel::seedclient {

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
[[nodiscard]] Status ExportObfSeedOnce(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result,
                                       const DeviceIdList *deviceIds);

// ProcessDataKey runs one authenticated exchange on a new connection;
// dieId (devtools::kDieIdLen bytes) names the die, null for none. result is written only on
// success.
[[nodiscard]] Status ProcessDataKey(const sockaddr_in &addr, const DkRequest &request, ByteBuf *result,
                                    const uint8_t *dieId);

// ---- The handlers of the agent's replies (also reached by fuzzing) ----

// DieList is the die list of one attempt, as the device tools read it.
using DieList = devtools::DieList;

// ParseDieList reads message 2 (the die list, any tag); 0, -1 or the TLV
// codec's code.
[[nodiscard]] int32_t ParseDieList(const ByteBuf &msg, DieList *out);

// ParseAuthResponse reads message 5 (tag 23): on 0 *serverRand and
// *serverToken (empty on entry) hold malloc'd copies the caller wipes and
// frees, also on failure when set; a nonzero result code of the agent is
// returned as is; 171 for another tag.
[[nodiscard]] int32_t ParseAuthResponse(const ByteBuf &msg, ByteBuf *serverRand, ByteBuf *serverToken);

// OpenDkResponse decrypts message 7 under key and iv (AES-256-GCM, the tag
// last) and, when its tag fits dkReqType and its result code is 0, hands
// "respWkInfo" to the empty result (malloc'd, the caller wipes it).
[[nodiscard]] int32_t OpenDkResponse(const ByteBuf &sealed, int32_t dkReqType, const ByteBuf &key, const ByteBuf &iv,
                                     ByteBuf *result);

// The pause between attempts, in milliseconds; tests may shorten it.
void SetExportRetryPauseForTest(uint32_t ms) noexcept;

}  // namespace kestrel::seedclient

#endif  // KESTREL_SRC_SEEDCLIENT_EXPORT_SEED_H
