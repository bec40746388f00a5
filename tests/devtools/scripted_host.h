// A host transport in memory for the device-tool tests: what the tools send
// is kept as raw bytes, what they receive comes from a script of raw bytes
// (frames built with Frame()), and a receive past the script fails.
#ifndef KESTREL_TESTS_DEVTOOLS_SCRIPTED_HOST_H
#define KESTREL_TESTS_DEVTOOLS_SCRIPTED_HOST_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kestrel/devtools.h"

namespace kestrel::testing {

// Fakes both ends of the tools' transport in memory. Script and ScriptFrame append bytes to an
// input buffer, which Recv hands out from a moving read position. Send appends to an output buffer
// that sent() returns raw and Frames() cuts back into bodies. Code under test reaches Recv and
// Send through procCtx(), so a reply has to be scripted before the call that reads it. Frame
// lengths are big-endian, while Le32 builds little-endian words for use inside a body.
inline std::vector<uint8_t> Le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Frame puts the 4-byte big-endian length before body.
inline std::vector<uint8_t> Frame(const std::vector<uint8_t> &body, uint32_t announced = UINT32_MAX)
{
    // UINT32_MAX stands for the true body size. Another value of announced lets a test send a
    // length that disagrees with the body, for example 10 before 3 bytes.
    const uint32_t n = announced == UINT32_MAX ? static_cast<uint32_t>(body.size()) : announced;
    std::vector<uint8_t> out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class ScriptedHost {
public:
    void Script(const std::vector<uint8_t> &bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
    void ScriptFrame(const std::vector<uint8_t> &body) { Script(Frame(body)); }
    const std::vector<uint8_t> &sent() const { return out_; }
    // Frames splits what was sent into frame bodies.
    std::vector<std::vector<uint8_t>> Frames() const
    {
        std::vector<std::vector<uint8_t>> frames;
        size_t pos = 0;
        // pos never passes out_.size(), because a body is checked before it is skipped, so the
        // unsigned subtraction cannot wrap. A cut-off header or body at the end is left out of the
        // result.
        while (out_.size() - pos >= 4) {
            const uint32_t n = (uint32_t{out_[pos]} << 24) | (uint32_t{out_[pos + 1]} << 16) |
                               (uint32_t{out_[pos + 2]} << 8) | out_[pos + 3];
            if (out_.size() - pos - 4 < n) {
                break;
            }
            frames.emplace_back(out_.begin() + pos + 4, out_.begin() + pos + 4 + n);
            pos += 4 + n;
        }
        return frames;
    }
    // Lets that many Send calls succeed and fails the later ones: 0 fails the first call, a
    // negative value sets no limit.
    void FailSendAfter(int calls) { sendBudget_ = calls; }
    OrxProcFunc *funcs() { return &funcs_; }
    // The context points into this object, so the host must stay alive and in place while the
    // context is used.
    OrxProcCtx procCtx() { return OrxProcCtx{this, &funcs_}; }

private:
    static int Recv(void *ctx, void *buffer, uint32_t length)
    {
        auto *self = static_cast<ScriptedHost *>(ctx);
        // All or nothing: a request longer than the remaining script fails without consuming a
        // byte.
        if (self->in_.size() - self->pos_ < length) {
            return -1;
        }
        std::memcpy(buffer, self->in_.data() + self->pos_, length);
        self->pos_ += length;
        return 0;
    }
    static int Send(void *ctx, const void *data, uint32_t length)
    {
        auto *self = static_cast<ScriptedHost *>(ctx);
        if (self->sendBudget_ == 0) {
            return -1;
        }
        if (self->sendBudget_ > 0) {
            --self->sendBudget_;
        }
        const auto *p = static_cast<const uint8_t *>(data);
        self->out_.insert(self->out_.end(), p, p + length);
        return 0;
    }
    static void WriteLog(uint32_t, const char *) {}

    std::vector<uint8_t> in_;
    size_t pos_ = 0;
    std::vector<uint8_t> out_;
    int sendBudget_ = -1;
    OrxProcFunc funcs_{&ScriptedHost::WriteLog, &ScriptedHost::Recv, &ScriptedHost::Send};
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_DEVTOOLS_SCRIPTED_HOST_H
