#pragma once
// The local clock behind the log's time and date stamps, weekday names and
// day checks. Tests replace it to move "now" without waiting for midnight.
#include "platform/clock.h"

namespace KxLogClock {

using SourceT = plat::SystemTime (*)();

// Installs a replacement clock; null restores the local wall clock.
void SetSource(SourceT source);
// The current local time from the installed clock.
plat::SystemTime Now();

} // namespace KxLogClock
