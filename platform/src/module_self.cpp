/*
 * Maps an address to the load base of its module, or null.
 */
#include "platform/module_self.h"

#include <dlfcn.h>

namespace plat {

void* module_containing(const void* address) noexcept {
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

} // namespace plat
