// What the files of the key-management adapter share: the component's
// interface, the domain parameters and the callback table builder.
#ifndef KESTREL_SRC_KEYMGMT_INTERNAL_H
#define KESTREL_SRC_KEYMGMT_INTERNAL_H

#include <cstdint>

#include "keymgmt/tresor_interface.h"
#include "kestrel/keymgmt.h"

namespace kestrel::keymgmt {

// Domain types used when a missing domain is registered.
constexpr uint8_t kDomainTypeCreate = 0;  // before a key is created
constexpr uint8_t kDomainTypeRemove = 1;  // before a key is removed
constexpr uint32_t kMinTypedDomainId = 2;
constexpr uint32_t kMaxTypedDomainId = 1000;

// The configuration block handed to the component on initialisation.
inline constexpr uint32_t kTresorConfig[TRESOR_CONFIG_COUNT] = {9, 3076, 2052, 1028, 1, 16};

// FillSingleInstanceTable fills a zeroed table with the single-instance
// callbacks (RegFunCallback registers the result).
void FillSingleInstanceTable(TresorCallbackTable *table);

}  // namespace kestrel::keymgmt

#endif  // KESTREL_SRC_KEYMGMT_INTERNAL_H
