// Parses arbitrary keystore images. The input is sealed first (magic,
// version, length and MAC put right) so the parser behind the MAC check is
// reached; whatever parses must serialise back to the same bytes, and
// unwrapping its keys must fail cleanly or succeed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/tresor/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The raw input: verification alone must never crash.
    (void)tresor::VerifyImage({data, size});
    if (size < tresor::kImageMinLen || size > (1u << 20)) {
        return 0;
    }
    std::vector<uint8_t> image(data, data + size);
    std::memcpy(image.data(), tresor::kImageMagic, sizeof tresor::kImageMagic);
    tresor::PutU32(image.data() + 8, tresor::kImageVersion);
    tresor::PutU32(image.data() + 12, static_cast<uint32_t>(size));
    if (!tresor::ResealImage(image)) {
        std::abort();
    }
    tresor::KeystoreState state;
    if (!tresor::ParseImage(image, &state)) {
        return 0;
    }
    std::vector<uint8_t> again;
    if (!tresor::SerializeImage(state, &again) || again != image) {
        std::abort();
    }
    for (auto &[index, rec] : state.keys) {
        (void)tresor::UnwrapKey(state, &rec);
    }
    return 0;
}
