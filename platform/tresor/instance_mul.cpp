// Private instances: each owns an Instance of its own, made from the
// multi-instance callback table and the caller's user data (which the
// process-lock callbacks receive). The operations on one are the
// single-instance ones, run with the instance selected for the call, so
// they share every rule, code and guarantee.
#include <cstring>
#include <memory>

#include "platform/tresor/internal.h"

namespace tresor {

namespace {

constexpr uint32_t kMaxUserData = 64;

// Null means no private instance is selected, and ProcessInstance then falls back to the
// process-wide one. Being per thread, a selection made for one call can't redirect a call running
// on another thread.
thread_local Instance *t_selected = nullptr;

Instance *FromHandle(void *handle)
{
    return static_cast<Instance *>(handle);
}

// Destroy closes an open instance (writing its pending key first, as
// VigilFinalizeEx does) and frees it; the pending key's write result.
TresorResult Destroy(Instance *in)
{
    TresorResult r = TRESOR_OK;
    if (in->open) {
        // The write needs the callbacks, locks and paths that CloseInstance clears, so it comes
        // first. Guard turns a failed allocation into a code, so the close and the delete still
        // run.
        r = Guard([&] { return FlushPending(*in); });
        CloseInstance(*in);
    }
    delete in;
    return r;
}

}  // namespace

// Returns a reference because SelectInstance both saves the old value and overwrites it through
// this one function.
Instance *&SelectedInstance()
{
    return t_selected;
}

}  // namespace tresor

using namespace tresor;

extern "C" {

TresorResult VigilCreateInstanceMul(void **handle, const void *userData, uint32_t userDataLen,
                                    const TresorCallbackTable *table)
{
    return Guard([&]() -> TresorResult {
        // *handle must be null on entry, so a live instance is never overwritten and leaked. A
        // length of 1 to 64 passes; 65 is refused.
        if (handle == nullptr || *handle != nullptr || userData == nullptr || userDataLen == 0 ||
            userDataLen > kMaxUserData) {
            return TRESOR_ERR_PARAM;
        }
        // Owned here until the last step that can fail is over: a refused table or a failed
        // allocation frees it and leaves *handle null.
        auto in = std::make_unique<Instance>();
        if (TresorResult r = RegisterCallbacks(*in, table, true); r != TRESOR_OK) {
            return r;
        }
        // Copied because OpenInstance hands these bytes to the process-lock callback in a later
        // call.
        const auto *bytes = static_cast<const uint8_t *>(userData);
        in->userData.assign(bytes, bytes + userDataLen);
        *handle = in.release();
        return TRESOR_OK;
    });
}

TresorResult VigilInitializeTresorMul(void *handle, const TresorInitRecord *init)
{
    return RunOn(handle, [&] { return VigilInitializeTresor(init); });
}

TresorResult VigilFinalizeMul(void *handle)
{
    Instance *in = FromHandle(handle);
    if (in == nullptr) {
        return TRESOR_ERR_PARAM;
    }
    // Read before Destroy, which frees the instance. One that was never opened is freed too,
    // though the code is then TRESOR_ERR_NOT_OPEN, so the handle is dead after either result.
    const bool wasOpen = in->open;
    const TresorResult r = Destroy(in);
    return wasOpen ? r : TRESOR_ERR_NOT_OPEN;
}

TresorResult VigilReleaseMul(void **handle)
{
    if (handle == nullptr || *handle == nullptr) {
        return TRESOR_ERR_PARAM;
    }
    (void)Destroy(FromHandle(*handle));
    *handle = nullptr;
    return TRESOR_OK;
}

uint32_t TresorGetDomainCountMul(void *handle)
{
    Instance *in = FromHandle(handle);
    // A count has no room for an error code, so RunOn doesn't fit and a null handle reads as 0.
    if (in == nullptr) {
        return 0;
    }
    SelectInstance selected(in);
    return TresorGetDomainCount();
}

TresorResult TresorGetDomainMul(void *handle, uint32_t index, TresorDomainRecord *out)
{
    return RunOn(handle, [&] { return TresorGetDomain(index, out); });
}

TresorResult TresorAddDomainExMul(void *handle, const TresorDomainRecord *domain)
{
    return RunOn(handle, [&] { return TresorAddDomainEx(domain); });
}

TresorResult TresorAddDomainKeyTypeExMul(void *handle, uint32_t domainId, const TresorKeyTypeRecord *keyType)
{
    return RunOn(handle, [&] { return TresorAddDomainKeyTypeEx(domainId, keyType); });
}

TresorResult TresorCreateMkMul(void *handle, const TresorMkIndexList *index, uint32_t *keyId)
{
    return RunOn(handle, [&]() -> TresorResult {
        if (index == nullptr || index->count != 1 || index->items == nullptr || keyId == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        // A local copy carries the requested id in and the resulting id out, so the caller's
        // *keyId changes only on success.
        uint32_t id = index->items[0].keyId;
        const TresorResult r = TresorCreateMkEx(index->items[0].domainId, &id);
        if (r == TRESOR_OK) {
            *keyId = id;
        }
        return r;
    });
}

TresorResult TresorActivateMkMul(void *handle, const TresorMkIndexList *index)
{
    return RunOn(handle, [&]() -> TresorResult {
        if (index == nullptr || index->count == 0 || index->items == nullptr) {
            return TRESOR_ERR_PARAM;
        }
        // Stops at the first failure without undoing earlier items: if the second of three fails,
        // the first stays activated and the third is not tried.
        for (uint32_t i = 0; i < index->count; ++i) {
            if (TresorResult r = TresorActivateMk(index->items[i].domainId, index->items[i].keyId); r != TRESOR_OK) {
                return r;
            }
        }
        return TRESOR_OK;
    });
}

}  // extern "C"
