#pragma once
// The computer's name, as the network knows it.
#include <string>

namespace plat {

// The host name ("" with last error set when it cannot be read).
std::string computer_name();

} // namespace plat
