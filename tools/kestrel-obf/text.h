// Small text helpers for the one-line messages of the tool.
#ifndef KESTREL_TOOLS_OBF_TEXT_H
#define KESTREL_TOOLS_OBF_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kobf {

// Quote puts a name from a model file in single quotes with every byte that
// is not printable ASCII written as \xNN, so a hostile name cannot drive the
// user's terminal.
inline std::string Quote(std::string_view s)
{
    std::string out = "'";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\' || c == '\'') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline std::string ShapeText(const std::vector<uint64_t> &shape)
{
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return out + "]";
}

inline std::string HumanBytes(double bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

}  // namespace kobf

#endif  // KESTREL_TOOLS_OBF_TEXT_H
