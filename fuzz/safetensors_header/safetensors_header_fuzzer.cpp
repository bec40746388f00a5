// Parses arbitrary bytes as a model file. A header that is accepted must take
// the digest entry (as format 1 wrote it) and the block of entries (as the
// tool writes it now) and give itself back byte for byte when they are
// removed, describing the same tensors at the same offsets in between, and
// the entry must keep the data's alignment.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kobf::Header header;
    try {
        header = kobf::ParseHeader(data, size);
    } catch (const kobf::Failure &) {
        return 0;
    }
    if (!kobf::DigestOf(header).empty()) {
        return 0;  // refused for obfuscation; removal alone is checked below
    }
    const std::string digest(64, 'e');
    const std::string with = kobf::WithDigest(header, digest);
    if (with.size() % 8 != header.text.size() % 8) {
        std::abort();
    }
    kobf::Header edited;
    try {
        edited = kobf::ParseHeaderText(with, header.dataSize);
    } catch (const kobf::Failure &) {
        std::abort();  // the edit broke a valid header
    }
    if (kobf::DigestOf(edited) != digest || kobf::WithoutDigest(edited) != header.text ||
        edited.tensors.size() != header.tensors.size() || edited.metadata.size() != header.metadata.size() + 1) {
        std::abort();
    }
    // The block the tool writes today must keep the alignment and come off
    // exactly too.
    if (!header.Obfuscated()) {
        const std::string block =
            kobf::WithBlock(header, {{std::string(kobf::kFormatKey), std::string(kobf::kFormatVersion)},
                                     {std::string(kobf::kDigestKey), digest}});
        if (block.size() % 8 != header.text.size() % 8) {
            std::abort();
        }
        kobf::Header blocked;
        try {
            blocked = kobf::ParseHeaderText(block, header.dataSize);
        } catch (const kobf::Failure &) {
            std::abort();
        }
        if (kobf::DigestOf(blocked) != digest || kobf::WithoutDigest(blocked) != header.text) {
            std::abort();
        }
    }
    for (size_t i = 0; i < header.tensors.size(); ++i) {
        const kobf::TensorInfo &a = header.tensors[i];
        const kobf::TensorInfo &b = edited.tensors[i];
        if (a.name != b.name || a.begin != b.begin || a.end != b.end || a.dtype != b.dtype || a.shape != b.shape) {
            std::abort();
        }
    }
    return 0;
}
