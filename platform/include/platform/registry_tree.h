#pragma once
// Removal of a registry key with everything below it, working on the
// registry files as registry.h describes them (same lock, same atomic
// replacement), for installers that take back what they registered.
#include <cstdint>

#include "platform/registry.h"

namespace plat {

// Deletes root\subKey and all its subkeys and values. kErrFileNotFound when
// the key does not exist; the roots themselves cannot be deleted
// (kErrAccessDenied). Open handles of deleted keys see kErrKeyDeleted.
uint32_t reg_delete_tree(HKEY root, const char* subKey);

} // namespace plat
