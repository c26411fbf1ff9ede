#pragma once
// The test host's interface-tag tables, one row (LIBRARY_CHECK_ST of the
// foundation) per library:
//
//   start-up table (10 rows)   the libraries the host and its tests link,
//                              checked with KxDLLTestMagic before the main
//                              window opens;
//   component-test table (21)  the component-test plug-ins, checked by the
//                              component tests page's loader;
//   system-test table (9)      the system-test plug-ins, checked by the
//                              system tests page's loader.
//
// Rows keep the suite's Windows names ("calpage.dll"); the loaders match
// them as the platform maps them ("calpage.so"). Each tag is what the named
// library's KxGetMagic reports (KxMagic.h). The widget toolkit and the C++
// runtime carry no tag: their rows are only opened (start-up check) or never
// match a plug-in file.
//
// Each function returns a fresh copy: a check writes its results into the
// rows it is given.
#include <array>
#include <string>

#include "KxErrors.h"
#include "KxLibrary.h"

namespace RigbenchTables {

inline constexpr int kStartupRows = 10;
inline constexpr int kComponentTestRows = 21;
inline constexpr int kSystemTestRows = 9;

// The platform's names of the two untagged libraries every table ends with.
inline constexpr const char* kWidgetsLibrary = "libQt6Widgets.so.6";
inline constexpr const char* kRuntimeLibrary = "libstdc++.so.6";

std::array<LIBRARY_CHECK_ST, kStartupRows> StartupTable();
std::array<LIBRARY_CHECK_ST, kComponentTestRows> ComponentTestTable();
std::array<LIBRARY_CHECK_ST, kSystemTestRows> SystemTestTable();

// A start-up check: KxDLLTestMagic over the rows (libraries from the folder,
// or found by the module search when the folder is null). On failure,
// message holds one line per failing row in table order: "Failed to load
// the Dynamic Linked Library: " (2032), "Failed to locate the procedure
// entry point in:  " (2034), "The library is out of date or incompatible: "
// (2002) or "There was an error loading: " (any other code), then " ", the
// row's name and "\r\n". Returns the first failing row's code, 0 with an
// empty message when every row is good.
KxErrors::KxErrorT CheckLibraries(LIBRARY_CHECK_ST* rows, int count, const char* folder,
                                  std::string& message);
// The host's start-up check: CheckLibraries over a fresh start-up table.
KxErrors::KxErrorT CheckStartupLibraries(const char* folder, std::string& message);

} // namespace RigbenchTables
