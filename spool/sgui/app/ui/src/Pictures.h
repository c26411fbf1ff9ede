#pragma once
// The console's own pictures, drawn once with plain shapes (no font
// glyphs): the job and process state pictures of the list's image list,
// the queue and application icons that no file provides, the warning
// picture of the status bar and the thumbnail's waiting and loading
// animations.
#include <QCursor>
#include <QPixmap>

namespace sguiapp_ui {

// The list's state pictures (16 x 16) by image number: 1 waiting, 2
// active, 3 held, 4 died, 5 completed, 6 error, 7 aborted, 9 being moved or
// written, 10 waiting behind other jobs, 11 queue suspended. Null for any
// other number.
const QPixmap& StatePicture(int image);

// The image number that shows a job or process state (0 for none); `queued`
// when jobs are waiting at the job's process.
int StateImageOf(int state, bool queued);

// Icons that no program file gives (32 x 32): by the application table's
// icon number (a group in parallel or in series, the default program, an
// unknown application, the Spreader).
const QPixmap& DrawnAppIcon(int icon);

// The warning picture of the status bar, frame 0 or 1 (16 x 16).
const QPixmap& WarningPicture(int frame);

// The thumbnail's animations (85 x 85), frames 0 to 3: waiting while the
// job's file is written, loading while the image is read.
const QPixmap& ThumbnailWaitingFrame(int frame);
const QPixmap& ThumbnailLoadingFrame(int frame);

// The completion icons of the Process Completion Summary (16 x 16): 205 not
// started (also cancelled), 206 working, 207 completed, 208 died, 209
// error, 210 aborted. Null for any other number.
const QPixmap& CompletionIcon(int icon);

// The list's drag cursors: one job (cursor 163) or several (164) carried.
constexpr int kDragOneCursor = 163;
constexpr int kDragManyCursor = 164;
QCursor DragCursor(bool several);

} // namespace sguiapp_ui
