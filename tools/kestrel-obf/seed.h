// Seeds: where the secret that drives every index list comes from. Today a
// file (raw bytes, owner-only permissions); a seed fetched from the agent
// becomes another way to fill a Seed, and the rest of the tool does not change.
#ifndef KESTREL_TOOLS_OBF_SEED_H
#define KESTREL_TOOLS_OBF_SEED_H

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace kobf {

// The label of the seed check an obfuscated file carries.
inline constexpr std::string_view kSeedCheckLabel = "kestrel-obf seed check v2";

// Seed holds the secret bytes in the floor's SecretBuffer, which overwrites
// them when it goes away and cannot be copied, so the secret lives in one
// place.
using Seed = kestrel::SecretBuffer;

// What seed new writes; what a seed file may hold. Shorter seeds draw no
// words at all in the obfuscator (the block-wise kinds would then leave the
// tensors in order), so they are refused.
inline constexpr uint32_t kNewSeedLen = 64;
inline constexpr uint32_t kMinSeedLen = 32;
inline constexpr uint32_t kMaxSeedLen = 1024;

// ReadSeedFile reads a seed file, refusing it (Failure) when it is not a
// regular file owned by the user, when group or others have any access to
// it, or when its length is outside kMinSeedLen..kMaxSeedLen.
Seed ReadSeedFile(const std::string &path);

// ReadPrivateFile reads any secret file under the same rules (regular, the
// user's own, no group or other access, no symbolic link) with a length of
// minLen..maxLen; what names the file and lengthHint its contents in the
// refusals.
Seed ReadPrivateFile(const std::string &path, const std::string &what, uint32_t minLen, uint32_t maxLen,
                     const std::string &lengthHint);

// WriteNewSeed writes kNewSeedLen random bytes to a new file of mode 0600;
// an existing file is never overwritten (it may be the only copy of a seed).
void WriteNewSeed(const std::string &path);

// SeedCheck is the first 16 bytes, in hex, of HMAC-SHA256 keyed with the
// seed over kSeedCheckLabel: it tells the right seed from another and
// reveals nothing usable about it.
std::string SeedCheck(const Seed &seed);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_SEED_H
