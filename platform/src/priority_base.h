#pragma once
// The process's priority class as the threads see it. The class is a nice
// value that every thread of the process shares as its base; a thread's
// own priority is an offset from it (idle and time critical are the two
// ends of the range whatever the class).
#include <mutex>

namespace plat::detail {

// Held while a thread's nice value is set from the class, and while the
// class changes, so that a thread never takes a base that is going away.
std::mutex& priority_lock();

// The class's nice value (the process's own when it was loaded, until a
// class is set).
int process_nice();

// Gives the process the class `nice`: every thread is moved by the change of
// the base, keeping its own offset (a thread pushed against an end of the
// range stays at that end), but for the threads start_thread started that run
// at idle or time critical, which stay where they are. False (last error set) when a thread
// cannot be moved; the threads moved so far go back and the class stays.
bool set_process_nice(int nice);

} // namespace plat::detail
