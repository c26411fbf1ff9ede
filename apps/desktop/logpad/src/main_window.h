#pragma once
// The log viewer's main window: documents in a multiple-document area, the
// menus, the toolbar with its filter selector, and the commands.
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logpad/command_line.h"
#include "panes.h"
#include "platform/keyboard_locks.h"

class QPrinter;

namespace logpad_ui {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const logpad::CommandLine& line);
    ~MainWindow() override;

    // Opens a file as a new document; null (box shown) when it cannot.
    ChildFrame* OpenDocument(const std::string& path);
    ChildFrame* NewDocument();
    // Another frame on the active document.
    ChildFrame* NewWindow();
    // Window > Arrange Icons.
    void ArrangeIcons();
    ChildFrame* ActiveFrame() const;
    std::vector<ChildFrame*> Frames() const;
    QMdiArea* Area() const { return area_; }
    QComboBox* FilterSelector() const { return filters_; }

    // A file handed over by a later copy: open it and come to the front.
    void TakeHandOver(const std::string& path);

    // Where the status bar's CAPS, NUM and SCRL panes read the lock keys
    // (the display's keyboard indicators unless a test gives another).
    using LockSource = std::function<plat::KeyboardLocks()>;
    void SetLockSource(LockSource source);
    // Reads the lock keys and shows them (a timer does it a few times a
    // second).
    void UpdateIndicators();
    QLabel* Indicator(int index) const { return indicators_[index]; }

    // Commands (also the menu's and the accelerators').
    void NextPane(bool previous);
    void Help(bool context);
    void Find();
    void SearchStrings();
    void Configuration();
    void ChooseFont();
    void RunFilter();
    int Compress();
    void Send();
    void RefillFilterSelector();

signals:
    void TitleChanged(const QString& title);

protected:
    // Exit and the window's close ask to save each modified document first;
    // Cancel keeps the program and its documents.
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void BuildMenus();
    void UpdateMenus();
    void UpdateTitle();
    QMdiSubWindow* Show(ChildFrame* frame);
    void Activate(QMdiSubWindow* sub);
    // The first text pane of the run, whichever command made it, takes the
    // command line's search text; the others get none.
    void TakeCommandLineSearch(ChildFrame* frame);
    void UpdateRecentFiles();
    // The open documents at the end of the Window menu, the active one
    // checked.
    void UpdateWindowList();
    void OpenWithDialog();
    bool SaveActive(bool choosePath);
    void Print(bool preview);
    void PrintSetup();
    QPrinter& Printer();
    void About();

    QMdiArea* area_;
    QComboBox* filters_;
    QMenu* fileMenu_ = nullptr;
    QAction* recentMark_ = nullptr;
    QLabel* indicators_[3] = {};
    LockSource locks_;
    QTimer indicatorTimer_;
    std::vector<QAction*> recent_;
    // The commands of the menus for documents only, and each menu's full
    // list in its order.
    std::set<QAction*> documentCommands_;
    std::vector<std::pair<QMenu*, QList<QAction*>>> menuOrder_;
    QAction* windowMenu_ = nullptr;
    std::vector<QAction*> windowList_;
    logpad::CommandLine line_;
    int untitled_ = 0;
    // The printer and page of this run: Print Setup chooses them, Print and
    // Print Preview start from them.
    std::unique_ptr<QPrinter> printer_;
};

} // namespace logpad_ui
