#include "safetensors.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include <nlohmann/json.hpp>

#include "text.h"

namespace kobf {
namespace {

using nlohmann::json;

// FindDType hands out pointers into this table, so TensorInfo::type stays valid for the whole run.
constexpr DType kDTypes[] = {
    {"F16", 2, true, 1},     {"BF16", 2, true, 1}, {"I16", 2, true, 1},  {"U16", 2, true, 1},  {"F32", 4, true, 0},
    {"I32", 4, true, 0},     {"U32", 4, true, 0},  {"I8", 1, true, 3},   {"U8", 1, true, 3},   {"F8_E4M3", 1, true, 3},
    {"F8_E5M2", 1, true, 3}, {"F64", 8, false, 0}, {"I64", 8, false, 0}, {"U64", 8, false, 0}, {"BOOL", 1, false, 0},
};

// Nesting deeper than this is no header a model file needs; refusing it
// keeps a hostile header from costing more than its length.
constexpr int kMaxDepth = 16;

// These four are the whitespace characters JSON allows; std::isspace would accept more.
bool IsWs(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Member is one member of the top-level object, as offsets into the text.
struct Member {
    // The key is stored with its escapes decoded, while keyBegin points at its opening quote in
    // the raw text.
    std::string key;
    size_t keyBegin;
    size_t valueBegin;
};

// TopLevelMembers walks text (already accepted by the JSON parser) and
// returns the members of its top-level object in order, with where they sit.
class TopLevelScanner {
public:
    // Only a view is kept, so the text must outlive the scanner.
    explicit TopLevelScanner(std::string_view text) : t_(text) {}

    // Most steps index the text without a bounds check, relying on the parser having accepted it.
    // For {"a":1} the results are open 0, keyBegin 1 and valueBegin 5.
    std::vector<Member> Scan(size_t &open, bool &empty)
    {
        std::vector<Member> members;
        SkipWs();
        if (p_ >= t_.size() || t_[p_] != '{') {
            // The parser skips a byte-order mark; offsets into the text must not.
            throw Failure("malformed header: the text does not open with '{'");
        }
        open = p_;
        ++p_;  // '{'
        SkipWs();
        empty = t_[p_] == '}';
        while (t_[p_] != '}') {
            Member m;
            m.keyBegin = p_;
            const size_t keyEnd = StringEnd(p_);
            m.key = json::parse(t_.substr(p_, keyEnd - p_)).get<std::string>();
            p_ = keyEnd;
            SkipWs();
            ++p_;  // ':'
            SkipWs();
            m.valueBegin = p_;
            SkipValue();
            members.push_back(std::move(m));
            SkipWs();
            if (t_[p_] == ',') {
                ++p_;
                SkipWs();
            }
        }
        return members;
    }

private:
    void SkipWs()
    {
        while (p_ < t_.size() && IsWs(t_[p_])) {
            ++p_;
        }
    }

    // StringEnd returns the offset just past the string that opens at at.
    size_t StringEnd(size_t at) const
    {
        // A backslash skips the byte after it as well, so an escaped quote does not end the
        // string: "a\"b" opening at 0 gives 6.
        size_t i = at + 1;
        while (i < t_.size() && t_[i] != '"') {
            i += t_[i] == '\\' ? 2 : 1;
        }
        return i + 1;
    }

    void SkipValue()
    {
        const char c = t_[p_];
        if (c == '"') {
            p_ = StringEnd(p_);
            return;
        }
        if (c == '{' || c == '[') {
            // One counter serves both bracket kinds, since the parser has already matched them.
            // Strings are jumped whole, so a bracket inside one does not count.
            int depth = 0;
            do {
                const char d = t_[p_];
                if (d == '"') {
                    p_ = StringEnd(p_);
                    continue;
                }
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    --depth;
                }
                ++p_;
            } while (depth > 0);
            return;
        }
        // Numbers, true, false and null have no closing mark; they end at whitespace, a comma or
        // the bracket of their container.
        while (p_ < t_.size() && !IsWs(t_[p_]) && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']') {
            ++p_;
        }
    }

    std::string_view t_;
    size_t p_ = 0;
};

std::string Offsets(const TensorInfo &t)
{
    return "[" + std::to_string(t.begin) + ", " + std::to_string(t.end) + "]";
}

std::vector<uint64_t> ReadUnsignedArray(const json &v, const std::string &what, const std::string &tensor)
{
    if (!v.is_array()) {
        throw Failure("tensor " + Quote(tensor) + ": " + what + " is not an array");
    }
    std::vector<uint64_t> out;
    out.reserve(v.size());
    for (const json &e : v) {
        // The check is on the parsed type, so -1, 1.5 and 1e3 are all refused rather than
        // converted.
        if (!e.is_number_unsigned()) {
            throw Failure("tensor " + Quote(tensor) + ": " + what + " holds " + e.dump() +
                          ", not a non-negative integer");
        }
        out.push_back(e.get<uint64_t>());
    }
    return out;
}

TensorInfo ReadTensor(const std::string &name, const json &v, uint64_t dataSize)
{
    TensorInfo t;
    t.name = name;
    if (!v.is_object()) {
        throw Failure("tensor " + Quote(name) + ": its entry is not an object");
    }
    for (const char *field : {"dtype", "shape", "data_offsets"}) {
        if (!v.contains(field)) {
            throw Failure("tensor " + Quote(name) + ": no " + field);
        }
    }
    if (!v["dtype"].is_string()) {
        throw Failure("tensor " + Quote(name) + ": dtype is not a string");
    }
    t.dtype = v["dtype"].get<std::string>();
    // A null type is accepted here and turns off the size check further down.
    t.type = FindDType(t.dtype);
    t.shape = ReadUnsignedArray(v["shape"], "shape", name);
    const std::vector<uint64_t> offsets = ReadUnsignedArray(v["data_offsets"], "data_offsets", name);
    if (offsets.size() != 2) {
        throw Failure("tensor " + Quote(name) + ": data_offsets holds " + std::to_string(offsets.size()) +
                      " numbers, not 2");
    }
    t.begin = offsets[0];
    t.end = offsets[1];
    // Bytes() subtracts begin from end, so this order must hold or the unsigned result would wrap.
    // Together with the next check it keeps both offsets within the data.
    if (t.begin > t.end) {
        throw Failure("tensor " + Quote(name) + ": data_offsets " + Offsets(t) + " run backwards");
    }
    if (t.end > dataSize) {
        throw Failure("tensor " + Quote(name) + ": data_offsets " + Offsets(t) + " run past the end of the data (" +
                      std::to_string(dataSize) + " bytes)");
    }
    if (t.type != nullptr) {
        // The size starts at one element and is multiplied by each dimension: F16 with shape [3,
        // 5] needs 2 * 3 * 5 = 30 bytes, and an empty shape needs one element.
        uint64_t bytes = t.type->size;
        bool overflow = false;
        for (const uint64_t d : t.shape) {
            // Dividing the limit tests for overflow before the multiplication can wrap, and d != 0
            // guards that division. Once set, the flag stays set, even if a later dimension is
            // zero.
            overflow = overflow || (d != 0 && bytes > UINT64_MAX / d);
            bytes = overflow ? 0 : bytes * d;
        }
        if (overflow || bytes != t.Bytes()) {
            throw Failure("tensor " + Quote(name) + ": " + t.dtype + " " + ShapeText(t.shape) + " needs " +
                          (overflow ? std::string("more than 2^64") : std::to_string(bytes)) +
                          " bytes but data_offsets " + Offsets(t) + " hold " + std::to_string(t.Bytes()));
        }
    }
    return t;
}

void CheckNoOverlap(const std::vector<TensorInfo> &tensors)
{
    std::vector<size_t> order(tensors.size());
    std::iota(order.begin(), order.end(), 0);
    // An empty tensor occupies no bytes, yet [4, 4] inside [0, 8] would fail the comparison below,
    // so such tensors are left out.
    std::erase_if(order, [&](size_t i) { return tensors[i].Bytes() == 0; });
    // Indices are sorted instead of the tensors, which must stay in header order.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::pair(tensors[a].begin, tensors[a].end) < std::pair(tensors[b].begin, tensors[b].end);
    });
    // Comparing neighbours is enough: with begins sorted and earlier pairs passed, the previous
    // end is the furthest so far. [0, 8] then [8, 16] passes; [0, 8] then [4, 12] does not.
    for (size_t k = 1; k < order.size(); ++k) {
        const TensorInfo &prev = tensors[order[k - 1]];
        const TensorInfo &cur = tensors[order[k]];
        if (prev.end > cur.begin) {
            throw Failure("tensor " + Quote(cur.name) + ": data_offsets " + Offsets(cur) + " overlap tensor " +
                          Quote(prev.name) + " " + Offsets(prev));
        }
    }
}

