#pragma once
// The plate-layout window: the class "Vyl" of this library's class registry.
// A host makes the control by class name as a child of its window, sends it
// requests (Layout.h numbers) and hears its notifications as
// (1046 | code << 16, control).
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layoutctl/Layout.h"

namespace layoutctl {

using NotifyFn = std::function<void(uint32_t wparam, QWidget* control)>;

// Makes a control of a registered class ("Vyl"); null for an unknown name.
QWidget* CreateControl(const std::string& className, QWidget* parent, NotifyFn notify);
// Sends a request to a control made by CreateControl; 0 for any other widget.
intptr_t SendRequest(QWidget* control, unsigned message, intptr_t value);

// One entry of a context menu: a command, or 0 for a separator.
struct MenuItem {
    unsigned command;
    const char* text;
};
// The items of menus 130, 131, 133, 145 and 148; empty for another id.
std::vector<MenuItem> MenuItems(int menu);

// An entry of the "Select A File" list.
struct FileEntry {
    std::string display; // a ticket's DISPLAYNAME, else the file name
    std::string path;
    int64_t modified = 0; // last write, nanoseconds
};
// The candidates of a folder for a filter of ';'-separated patterns
// ("*.cip;*.ppf;*.tif" or "*.*"): tickets and files whose upper-cased name
// contains an extension of the filter; newest first.
std::vector<FileEntry> ListCandidates(const std::string& folder, const std::string& patterns);

// The "Select A File" dialog: a path, or "None" when cancelled.
// `caption` is the control's application name, the caption of its messages.
std::string SelectAFile(QWidget* parent, const std::string& initialFolder,
                        const std::string& caption = "Plotter");

class PlotterControl : public QWidget {
public:
    PlotterControl(QWidget* parent, NotifyFn notify);
    ~PlotterControl() override;

    PlateLayout& Layout() { return layout_; }
    intptr_t Request(unsigned message, intptr_t value);
    // The last drawing and how many drawings were made.
    const QImage& Offscreen() const { return offscreen_; }
    int DrawCount() const { return drawCount_; }
    // Draws the layout into the off-screen picture now.
    void DrawLayout();
    // Runs the command a context menu would give.
    void RunCommand(unsigned command) { layout_.Command(command); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void ScheduleRedraw();

    PlateLayout layout_;
    NotifyFn notify_;
    QTimer timer_;
    QImage offscreen_;
    int drawCount_ = 0;
};

} // namespace layoutctl

// The library's one export; it does nothing (a host links it so that the
// library, and with it the class "Vyl", is loaded).
extern "C" void Ex21dEntry();
