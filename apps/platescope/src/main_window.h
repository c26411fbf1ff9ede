#pragma once
// The viewer's frame: toolbar, menus and a one-pane status bar round the view.
#include <QMainWindow>
#include <QMap>

#include "platescope/settings.h"
#include "scope_view.h"

class QLabel;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(platescope::ViewerSettings& settings, int timerMs = 100);
    ScopeView* View() { return view_; }
    QString StatusShown() const;
    // The command's action by its name ("overview", "dot", "crop", ...).
    QAction* Action(const QString& name) const;

private:
    void OpenFile();
    void About();

    platescope::ViewerSettings& settings_;
    ScopeView* view_;
    QLabel* status_;
    QMap<QString, QAction*> actions_;
};

// The print switch: opens the first file without showing a window and
// prints it on the saved printer. 0 when a page was printed.
int PrintFromCommandLine(platescope::ViewerSettings& settings, const std::string& settingsPath,
                         const std::vector<std::string>& files);
