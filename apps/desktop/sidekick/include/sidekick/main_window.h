#pragma once
// The helper's main window: created and never shown, as the helper has no
// window of its own to offer; its window menu holds "&About sidekick...",
// which opens the About box ("About sidekick", the icon, "sidekick Version
// 1.0.3", OK).
#include <QIcon>
#include <QWidget>

class QAction;

namespace sidekick {

class MainWindow : public QWidget {
public:
    MainWindow();
    // "&About sidekick..." of the window menu.
    QAction* AboutCommand() const { return about_; }

private:
    QAction* about_;
};

// The About box, modal over `parent`.
void ShowAbout(QWidget* parent);

// The helper's icon (the main window's large and small icon).
QIcon HelperIcon();

} // namespace sidekick
