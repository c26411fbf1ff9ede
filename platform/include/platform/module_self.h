#pragma once
// Which loaded module (the program or a shared library) holds a given
// address: a library uses it to learn its own module handle at load time.

namespace plat {

// The module's handle (its load address), or null when no loaded module
// holds the address.
void* module_containing(const void* address) noexcept;

} // namespace plat
