#pragma once
// What the window does with the engine's data events: the record and queue
// changes of ADD/MODIFY/REMOVE/MOVE_ENTRY, the process updates, the queue
// marks, notes and running-process texts, and the order checks. The window
// calls it for every event it takes out of the queue; events that are not
// about records (engine state, pop-ups, status texts) return false and are
// the window's own. Runs on the window's thread and takes the book's lock.
#include "sgui/Events.h"
#include "sgui/OrderCheck.h"
#include "sgui/Records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sgui {

// The local time stamp that begins a process error line
// ("%4d%2d%2d-%2d%2d%2d", all six read) as a Windows file time in whole
// seconds; none for a line without one.
std::optional<uint64_t> ErrorLineTime(const std::string& line);

bool ApplyEngineEvent(QueueBook& book, const EngineSender& send, GuiEvent& event);

} // namespace sgui
