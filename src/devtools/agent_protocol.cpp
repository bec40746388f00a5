// The die list and the choice of dies, as both the device tools and the
// data-key export read them.
#include "devtools/agent_protocol.h"

#include "base/secret.h"
#include "kestrel/log.h"
#include "kestrel/tlv.h"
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
    const int32_t de = TlvDeserialization(body.data(), static_cast<uint32_t>(body.size()), tlv::Slot(parsed));
    if (de != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, text.deserializeFailed, de);
        return de;
    }
    // Zeroed first: the getter fills only the bytes stored, and a shorter
    // value must not leave garbage in the rest.
    int32_t deviceNum = 0;
    const int32_t numSt = GetIntFromTlv(&deviceNum, "deviceNum", parsed.get());
    if (numSt != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "%s", text.countFailed);
        return numSt;
    }
    if (deviceNum > 0) {
        SecretBuffer arr;
        const int32_t arrSt = tlv::CopyValue(parsed.get(), "dieIdArr", &arr);
        if (arrSt != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "%s", text.idsFailed);
            return arrSt;
        }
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
    if (tag == KESTREL_DEV_TAG_DIE_LIST_FAILED) {
        LogMsg(KESTREL_LOG_ERROR, "Failed to get dieId list from agent.");
        return KESTREL_ERR_INVALID;
    }
    if (tag != KESTREL_DEV_TAG_DIE_LIST_REPLY) {
        LogMsg(KESTREL_LOG_ERROR, "Parse response invalid msg tag.");
        return KESTREL_DEV_ERR_BAD_TAG;
    }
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
    if (deviceIdCount > dieCount) {
        LogMsg(KESTREL_LOG_ERROR, "DieIdList count less then deviceId count.");
        return KESTREL_REFUSED;
    }
    for (uint32_t i = 0; i < deviceIdCount; ++i) {
        if (deviceIds[i] >= dieCount) {
            LogMsg(KESTREL_LOG_ERROR, "The dieIdList does not contain deviceId: %d.", static_cast<int>(deviceIds[i]));
            return KESTREL_REFUSED;
        }
    }
    chosen->assign(deviceIds, deviceIds + deviceIdCount);
    return KESTREL_OK;
}

}  // namespace kestrel::devtools
