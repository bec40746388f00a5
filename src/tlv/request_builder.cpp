// The request builder: a list filled step by step, then serialised, with
// the first failure logged in the words of its step.
#include "kestrel/log.h"
#include "tlv/internal.h"

namespace kestrel::tlv {

RequestBuilder::RequestBuilder(const char *initFailed) noexcept : list_(InitTlvBaseList())
{
    if (!list_) {
        LogMsg(KESTREL_LOG_ERROR, "%s", initFailed);
        status_ = kTlvHeadNotCreated;
    }
}

RequestBuilder &RequestBuilder::Add(const char *name, const void *value, uint32_t len, const char *failed) noexcept
{
    if (status_ == KESTREL_OK) {
        status_ = SetData2Tlv(static_cast<const uint8_t *>(value), len, name, list_.get());
        if (status_ != KESTREL_OK) {
            LogMsg(KESTREL_LOG_ERROR, "%s", failed);
        }
    }
    return *this;
}

Status RequestBuilder::Serialize(uint32_t tag, SecretBuffer *out, const char *failed) noexcept
{
    out->Clear();
    if (status_ != KESTREL_OK) {
        return status_;
    }
    SecretBuffer::OutSlot slot(*out);
    status_ = TlvSerialization(slot.data(), tag, slot.len(), list_.get());
    if (status_ != KESTREL_OK) {
        LogMsg(KESTREL_LOG_ERROR, "%s", failed);
    }
    return status_;
}

}  // namespace kestrel::tlv
