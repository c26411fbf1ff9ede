#pragma once
// Wake words: a 32-bit flag in memory shared between processes (the data of
// a NamedMapping) that threads of any process wait on and that any process
// sets, waking them at once without the named objects' common lock. They
// stand in for a small named event where a waiter must not be woken by
// every change of every other named object.
//
// A word holds 0 (clear) or 1 (set); it has no owner, so a process that dies
// while waiting or setting leaves nothing that blocks anyone.
// - set: makes the word 1 and wakes every thread waiting on it;
// - take (auto reset): returns true when the word was set, clearing it, at
//   once or within `ms` (kInfinite waits without limit);
// - wait (manual reset): returns true when the word is set, within `ms`,
//   without clearing it; reset clears it.
#include <cstdint>

namespace plat {

void wake_word_set(uint32_t* word);
bool wake_word_take(uint32_t* word, uint32_t ms);
bool wake_word_wait(uint32_t* word, uint32_t ms);
void wake_word_reset(uint32_t* word);

} // namespace plat
