// Reads the key = value vector files: records separated by blank lines,
// '#' comments, an optional [section] line naming the records after it.
#ifndef KESTREL_TESTS_SUPPORT_VECTOR_FILE_H
#define KESTREL_TESTS_SUPPORT_VECTOR_FILE_H

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::testing {

// A record counts as started once fields holds an entry; until then section and line keep their
// defaults.
struct VectorRecord {
    std::string section;
    int line = 0;  // where the record starts, for failure messages
    std::map<std::string, std::string> fields;

    // Throws std::out_of_range when the key is absent, so ask has() first for an optional field.
    const std::string &at(const std::string &key) const { return fields.at(key); }
    bool has(const std::string &key) const { return fields.count(key) != 0; }
};

inline std::string Trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r");
    // An empty or all-blank string has no character to keep, so it ends here before b enters the
    // length sum below.
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

inline std::vector<VectorRecord> ReadVectorFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<VectorRecord> records;
    std::string section;
    VectorRecord current;
    std::string raw;
    int lineNo = 0;
    // Only a record with fields is kept, so runs of blank lines or a blank line after a section
    // add no empty records.
    auto flush = [&] {
        if (!current.fields.empty()) {
            records.push_back(current);
        }
        current = VectorRecord{};
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::string line = Trim(raw);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": no '='");
        }
        // The first field stamps the record, so line points at that field and not at a comment
        // above it.
        if (current.fields.empty()) {
            current.section = section;
            current.line = lineNo;
        }
        // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c"; a repeated
        // key keeps the last value.
        current.fields[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    // The last record may run up to the end of the file with no blank line after it.
    flush();
    return records;
}

inline std::vector<uint8_t> FromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0) {
        throw std::runtime_error("odd hex length");
    }
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

inline std::string ToHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The high half goes first: 0xA5 gives 'a', then '5'.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<uint8_t> &v)
{
    return ToHex(v.data(), v.size());
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_VECTOR_FILE_H
