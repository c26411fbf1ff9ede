#pragma once
// The viewer's frame: toolbar, menus and a one-pane status bar round the view.
#include <QIcon>
#include <QMainWindow>
#include <QMap>

#include "platescope/settings.h"
#include "scope_view.h"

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

private:
    void CreateActions();
    void FollowView();
    void FollowImage();
    QToolBar* BuildMenus();
    void BuildToolbar(QToolBar* bar);
    void OpenFile();
    void About();

    platescope::ViewerSettings& settings_;
    ScopeView* view_;
    QLabel* status_;
    QMap<QString, QAction*> actions_;
    QList<QAction*> imageCommands_;
    QList<QAction*> recent_;
    QAction* recentSeparator_ = nullptr;
};

// The print switch: opens the first file without showing a window and
// prints it on the saved printer. 0 when a page was printed.
// The program's icon: a plate of halftone dots under a magnifier.
QIcon ProgramIcon();

int PrintFromCommandLine(platescope::ViewerSettings& settings, const std::string& settingsPath,
                         const std::vector<std::string>& files);
