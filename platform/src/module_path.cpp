/*
 * Finds the file of the module that contains an address, with links resolved where realpath can;
 * an unknown address gives an empty string.
 */
#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace plat {

std::string module_path_of(const void* address) {
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    return ::realpath(info.dli_fname, resolved) ? std::string(resolved)
                                                : std::string(info.dli_fname);
}

} // namespace plat
