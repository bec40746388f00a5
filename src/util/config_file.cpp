// Reading "key = value" entries from a sectioned configuration file: the
// reader lives below logging (which reads its own configuration with it);
// these are the utilities' names and codes for its outcomes.

#include "sys/config.h"
#include "util/internal.h"

namespace {

static_assert(kestrel::sys::kConfigLineSize == KESTREL_CONFIG_LINE_SIZE);
static_assert(kestrel::sys::kConfigIntBuf == KESTREL_CONFIG_INT_BUF);

[[nodiscard]] int32_t ToStatus(kestrel::sys::ConfigLookup found)
{
    using kestrel::sys::ConfigLookup;
    switch (found) {
    case ConfigLookup::kFound:
        return KESTREL_OK;
    case ConfigLookup::kInvalidArgument:
        return KESTREL_ERR_INVALID;
    case ConfigLookup::kNotFound:
        return KESTREL_CONFIG_NOT_FOUND;
    case ConfigLookup::kTooLong:
        return KESTREL_ERR_STRCPY;
    case ConfigLookup::kLineIncomplete:
        return KESTREL_CONFIG_LINE_INCOMPLETE;
    case ConfigLookup::kNextSection:
        return KESTREL_CONFIG_NEXT_SECTION;
    }
    return KESTREL_ERR_INVALID;
}

}  // namespace

extern "C" {

int32_t ConfigGetString(const char *section, const char *key, FILE *fp, char *out, int outSize)
{
    return ToStatus(kestrel::sys::GetConfigString(section, key, fp, out, outSize));
}

int32_t ConfigGetInteger(const char *section, const char *key, FILE *fp, int32_t *value)
{
    return ToStatus(kestrel::sys::GetConfigInteger(section, key, fp, value));
}

}  // extern "C"
