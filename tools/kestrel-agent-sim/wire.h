// The simulator's own reading of the agent's message bodies, written apart
// from the library's codec so that a fault there cannot hide here: a tag,
// the length of the rest, then entries of name length, NUL-terminated name,
// value length and value, all little-endian.
#ifndef KESTREL_TOOLS_AGENT_SIM_WIRE_H
#define KESTREL_TOOLS_AGENT_SIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace kestrel::agentsim {

inline uint32_t Le32(const uint8_t *p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void PutLe32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A parsed body; its values may be keys, so they are wiped when it goes.
struct TlvMessage {
    uint32_t tag = 0;
    std::map<std::string, std::vector<uint8_t>> entries;

    TlvMessage() = default;
    TlvMessage(const TlvMessage &) = delete;
    TlvMessage &operator=(const TlvMessage &) = delete;
    ~TlvMessage()
    {
        for (auto &[name, value] : entries) {
            if (!value.empty()) {
                OPENSSL_cleanse(value.data(), value.size());
            }
        }
    }
    [[nodiscard]] const std::vector<uint8_t> *Find(const char *name) const
    {
        const auto it = entries.find(name);
        return it == entries.end() ? nullptr : &it->second;
    }
};

// ParseTlvMessage reads a whole body; false when any length runs past it.
inline bool ParseTlvMessage(const uint8_t *p, size_t n, TlvMessage *out)
{
    if (n < 8 || Le32(p + 4) != n - 8) {
        return false;
    }
    out->tag = Le32(p);
    size_t pos = 8;
    while (pos < n) {
        if (n - pos < 4) {
            return false;
        }
        const uint32_t nameLen = Le32(p + pos);
        pos += 4;
        if (nameLen == 0 || nameLen > n - pos || p[pos + nameLen - 1] != 0) {
            return false;
        }
        std::string name(reinterpret_cast<const char *>(p + pos), nameLen - 1);
        pos += nameLen;
        if (n - pos < 4) {
            return false;
        }
        const uint32_t valueLen = Le32(p + pos);
        pos += 4;
        if (valueLen > n - pos) {
            return false;
        }
        out->entries[name].assign(p + pos, p + pos + valueLen);
        pos += valueLen;
    }
    return true;
}

}  // namespace kestrel::agentsim

#endif  // KESTREL_TOOLS_AGENT_SIM_WIRE_H
