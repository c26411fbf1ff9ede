#pragma once
// Prompts and formatted message boxes of the desktop programs, and playing a
// media file. Boxes go through the platform's notifier (platform/notify.h):
// a window program shows them with its toolkit, a console program logs the
// text and takes the box's default answer.
#include <cstdint>
#include <memory>

#include "platform/process.h"

namespace kxsup {

// An information box with the caption (text formatted into 1040 bytes).
int32_t SayWithTitle(const char* caption, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// An error box: the formatted text, a blank line and the text of the calling
// thread's last error; beeps first.
int32_t SayErrorWithOSText(const char* caption, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Asks whether to restart the machine now (No is the default answer, so a
// program without anyone to answer never restarts the machine). After Yes
// the restart is asked of the system ("systemctl reboot"); the result is then
// 0. Otherwise the button pressed.
int32_t PromptRestart(const char* caption);
// Asks whether to log off now (No by default); 1 for Yes, else 0.
int32_t PromptLogOff(const char* caption);

// Opens the file with the desktop's program for it ("xdg-open"); the started
// process, or null when it could not be started.
std::shared_ptr<plat::ProcessHandle> PlayMediaFile(const char* path);

} // namespace kxsup
