#pragma once
// The console's dialogs on Qt Widgets. Each returns the id of the button
// pressed, as the command code expects (sguiapp/JobCommands.h).
#include <QFont>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "sgui/Records.h"

namespace sguiapp_ui {

int RunYesToAll(QWidget* parent, const std::string& caption, const std::string& text, bool to_all);
int RunOkToAllNumber(QWidget* parent, const std::string& caption, const std::string& text,
                     bool to_all, uint32_t& number);
int RunOkToAllList(QWidget* parent, const std::string& caption, const std::string& text,
                   bool to_all, int& priority);
// 1 all jobs of the queue, 0 the selected job, 200 cancelled.
int RunAbortScope(QWidget* parent);
// 0 to 3, or 200 cancelled.
int RunProcessChooser(QWidget* parent, const std::vector<std::string>& names, int current);

// The log-in dialog: the user name, or "" when the operator chose Quit
// (`quit` is then set).
std::string RunLogin(QWidget* parent, const std::string& users_path, bool& quit);
// The log-in check of the dialog's fields: letters and digits only, at most
// 32 of them.
bool CheckLogIn(const std::string& users_path, const std::string& name,
                const std::string& password);

// The identifier dialog; `process` runs the search and says whether the
// dialog closes.
void RunIdentifierDialog(QWidget* parent, const std::function<bool(const std::string&)>& process);

// The requeue-from-done-folders dialog.
struct RequeueDoneContext {
    const sgui::QueueBook* book = nullptr;
    int queue = 0;
    std::string* filter = nullptr;
    bool* locked = nullptr;
    // Sends a file to a queue ("::MOVE" added by the caller).
    std::function<void(int queue, const std::string& path)> send;
    std::function<void(const std::vector<std::string>& argv)> launch;
};
void RunRequeueDoneDialog(QWidget* parent, const RequeueDoneContext& context);

// The Process Completion Summary of a job, modeless and without owner (it
// is deleted when it closes); `requeue` runs when the operator asks for it
// and the job is still listed. It reads `book`: the book's owner closes the
// summaries with CloseCompletionSummaries before the book goes.
QWidget* ShowCompletionSummary(const sgui::QueueBook& book, int32_t job_id,
                               const std::function<void(int32_t job_id)>& requeue);
// Destroys every window titled "Process Completion Summary".
void CloseCompletionSummaries();

// One frame (0 to 9) of the console's running pictures (the engine-state
// picture of the status bar, the About box's animation), painted: no glyph
// that a font may lack is put on screen for them.
QPixmap RunningFrame(int frame, QSize size);
// The text without the characters that `font` cannot draw (they would show
// as empty boxes).
QString Drawable(const QString& text, const QFont& font);

// The FileVersion of one of the spool system's programs ("Name.exe" is the
// program "Name"): the console's own file for the console, otherwise the
// program of the home's "System" folder; "not found" when it has no version.
std::string GetVersionResource(const std::string& home, const std::string& program);

} // namespace sguiapp_ui
