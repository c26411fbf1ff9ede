#pragma once
// Runs the test program from a copy of itself, for tests of code that
// writes or looks beside the running program (its "Logs" folder, its test
// plug-in folders, "plotter.cfg", "Image Control"): the build folder is then
// never written to, and each run starts with an empty program folder.
//
// Call first thing in main: the first call copies the program into a fresh
// folder below TempRoot() and replaces the process with the copy (same
// arguments and environment, PLATETEST_PROGRAM_COPY naming the copy's
// folder); in the copy it returns that folder. Libraries are still found
// through the program's absolute run path. Returns "" (and the program goes
// on where it is) when the copy cannot be made or started.
#include <string>

namespace platetest {

std::string RunFromProgramCopy(char** argv);

} // namespace platetest
