// The model-file format: an 8-byte little-endian header length, a JSON header
// naming every tensor's dtype, shape and data offsets (relative to the start
// of the data), then the raw data. ParseHeader checks everything the rest of
// the tool relies on, so no later step can read or write out of bounds.
#ifndef KESTREL_TOOLS_OBF_SAFETENSORS_H
#define KESTREL_TOOLS_OBF_SAFETENSORS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kobf {

// Failure is the one way the tool fails: its message is the one line the
// user reads, without the program name.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DType {
    const char *name;
    uint32_t size;      // bytes per element
    bool obfuscatable;  // the obfuscator handles 1-, 2- and 4-byte elements only
    uint32_t dataType;  // ObfOperation.dataType: 1 two-byte, 3 one-byte, 0 four-byte
};

// FindDType returns the dtype of that name, or null for a name this tool
// does not know (such tensors can only be kept, and their size is unchecked).
const DType *FindDType(std::string_view name);

struct TensorInfo {
    std::string name;
    std::string dtype;
    const DType *type = nullptr;  // null: unknown dtype
    std::vector<uint64_t> shape;
    uint64_t begin = 0;  // data_offsets, relative to the data start
    uint64_t end = 0;

    uint64_t Bytes() const { return end - begin; }
};

// The largest header this tool reads; real headers are kilobytes to a few
// megabytes, and this bounds what a hostile length field can make us parse.
inline constexpr uint64_t kMaxHeaderLen = 100ULL << 20;

// The metadata entries obfuscate adds and restore removes (format 2; format
// 1 wrote only the digest key).
inline constexpr std::string_view kKeyPrefix = "kestrel.obf.";
inline constexpr std::string_view kFormatKey = "kestrel.obf.format";
inline constexpr std::string_view kSeedCheckKey = "kestrel.obf.seed_check";
inline constexpr std::string_view kDigestKey = "kestrel.obf.plan_sha256";
inline constexpr std::string_view kPlanKey = "kestrel.obf.plan";
inline constexpr std::string_view kFormatVersion = "2";

struct Header {
    uint64_t headerLen = 0;           // N, the length of text
    std::string text;                 // the header text exactly as in the file
    uint64_t dataStart = 0;           // 8 + N
    uint64_t dataSize = 0;            // file size - dataStart
    std::vector<TensorInfo> tensors;  // in header order
    std::map<std::string, std::string> metadata;

    // Where the edits go, as offsets into text.
    size_t topOpen = 0;    // the '{' of the top-level object
    bool topEmpty = true;  // no member at all
    bool hasMetadata = false;
    size_t metaMember = 0;  // first byte of the "__metadata__" key
    size_t metaOpen = 0;    // the '{' of its value
    bool metaEmpty = true;

    std::unordered_map<std::string, size_t> index;  // tensor name -> position in tensors

    const TensorInfo *Find(std::string_view name) const;
    // Obfuscated: __metadata__ holds a key under kKeyPrefix.
    bool Obfuscated() const;
    // Meta is the value of a __metadata__ key, "" when absent.
    std::string Meta(std::string_view key) const;
};

// ParseHeader reads and checks the header of a file of fileSize bytes whose
// first bytes are at file (at least min(fileSize, 8 + N) bytes readable).
// Throws Failure with one line for a truncated or malformed header:
// offsets that overlap, run past the data or do not match dtype x shape.
Header ParseHeader(const uint8_t *file, uint64_t fileSize);

// ParseHeaderText checks a header text on its own (data of dataSize bytes).
Header ParseHeaderText(std::string text, uint64_t dataSize);

// WithDigest returns the header text with the digest entry added to
// __metadata__ (created when absent), the rest byte for byte as it was. The
// added bytes are a multiple of 8, so the data keeps the alignment it had.
std::string WithDigest(const Header &header, std::string_view digestHex);

// WithBlock returns the header text with the entries (in order) inserted at
// the opening of __metadata__ (created when absent), padded with blanks to a
// multiple of 8 bytes, the rest byte for byte as it was.
std::string WithBlock(const Header &header, const std::vector<std::pair<std::string, std::string>> &entries);

// DigestOf returns the digest entry's value, or "" when there is none.
std::string DigestOf(const Header &header);

// WithoutDigest undoes WithBlock or (format 1) WithDigest exactly. Throws Failure when the header
// carries no digest entry in the place WithDigest puts it.
std::string WithoutDigest(const Header &header);

// EncodeLength is the 8-byte little-endian prefix of a header of n bytes.
std::string EncodeLength(uint64_t n);

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_SAFETENSORS_H
