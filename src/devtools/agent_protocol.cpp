// The die list and the choice of dies, as both the device tools and the
// data-key export read them.
#include "devtools/agent_protocol.h"

#include "base/secret.h"
#include "kestrel/log.h"
#include "kestrel/tlv.h"
#include "log/guard.h"
#include "tlv/list.h"

namespace kestrel::devtools {
namespace {

constexpr DieListText kDeviceDieListText = {"Deserialize dieIdList failed, ret = %d.",
                                            "Get deviceNum from dieIdList failed.",
                                            "Get dieIdArr from dieIdList failed."};

}  // namespace

Status ReadDieList(std::span<const uint8_t> body, const DieListText &text, DieList *out)
{
    tlv::ListPtr parsed;
    KESTREL_LOG_GUARD_CODE(TlvDeserialization(body.data(), static_cast<uint32_t>(body.size()), tlv::Slot(parsed)),
                           text.deserializeFailed);
    // Zeroed first: the getter fills only the bytes stored, and a shorter
    // value must not leave garbage in the rest.
    int32_t deviceNum = 0;
    const int32_t numSt = GetIntFromTlv(&deviceNum, "deviceNum", parsed.get());
    KESTREL_LOG_ENSURE(numSt == KESTREL_OK, numSt, "%s", text.countFailed);
    if (deviceNum > 0) {
        SecretBuffer arr;
        const int32_t arrSt = tlv::CopyValue(parsed.get(), "dieIdArr", &arr);
        KESTREL_LOG_ENSURE(arrSt == KESTREL_OK, arrSt, "%s", text.idsFailed);
        // In 64 bits: a count near 2^31 times 20 wraps 32 bits to a small
        // number that a short array would match.
        if (uint64_t{arr.size()} != uint64_t(deviceNum) * kDieIdLen) {
            LogMsg(KESTREL_LOG_ERROR, "%s", text.idsFailed);
            return KESTREL_REFUSED;
        }
        out->ids.assign(arr.data(), arr.data() + arr.size());
    }
    out->announced = deviceNum;
    out->count = deviceNum > 0 ? static_cast<uint32_t>(deviceNum) : 0;
    return KESTREL_OK;
}

Status ParseDieList(const uint8_t *body, uint32_t len, DieList *list)
{
    const uint32_t tag = GetTagFromBuf(body, len);
    KESTREL_LOG_ENSURE(tag != KESTREL_DEV_TAG_DIE_LIST_FAILED, KESTREL_ERR_INVALID,
                       "Failed to get dieId list from agent.");
    KESTREL_LOG_ENSURE(tag == KESTREL_DEV_TAG_DIE_LIST_REPLY, KESTREL_DEV_ERR_BAD_TAG,
                       "Parse response invalid msg tag.");
    return ReadDieList({body, len}, kDeviceDieListText, list);
}

Status SelectDies(uint32_t dieCount, const uint32_t *deviceIds, uint32_t deviceIdCount, std::vector<uint32_t> *chosen)
{
    chosen->clear();
    if (deviceIds == nullptr || deviceIdCount == 0) {
        for (uint32_t i = 0; i < dieCount; ++i) {
            chosen->push_back(i);
        }
        return KESTREL_OK;
    }
    KESTREL_LOG_ENSURE(deviceIdCount <= dieCount, KESTREL_REFUSED, "DieIdList count less then deviceId count.");
    for (uint32_t i = 0; i < deviceIdCount; ++i) {
        KESTREL_LOG_ENSURE(deviceIds[i] < dieCount, KESTREL_REFUSED, "The dieIdList does not contain deviceId: %d.",
                           static_cast<int>(deviceIds[i]));
    }
    chosen->assign(deviceIds, deviceIds + deviceIdCount);
    return KESTREL_OK;
}

}  // namespace kestrel::devtools
