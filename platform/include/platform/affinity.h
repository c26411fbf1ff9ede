#pragma once
// Processor affinity of the process and of any thread of it, by the
// operating-system thread identifier (current_thread_id numbering; 0 names
// the calling thread). Masks hold one bit per processor (bit n = CPU n).
#include <cstdint>

namespace plat {

// The processors the process may run on (those of its first thread).
// False with the last error set when it cannot be read.
bool process_affinity(uint64_t& mask);
// Binds one thread to the processors of the mask. False with the last error
// set on failure (an empty mask is refused with 87).
bool set_thread_affinity_of(uint32_t thread_id, uint64_t mask);

} // namespace plat
