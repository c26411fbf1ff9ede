#pragma once
// The viewer's frame: toolbar, menus and a one-pane status bar round the view.
#include <QMainWindow>

#include "platescope/settings.h"
#include "scope_view.h"

class QLabel;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(platescope::ViewerSettings& settings, int timerMs = 100);
    ScopeView* View() { return view_; }
    QString StatusShown() const;

private:
    void OpenFile();
    void About();

    platescope::ViewerSettings& settings_;
    ScopeView* view_;
    QLabel* status_;
};
