// Seeded byte stream, word stream and seeded permutation for the other
// subsystems of the library (obfuscator, dictionaries). These are the C++
// forms behind GenerateRandomSeeds and GeneraterRandomSeedsList: same bytes,
// same statuses, without going through ByteBuf records or copying.
//
// All functions keep no state between calls, never throw (a failed
// allocation is kStatusFailed) and may run concurrently from any number of
// threads. Seeds and additional inputs are read in place and
// never stored, freed or wiped.
#ifndef KESTREL_SRC_RANDOM_STREAM_H
#define KESTREL_SRC_RANDOM_STREAM_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::random {

// Statuses. Callers only need to test for non-zero; the distinct values say
// which check refused the request.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusFailed = -1;                 // setup failed, list limits
inline constexpr int32_t kStatusNullOrEmpty = 0x01010001;    // null pointer or empty output
inline constexpr int32_t kStatusEntropyLength = 0x01060002;  // seed of 16..31 bytes (or too long)
inline constexpr int32_t kStatusNonceLength = 0x01060003;    // seed below 16 bytes (Hash_DRBG path)
inline constexpr int32_t kStatusAddInLength = 0x01060005;    // additional input too long

// Seeds of exactly this length select CTR_DRBG (AES-128, no derivation
// function); every other length selects Hash_DRBG (SHA-256).
inline constexpr size_t kCtrSeedLen = 32;

// SeededBytes fills out with the seeded stream of seed and addIn (an empty
// addIn means no additional input). Returns kStatusOk or one of the non-zero
// statuses above; out may be partly written on failure.
[[nodiscard]] int32_t SeededBytes(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                                  std::span<uint8_t> out);

// SeededWords sets words to the first n little-endian 32-bit words of the
// stream (stream bytes 4i..4i+3 give word i). n must be 1..(2^32-1)/4, the
// byte count of one stream request. Returns the status of SeededBytes, or
// kStatusFailed for an n out of range; words is left unchanged on failure.
[[nodiscard]] int32_t SeededWords(std::span<const uint8_t> seed, std::span<const uint8_t> addIn, size_t n,
                                  std::vector<uint32_t> &words);

// SeededPermutation overwrites list with the seeded permutation of
// 0..list.size()-1: a Fisher-Yates shuffle from the top, j = W[i] mod (i+1)
// over the stream's words. list.size() must be at least 1 and below 2^29
// (a request below 2^31 bytes). Returns kStatusOk, or kStatusFailed with
// list untouched.
[[nodiscard]] int32_t SeededPermutation(std::span<const uint8_t> seed, std::span<const uint8_t> addIn,
                                        std::span<uint32_t> list);

}  // namespace kestrel::random

#endif  // KESTREL_SRC_RANDOM_STREAM_H