// The digest entry: the padding sits between key and colon, inside the
// entry, so removing the entry removes the padding and nothing else.
std::string DigestEntry(std::string_view hex, size_t pad)
{
    return "\"" + std::string(kDigestKey) + "\"" + std::string(pad, ' ') + ":\"" + std::string(hex) + "\"";
}

// A created __metadata__ opens with one space before the entry; an entry
// added to an existing __metadata__ follows its brace directly. That is how
// restore tells the two apart.
constexpr std::string_view kCreatedOpen = "\"__metadata__\":{ ";

// Upper-case digits do not match, so an entry written with them is not recognised.
bool IsHex64(std::string_view s)
{
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// EntryLength returns the length of a digest entry starting at at, or 0.
size_t EntryLength(std::string_view text, size_t at)
{
    const std::string key = "\"" + std::string(kDigestKey) + "\"";
    if (text.substr(at, key.size()) != key) {
        return 0;
    }
    size_t p = at + key.size();
    while (p < text.size() && text[p] == ' ') {
        ++p;
    }
    // After the padding come two bytes of colon and quote, 64 of digest and the closing quote at p
    // + 66. The tests run in this order because each success proves the text reaches the next
    // substr position, which would otherwise throw.
    if (text.substr(p, 2) != ":\"" || !IsHex64(text.substr(p + 2, 64)) || text.substr(p + 66, 1) != "\"") {
        return 0;
    }
    return p + 67 - at;
}

// CheckDepth refuses nesting deeper than kMaxDepth in one pass over the
// text, before the JSON reader builds anything (a depth callback of the
// reader costs time quadratic in the number of tensors).
void CheckDepth(std::string_view t)
{
    int depth = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            for (++i; i < t.size() && t[i] != '"'; ++i) {
                i += t[i] == '\\' ? 1 : 0;
            }
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) {
                throw Failure("malformed header: nested deeper than " + std::to_string(kMaxDepth) + " levels");
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
}

// StringEndAt returns the offset just past the JSON string opening at at,
// or npos when there is none.
size_t StringEndAt(std::string_view t, size_t at)
{
    if (at >= t.size() || t[at] != '"') {
        return std::string_view::npos;
    }
    for (size_t i = at + 1; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// BlockEnd returns the offset past the members of format 2 starting at at
// (keys under kKeyPrefix, the first the format key), or npos.
size_t BlockEnd(std::string_view t, size_t at)
{
    const std::string first = "\"" + std::string(kFormatKey) + "\"";
    if (t.substr(at, first.size()) != first) {
        return std::string_view::npos;
    }
    size_t p = at;
    for (;;) {
        const size_t keyEnd = StringEndAt(t, p);
        if (keyEnd == std::string_view::npos || t.substr(p + 1, kKeyPrefix.size()) != kKeyPrefix ||
            t.substr(keyEnd, 1) != ":") {
            return std::string_view::npos;
        }
        p = StringEndAt(t, keyEnd + 1);
        if (p == std::string_view::npos) {
            return p;
        }
        if (t.substr(p, 2 + kKeyPrefix.size()) != ",\"" + std::string(kKeyPrefix)) {
            return p;
        }
        ++p;
    }
}

}  // namespace

const DType *FindDType(std::string_view name)
{
    for (const DType &d : kDTypes) {
        if (name == d.name) {
            return &d;
        }
    }
    return nullptr;
}

const TensorInfo *Header::Find(std::string_view name) const
{
    const auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : &tensors[it->second];
}

bool Header::Obfuscated() const
{
    const auto it = metadata.lower_bound(std::string(kKeyPrefix));
    return it != metadata.end() && it->first.starts_with(kKeyPrefix);
}

std::string Header::Meta(std::string_view key) const
{
    const auto it = metadata.find(std::string(key));
    return it == metadata.end() ? std::string() : it->second;
}

Header ParseHeaderText(std::string text, uint64_t dataSize)
{
    Header h;
    h.headerLen = text.size();
    h.dataStart = 8 + h.headerLen;
    h.dataSize = dataSize;
    // The JSON reader would stop at a NUL and take what follows for nothing.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        throw Failure("malformed header: a NUL byte at offset " + std::to_string(nul) + " of the header");
    }
    CheckDepth(text);
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception &e) {  // parse errors, and numbers out of range
        std::string what = e.what();
        if (const size_t close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        throw Failure("malformed header: " + what);
    }
    if (!root.is_object()) {
        throw Failure("malformed header: not a JSON object");
    }
    const std::vector<Member> members = TopLevelScanner(text).Scan(h.topOpen, h.topEmpty);
    std::set<std::string> seen;
    for (const Member &m : members) {
        if (!seen.insert(m.key).second) {
            throw Failure("malformed header: " + Quote(m.key) + " appears twice");
        }
        const json &v = root.at(m.key);
        if (m.key == "__metadata__") {
            if (!v.is_object()) {
                throw Failure("malformed header: __metadata__ is not an object");
            }
            for (const auto &[k, s] : v.items()) {
                if (!s.is_string()) {
                    throw Failure("malformed header: __metadata__ entry " + Quote(k) + " is not a string");
                }
                h.metadata[k] = s.get<std::string>();
            }
            h.hasMetadata = true;
            h.metaMember = m.keyBegin;
            h.metaOpen = m.valueBegin;
            h.metaEmpty = v.empty();
            continue;
        }
        h.index.emplace(m.key, h.tensors.size());
        h.tensors.push_back(ReadTensor(m.key, v, dataSize));
    }
    CheckNoOverlap(h.tensors);
    h.text = std::move(text);
    return h;
}

Header ParseHeader(const uint8_t *file, uint64_t fileSize)
{
    if (fileSize < 8) {
        throw Failure("truncated file: " + std::to_string(fileSize) + " bytes, no room for the 8-byte header length");
    }
    uint64_t n = 0;
    // The length is little-endian, so the loop starts from the highest byte: 10 01 followed by six
    // zero bytes (in hex) gives 272.
    for (int i = 7; i >= 0; --i) {
        n = (n << 8) | file[i];
    }
    // Subtracting from fileSize, known to be at least 8, cannot wrap, whereas n + 8 could for a
    // huge n.
    if (n > fileSize - 8) {
        throw Failure("truncated file: the header length " + std::to_string(n) + " runs past the end of the file (" +
                      std::to_string(fileSize) + " bytes)");
    }
    // Checked before the header is copied into a string, so the limit bounds that allocation too.
    if (n > kMaxHeaderLen) {
        throw Failure("malformed header: " + std::to_string(n) + " bytes, more than the " +
                      std::to_string(kMaxHeaderLen >> 20) + " MiB this tool reads");
    }
    return ParseHeaderText(std::string(reinterpret_cast<const char *>(file) + 8, n), fileSize - 8 - n);
}

std::string DigestOf(const Header &header)
{
    return header.Meta(kDigestKey);
}

namespace {

// InsertionSite says where entries go into a header and what must stand
// around them: the opening of an existing __metadata__, or a __metadata__
// created as the first member.
struct InsertionSite {
    size_t at;
    std::string before;
    std::string after;
};

InsertionSite SiteFor(const Header &header)
{
    if (header.hasMetadata) {
        return {header.metaOpen + 1, "", header.metaEmpty ? "" : ","};
    }
    return {header.topOpen + 1, std::string(kCreatedOpen), header.topEmpty ? "}" : "},"};
}

}  // namespace

std::string WithBlock(const Header &header, const std::vector<std::pair<std::string, std::string>> &entries)
{
    if (header.Obfuscated()) {
        throw Failure("the file already carries kestrel.obf. entries in __metadata__: it is obfuscated already");
    }
    std::string block;
    for (const auto &[k, v] : entries) {
        if (!block.empty()) {
            block += ',';
        }
        block += json(k).dump();
        block += ':';
        block += json(v).dump();
    }
    const auto [at, before, after] = SiteFor(header);
    const size_t len = before.size() + block.size() + after.size();
    std::string text = header.text;
    text.insert(at, before + block + std::string((8 - len % 8) % 8, ' ') + after);
    return text;
}

std::string WithDigest(const Header &header, std::string_view digestHex)
{
    if (header.metadata.count(std::string(kDigestKey)) != 0) {
        throw Failure("the file already carries a plan digest in __metadata__: it is obfuscated already");
    }
    const auto [at, before, after] = SiteFor(header);
    std::string insert;
    for (size_t pad = 0; pad < 8; ++pad) {
        insert = before + DigestEntry(digestHex, pad) + after;
        if (insert.size() % 8 == 0) {
            break;
        }
    }
    std::string text = header.text;
    text.insert(at, insert);
    return text;
}

std::string WithoutDigest(const Header &header)
{
    const std::string_view t = header.text;
    if (!header.hasMetadata) {
        throw Failure("the file has no __metadata__, so no plan digest: it was not obfuscated by this tool");
    }
    std::string text = header.text;
    if (header.metadata.count(std::string(kFormatKey)) != 0) {
        // Format 2: in an existing __metadata__ the block is followed by its
        // blanks and a comma (members followed) or the closing brace (there
        // were none); in a created one by its blanks and our closing brace.
        const size_t created =
            header.metaMember == header.topOpen + 1 && t.substr(header.metaMember, kCreatedOpen.size()) == kCreatedOpen
                ? header.metaMember + kCreatedOpen.size()
                : std::string_view::npos;
        const size_t from = created != std::string_view::npos ? created : header.metaOpen + 1;
        const size_t end = BlockEnd(t, from);
        if (end == std::string_view::npos) {
            throw Failure("the kestrel.obf. entries are not where this tool puts them: not obfuscated by this tool");
        }
        size_t p = end;
        while (p < t.size() && t[p] == ' ') {
            ++p;
        }
        if (created != std::string_view::npos) {
            if (t.substr(p, 1) != "}") {
                throw Failure("the created __metadata__ holds more than the kestrel.obf. entries");
            }
            ++p;
            p += t.substr(p, 1) == "," ? 1 : 0;
            text.erase(header.metaMember, p - header.metaMember);
            return text;
        }
        if (t.substr(p, 1) == ",") {
            ++p;
        } else {
            // An empty __metadata__: only the padding is ours.
            p = end + (8 - (end - from) % 8) % 8;
        }
        text.erase(from, p - from);
        return text;
    }
    if (const size_t n = EntryLength(t, header.metaOpen + 1); n != 0) {
        const bool comma = t.substr(header.metaOpen + 1 + n, 1) == ",";
        text.erase(header.metaOpen + 1, n + (comma ? 1 : 0));
        return text;
    }
    // A __metadata__ the tool created: first member, one space, the entry
    // alone, then the closing brace.
    const size_t entryAt = header.metaMember + kCreatedOpen.size();
    const size_t n =
        header.metaMember == header.topOpen + 1 && t.substr(header.metaMember, kCreatedOpen.size()) == kCreatedOpen
            ? EntryLength(t, entryAt)
            : 0;
    if (n == 0 || t.substr(entryAt + n, 1) != "}") {
        throw Failure("the file carries no plan digest where this tool puts it: it was not obfuscated by this tool");
    }
    const bool comma = t.substr(entryAt + n + 1, 1) == ",";
    text.erase(header.metaMember, entryAt + n + 1 + (comma ? 1 : 0) - header.metaMember);
    return text;
}

std::string EncodeLength(uint64_t n)
{
    std::string out(8, '\0');
    // Mirrors the decoding loop in ParseHeader: 272 becomes 10 01 and six zero bytes, in hex.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return out;
}

}  // namespace kobf
