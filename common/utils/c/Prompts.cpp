/*
 * Shows formatted messages and yes/no questions as task-modal boxes, and starts two outside
 * programs, one to reboot and one to open a media file. The variadic functions pass their
 * arguments through Formatted, which bounds the text, and the two prompts share AskYesNo. Nothing
 * is kept between calls, but SayErrorWithOSText depends on the last error that the caller's failed
 * operation left behind.
 */
#include "KxPrompts.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "KxErrors.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "platform/sync.h"

namespace kxsup {
namespace {

constexpr std::size_t kBoxText = 1040;
constexpr unsigned kStopSound = 0x10;

// A null format gives an empty text. The caller owns the va_list and must end it after this call.
std::string Formatted(const char* format, va_list args) {
    char text[kBoxText] = "";
    if (format) std::vsnprintf(text, sizeof text, format, args);
    return text;
}

int32_t AskYesNo(const char* caption, const char* question) {
    return plat::message_box(question, caption ? caption : "",
                             plat::kMbYesNo | plat::kMbIconQuestion | plat::kMbTaskModal);
}

} // namespace

int32_t SayWithTitle(const char* caption, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Formatted(format, args);
    va_end(args);
    return plat::message_box(text, caption ? caption : "",
                             plat::kMbIconInformation | plat::kMbTaskModal |
                                 plat::kMbSetForeground);
}

int32_t SayErrorWithOSText(const char* caption, const char* format, ...) {
    // Read before anything else, since the formatting and the box could change the last error.
    const long error = static_cast<long>(plat::last_error());
    va_list args;
    va_start(args, format);
    std::string text = Formatted(format, args);
    va_end(args);
    text += "\r\n\r\n";
    text += KxGetLastErrorMsg(&error);
    // The limit covers message and system text together, so a long message pushes the system text
    // out.
    if (text.size() > kBoxText - 1) text.resize(kBoxText - 1);
    plat::message_beep(kStopSound);
    return plat::message_box(text, caption ? caption : "",
                             plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground);
}

// An answer other than Yes is returned as it is; after a Yes the result is 0 whether or not the
// reboot could be started.
int32_t PromptRestart(const char* caption) {
    const int answer = AskYesNo(
        caption, "Changes will not be registered until you restart your machine. Restart Now?");
    if (answer != plat::kIdYes) return answer;
    // Mend: a Yes that nobody gave (no one to show the box to, so its
    // default answer was taken) does not restart the machine.
    if (!plat::has_message_box_handler()) return 0;
    const auto restart = plat::start_process({"systemctl", "reboot"});
    if (!restart) return 0;
    plat::wait(*restart, plat::kInfinite);
    return 0;
}

// Reports the answer as 1 or 0 and leaves the logging off to the caller.
int32_t PromptLogOff(const char* caption) {
    return AskYesNo(
               caption,
               "Changes will not be registered until the next time you log on. Log off now?") ==
                   plat::kIdYes
               ? 1
               : 0;
}

// The handle belongs to xdg-open, which may end before the player it starts, so waiting on it does
// not mean waiting for the playback.
std::shared_ptr<plat::ProcessHandle> PlayMediaFile(const char* path) {
    if (!path || !*path) return nullptr;
    return plat::start_process({"xdg-open", path});
}

} // namespace kxsup
