// What the device tools and the data-key export share of the agent's
// protocol, whatever the transport: the die list and its parse, the choice
// of dies, the messages of a tag (and a die ID), and the loop of attempts
// with a pause. Other folders may include this header.
#ifndef KESTREL_SRC_DEVTOOLS_AGENT_PROTOCOL_H
#define KESTREL_SRC_DEVTOOLS_AGENT_PROTOCOL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/status.h"
#include "kestrel/devtools.h"

namespace kestrel::devtools {

inline constexpr uint32_t kDieIdLen = KESTREL_DEV_DIE_ID_LEN;

// DieList is the agent's list of dies: count IDs of kDieIdLen bytes back
// to back. announced is "deviceNum" as the agent sent it; a count of 0 or
// less there leaves the list empty.
struct DieList {
    std::vector<uint8_t> ids;
    uint32_t count = 0;
    int32_t announced = 0;
    [[nodiscard]] const uint8_t *At(uint32_t index) const noexcept
    {
        return ids.data() + static_cast<size_t>(index) * kDieIdLen;
    }
};

// The messages of the three steps of a die-list parse, which the two
// operations word differently. deserializeFailed is a format given the
// codec's code (it may leave it out).
struct DieListText {
    const char *deserializeFailed;
    const char *countFailed;
    const char *idsFailed;
};

// ReadDieList parses a die-list message (its tag is the caller's to check)
// into out: 0, -1 (the array does not hold "deviceNum" IDs) or the TLV
// codec's code, each failure logged with text's message.
[[nodiscard]] ::kestrel::Status ReadDieList(std::span<const uint8_t> body, const DieListText &text, DieList *out);

// ParseDieList reads the agent's reply to the device tools' die-list
// request (tag 50, or 49 for "failed"): 0, -1, 56, 111 or the TLV codec's
// code.
[[nodiscard]] ::kestrel::Status ParseDieList(const uint8_t *body, uint32_t len, DieList *list);

// SelectDies gives the indexes of the dies an operation works on: every
// die of the list in order, or the caller's deviceIds (when given and not
// empty) in their order once each lies inside the list; -1, logged,
// otherwise.
[[nodiscard]] ::kestrel::Status SelectDies(uint32_t dieCount, const uint32_t *deviceIds, uint32_t deviceIdCount,
                                           std::vector<uint32_t> *chosen);

// TagMessage is the body of a message that holds a tag alone, or a tag and
// a die ID (the die selection, the process-key message); the tag in native
// byte order, as the TLV codec writes it.
class TagMessage {
public:
    explicit TagMessage(uint32_t tag, const uint8_t *dieId = nullptr) noexcept
        : size_(dieId == nullptr ? sizeof(tag) : sizeof(bytes_))
    {
        std::memcpy(bytes_, &tag, sizeof(tag));
        if (dieId != nullptr) {
            std::memcpy(bytes_ + sizeof(tag), dieId, kDieIdLen);
        }
    }
    [[nodiscard]] const uint8_t *data() const noexcept { return bytes_; }
    [[nodiscard]] uint32_t size() const noexcept { return size_; }

private:
    uint8_t bytes_[sizeof(uint32_t) + kDieIdLen] = {};
    uint32_t size_;
};

// RetryWithPause runs attempt(n) for n = 1 to attempts until one gives 0
// and returns the last result, of attempt's status type (either form).
// After a failed attempt, failed(n, status) logs what it must and returns
// the pause before going on (zero for none; it follows the last attempt too
// when given), or nullopt to stop.
template <class Attempt, class Failed>
[[nodiscard]] auto RetryWithPause(uint32_t attempts, Attempt &&attempt, Failed &&failed)
{
    decltype(attempt(uint32_t{1})) status = KESTREL_REFUSED;
    for (uint32_t n = 1; n <= attempts; ++n) {
        status = attempt(n);
        if (status == KESTREL_OK) {
            break;
        }
        const std::optional<std::chrono::milliseconds> pause = failed(n, status);
        if (!pause.has_value()) {
            break;
        }
        if (pause->count() > 0) {
            std::this_thread::sleep_for(*pause);
        }
    }
    return status;
}

}  // namespace kestrel::devtools

#endif  // KESTREL_SRC_DEVTOOLS_AGENT_PROTOCOL_H
