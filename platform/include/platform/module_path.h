#pragma once
// The file of the loaded module (the program or a shared library) that holds
// a given address: a library uses it to learn where it was loaded from.
#include <string>

namespace plat {

// The module's full path, or "" when no loaded module holds the address.
std::string module_path_of(const void* address);

} // namespace plat
