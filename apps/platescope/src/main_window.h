#pragma once
// The viewer's frame: toolbar, menus and a one-pane status bar round the view.
#include <QIcon>
#include <QMainWindow>
#include <QMap>
#include <functional>

#include "platescope/settings.h"
#include "scope_view.h"

class QFileDialog;
class QLabel;
class QToolBar;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(platescope::ViewerSettings& settings, int timerMs = 100);
    ScopeView* View() { return view_; }
    QString StatusShown() const;
    // The command's action by its name ("overview", "dot", "crop", ...).
    QAction* Action(const QString& name) const;
    // The recent-file entries of the File menu, the latest first.
    QStringList RecentFiles() const;
    // Reads the list from the settings file (and adds the open image).
    void RefreshRecent();
    // File Open: the dialog offers every image type, the first chosen. The
    // hook stands in for the dialog in tests (true to open the selected file).
    std::function<bool(QFileDialog&)> openDialogHook;
    void OpenFile();

protected:
    // While a page is being printed the close waits until it is done.
    void closeEvent(QCloseEvent* e) override;

private:
    void CreateActions();
    void FollowView();
    void FollowImage();
    QToolBar* BuildMenus();
    void BuildToolbar(QToolBar* bar);
    void About();

    platescope::ViewerSettings& settings_;
    ScopeView* view_;
    QLabel* status_;
    QMap<QString, QAction*> actions_;
    QList<QAction*> imageCommands_;
    QList<QAction*> recent_;
    QAction* recentSeparator_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    bool closeAfterPrint_ = false;
};

// The print switch: opens the first file without showing a window and
// prints it on the system's default printer. 0 when a page was printed.
// The program's icon: a plate of halftone dots under a magnifier.
QIcon ProgramIcon();
// The toolbar's 17 by 15 pixel picture of a command, by its name ("open",
// "close", "print", ...); a null icon for a name without one.
QIcon ToolbarIcon(const QString& name);

int PrintFromCommandLine(platescope::ViewerSettings& settings, const std::string& settingsPath,
                         const std::vector<std::string>& files);

// The viewer with its window: opens the first start-up file, runs until the
// window closes and writes the settings file on the way out, whatever
// happened. A file the image library refuses leaves the window open with no
// image; a file that cannot be opened at all (missing, unreadable) ends the
// run after its message, with 1. `started` sees the window before it shows.
int RunViewer(platescope::ViewerSettings& settings, const std::string& settingsPath,
              const std::string& colourTablePath, const std::vector<std::string>& files,
              const std::function<void(MainWindow&)>& started = {});
