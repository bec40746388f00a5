// Low-precision coefficients from 32-bit words. Built with
// -ffp-contract=off: every step must round in single precision on its own,
// so that every machine gives the same floats.

#include <cmath>
#include <cstdint>

#include "kestrel/obfuscation.h"

namespace kestrel::random {
namespace {

float LowPrecisionFloat(uint32_t value)
{
    // d = value - 2^31 lies in [-2^31, 2^31 - 1].
    const int64_t d = static_cast<int64_t>(value) - (int64_t{1} << 31);
    // The conversion rounds to nearest: t lies in [-1, 1].
    const float t = static_cast<float>(d) * 0x1p-31f;
    const float u = t >= 0.0f ? t + 0.5f : t - 0.5f;
    // Four decimal places, halves away from zero.
    const float scaled = u * 10000.0f;
    const float r = std::round(scaled);
    return r / 10000.0f;
}

}  // namespace
}  // namespace kestrel::random

// Nothing can fail but the pointers: a null one gets nothing written and the
// call still reports 0, as every call of this function does.
extern "C" int32_t GenerateLowPrecisionFloats(const uint32_t *values, uint64_t count, float *out)
{
    if (values == nullptr || out == nullptr) {
        return KESTREL_OK;
    }
    for (uint64_t i = 0; i < count; ++i) {
        out[i] = kestrel::random::LowPrecisionFloat(values[i]);
    }
    return KESTREL_OK;
}
