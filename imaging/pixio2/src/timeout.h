#pragma once
// The library's timeout service: a caller arms a slot with a flag word and a
// time; one process-wide timer thread sets the flag to 1 when the time has
// passed. The TIFF reader uses it to bound the time it spends evicting lines.
//
// The table of slots, the timer event and the thread are made on first use
// and live until the process ends; the table is guarded by the timer lock.
#include <atomic>
#include <cstdint>

namespace pixio2 {

// Arms a slot: the flag becomes 0 now and 1 after `ms` milliseconds. Returns
// the slot, or -1 for a negative time or a missing flag; 0 ms sets the flag
// at once and returns -1.
int SetTimeoutFlag(int32_t ms, std::atomic<int32_t>* flag);
// Frees the slot armed for `flag` (ignored for -1 and for a slot that has
// fired and been taken by another caller since).
void ClearTimeoutFlag(int slot, std::atomic<int32_t>* flag);

} // namespace pixio2
