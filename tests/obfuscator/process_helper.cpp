// Child side of the process test: obfuscates case <index> of the shared
// table through the shared library and writes the bytes to <path>.
// Exit status: 0 written, 1 usage, 2 obfuscation refused, 3 file error.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "process_cases.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 1;
    }
    const size_t index = std::strtoul(argv[1], nullptr, 10);
    if (index >= obfprocess::Cases().size()) {
        return 1;
    }
    const obfprocess::Case &k = obfprocess::Cases()[index];
    const std::vector<uint8_t> seed = obfprocess::Seed();
    const ObfConfig config = obfprocess::Config(true);
    std::unique_ptr<WeightObfuscator, void (*)(WeightObfuscator *)> obf(
        CreateWeightObfuscator(seed.data(), static_cast<uint32_t>(seed.size()), &config), DestroyWeightObfuscator);
    if (!obf) {
        return 2;
    }
    const ObfOperation op = obfprocess::Operation(k);
    const std::vector<uint8_t> in = obfprocess::Tensor(k);
    std::vector<uint8_t> out(in.size());
    if (ApplyWeightObfuscation(obf.get(), in.data(), static_cast<uint32_t>(in.size()), &op, out.data()) != 0) {
        return 2;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(argv[2], "wb"), std::fclose);
    if (!file || std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) {
        return 3;
    }
    return std::fflush(file.get()) == 0 ? 0 : 3;
}
