#pragma once
// Private helpers shared by the support library's sources.
#include <string>

#include "KxDBWIN.h"

namespace kxsup::detail {

// Contract check: a precondition that no correct caller breaks. A broken one
// is reported through the debug print; the caller then returns its error
// code or a harmless result instead of going on.
bool ContractFailed(const char* condition, const char* file, int line);

#define KX_REQUIRE(cond) ((cond) || ::kxsup::detail::ContractFailed(#cond, __FILE__, __LINE__))

// Shows a message box through plat::message_box, or, while the calling
// thread holds the debug mutex, keeps it until the print has released it.
void ShowBox(const std::string& text, const std::string& caption, unsigned flags);

} // namespace kxsup::detail
