// Seeded byte stream, word stream and seeded permutation for the other
// subsystems of the library (obfuscator, dictionaries). These are the C++
// forms behind GenerateRandomSeeds and GeneraterRandomSeedsList: same bytes,
// same statuses, without going through ByteBuf records or copying.
//
// All functions keep no state between calls, never throw (a failed
// allocation is KESTREL_REFUSED) and may run concurrently from any number of
// threads. Seeds and additional inputs are read in place and
// never stored, freed or wiped.
#ifndef KESTREL_SRC_RANDOM_STREAM_H
#define KESTREL_SRC_RANDOM_STREAM_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrel/obfuscation.h"

namespace kestrel::random {

// Statuses: KESTREL_OK, KESTREL_REFUSED (set-up failed, list limits, memory)
// and the family's own KESTREL_SEED_* codes of kestrel/obfuscation.h, which
// say which length check refused the request.

// Seeds of exactly this length select CTR_DRBG (AES-128, no derivation
// function); every other length selects Hash_DRBG (SHA-256).
inline constexpr size_t kCtrSeedLen = 32;

// LengthsAccepted tells whether SeededBytes accepts a seed of seedLen bytes
// with an addIn of addInLen bytes, the checks that refuse a request before
// any byte is drawn; callers learn from it that a draw would give nothing.
[[nodiscard]] bool LengthsAccepted(size_t seedLen, size_t addInLen);

// SeededBytes fills out with the seeded stream of seed and addIn (an empty
// addIn means no additional input). Returns KESTREL_OK or one of the non-zero
// statuses above; out may be partly written on failure.
[[nodiscard]] int32_t SeededBytes(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                                  std::span<uint8_t> out);

// SeededWords sets words to the first n little-endian 32-bit words of the
// stream (stream bytes 4i..4i+3 give word i). n must be 1..(2^32-1)/4, the
// byte count of one stream request. Returns the status of SeededBytes, or
// KESTREL_REFUSED for an n out of range; words is left unchanged on failure.
[[nodiscard]] int32_t SeededWords(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, size_t n,
                                  std::vector<uint32_t> &words);

// SeededPermutation overwrites list with the seeded permutation of
// 0..list.size()-1: a Fisher-Yates shuffle from the top, j = W[i] mod (i+1)
// over the stream's words. list.size() must be at least 1 and below 2^29
// (a request below 2^31 bytes). Returns KESTREL_OK, or KESTREL_REFUSED with
// list untouched.
[[nodiscard]] int32_t SeededPermutation(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                                        std::span<uint32_t> list);

}  // namespace kestrel::random

#endif  // KESTREL_SRC_RANDOM_STREAM_H
