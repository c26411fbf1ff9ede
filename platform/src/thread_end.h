#pragma once
// What a thread leaves behind when it ends. A started thread's handle is
// signalled only after these ran, so that a waiter that saw the thread end
// finds its mutexes already handed over as abandoned (thread-local
// destructors run later, after the handle would have been signalled).

namespace plat::detail {

// The unnamed mutexes the calling thread owns are released as abandoned.
void abandon_owned_mutexes();

// The named mutexes the calling thread owns are released as abandoned.
void abandon_owned_named_mutexes();

} // namespace plat::detail
