#pragma once
// Whether another holder keeps a file to itself. A writer of plotter.dat
// that must not be read half-written holds an exclusive advisory lock
// (flock) on it; readers then see the system's sharing violation.
#include <string>

namespace platedefs::detail {

// True while someone else holds an exclusive lock on the file; false when
// the file is free or cannot be opened (the reader reports that itself).
bool HeldByAnother(const std::string& path);

} // namespace platedefs::detail
