// The log viewer's windows, offscreen: opening with repair questions, the
// result pane's double click, the change check, the splitter, the filter
// selector and pages, the Find and Search Strings dialogs, searches of
// unsaved text, the keys and the status bar's panes; and the program itself
// handing files to its first copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QPointer>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QStatusBar>
#include <QToolBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTranslator>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "dialogs.h"
#include "logpad/filters.h"
#include "logpad/instance.h"
#include "logpad/settings.h"
#include "main_window.h"
#include "panes.h"
#include "platform/clock.h"
#include "platform/mail.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platetest/dialogs.h"
#include "platetest/menus.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;
using namespace logpad_ui;

namespace {

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command of a menu of the menu bar, by the texts the window shows.
QAction* MenuCommand(QMainWindow* w, const QString& menu, const QString& command) {
    for (QAction* m : w->menuBar()->actions())
        if (m->text() == menu && m->menu())
            for (QAction* a : m->menu()->actions())
                if (a->text() == command) return a;
    return nullptr;
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
        logpad::SetDefaultIniPath(dir.path() + "/logpad default.ini");
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned) {
                boxes.push_back(title + ": " + text);
                return answer;
            });
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        logpad::SetDefaultIniPath("");
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = dir.path() + "/" + name;
        Write(path, bytes);
        return path;
    }
    std::unique_ptr<MainWindow> Window(logpad::CommandLine line = {}) {
        line.noCheckUpdate = true;
        // As the program starts: the application font from the settings.
        logpad::LoadApplicationFont();
        auto w = std::make_unique<MainWindow>(line);
        w->resize(1000, 800);
        w->show();
        return w;
    }

    platetest::TempDir dir;
    std::vector<std::string> boxes;
    int answer = plat::kIdOk;
};

TEST_F(Windows, OpeningRepairsLoneCarriageReturnsAndAsksAboutBlankLines) {
    auto w = Window();
    ChildFrame* f = w->OpenDocument(File("cr.log", "ab\rcd\r\nef"));
    ASSERT_TRUE(f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Loading File: Lines containing only carriage return have been "
                        "detected.\nThese will be modifed with carriage return and line feed.");
    EXPECT_EQ(f->Text()->document()->blockCount(), 3);
    EXPECT_TRUE(f->Modified());

    boxes.clear();
    answer = plat::kIdCancel;
    f = w->OpenDocument(File("blank.log", "a\r\n\r\nb\r\n"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              "Loading File: Blank lines have been detected. Do you want to remove these?");
    EXPECT_EQ(f->Text()->toPlainText(), "a\n\nb\n");
    EXPECT_FALSE(f->Modified()) << "Cancel rewrites nothing";
    answer = plat::kIdOk;
    f = w->OpenDocument(File("blank.log", "a\r\n\r\nb\r\n"));
    EXPECT_EQ(f->Text()->toPlainText(), "a\nb\n");
    EXPECT_TRUE(f->Modified());

    boxes.clear();
    f = w->OpenDocument(File("lf.log", "a\nb\n\nc\n"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(f->Modified());
    EXPECT_EQ(w->OpenDocument(dir.path() + "/missing.log"), nullptr);
}

// A file named on the command line as the user typed it is kept in the
// recent-file list by its full path, and opens from the list in a viewer
// whose working folder is another.
TEST_F(Windows, RecentFilesKeepTheFullPathOfAFileNamedAsTyped) {
    fs::create_directories(dir.path() + "/logs/sub");
    fs::create_directories(dir.path() + "/elsewhere");
    const std::string big = File("logs/big.log", "big one\r\n");
    const std::string small = File("logs/small.log", "small one\r\n");
    // The working folder goes back whatever the test's end.
    struct Back {
        fs::path was = fs::current_path();
        ~Back() { fs::current_path(was); }
    } back;
    fs::current_path(dir.path() + "/logs");
    const struct {
        std::string typed, full;
    } cases[] = {
        {"big.log", big},
        {"./sub/../small.log", small},
        {big, big},
    };
    auto w = Window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(w->OpenDocument(c.typed));
        ASSERT_FALSE(logpad::LoadRecentFiles().empty());
        EXPECT_EQ(logpad::LoadRecentFiles().front(), c.full);
    }
    EXPECT_EQ(logpad::LoadRecentFiles(), (std::vector<std::string>{big, small}))
        << "the same file typed two ways is one entry";

    // Picked from the File menu of a viewer started in another folder.
    fs::current_path(dir.path() + "/elsewhere");
    auto other = Window();
    QMenu* file = nullptr;
    for (QAction* m : other->menuBar()->actions())
        if (m->text() == "&File") file = m->menu();
    ASSERT_TRUE(file);
    emit file->aboutToShow();
    QAction* entry = nullptr;
    for (QAction* a : file->actions())
        if (a->text() == "&2 " + QString::fromStdString(small)) entry = a;
    ASSERT_TRUE(entry) << "no recent entry for " << small;
    entry->trigger();
    ASSERT_NE(other->Frames().size(), 0u);
    EXPECT_EQ(other->Frames().back()->Text()->toPlainText(), "small one\n");
    EXPECT_TRUE(boxes.empty()) << boxes.front();
}

TEST_F(Windows, DoubleClickOnAResultShowsItsLineFifth) {
    std::string text;
    for (int i = 1; i <= 300; ++i)
        text += (i == 120 ? "line 120 has the error\r\n" : "line " + std::to_string(i) + "\r\n");
    auto w = Window();
    ChildFrame* f = w->OpenDocument(File("long.log", text));
    ASSERT_TRUE(f);
    w->Area()->activeSubWindow()->showMaximized();
    QApplication::processEvents();
    f->FindInFile("error", logpad::kMatchCase | logpad::kWholeWords);
    EXPECT_EQ(f->Results()->toPlainText(),
              "00000120: line 120 has the error\n00000001 Matching items found\n");
    f->Results()->ActivateRow(0);
    EXPECT_EQ(f->Text()->textCursor().blockNumber(), 119);
    EXPECT_EQ(f->Text()->textCursor().selectedText(), "line 120 has the error");
    EXPECT_EQ(f->Text()->FirstVisibleLine(), 115) << "the fifth visible line";
    EXPECT_FALSE(f->Text()->verticalScrollBar()->hasTracking())
        << "a dragged thumb moves the text on release";

    // The summary line does nothing.
    f->Text()->GoToLine(0);
    f->Results()->ActivateRow(1);
    EXPECT_EQ(f->Text()->textCursor().blockNumber(), 0);

    // Double clicks on the pane itself: on the result line its text after
    // "%08ld:" is selected and its line shown; on the summary nothing.
    ResultPane* r = f->Results();
    auto lineAt = [r](int row) {
        return r->cursorRect(QTextCursor(r->document()->findBlockByNumber(row))).center() +
               QPoint(60, 0);
    };
    QTest::mouseDClick(r->viewport(), Qt::LeftButton, {}, lineAt(0));
    EXPECT_EQ(r->textCursor().selectedText(), " line 120 has the error");
    EXPECT_EQ(f->Text()->textCursor().blockNumber(), 119);
    f->Text()->GoToLine(0);
    QTest::mouseDClick(r->viewport(), Qt::LeftButton, {}, lineAt(1));
    EXPECT_EQ(r->textCursor().block().blockNumber(), 1);
    EXPECT_EQ(r->textCursor().selectedText(), "") << "no word selected";
    EXPECT_EQ(f->Text()->textCursor().blockNumber(), 0);
}

TEST_F(Windows, AChangedFileIsOfferedForReloadOnceEachWrite) {
    const std::string path = File("grow.log", "one\r\n");
    ChildFrame frame(false);
    ASSERT_TRUE(frame.Open(path));
    frame.CheckForChange();
    EXPECT_TRUE(boxes.empty());

    auto touch = [&](const std::string& bytes, int second) {
        Write(path, bytes);
        timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + second, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    answer = plat::kIdCancel;
    touch("one\r\ntwo\r\n", 10);
    frame.CheckForChange();
    frame.CheckForChange();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "logpad: The content of grow.log has changed.\nDo you wish to re-load this "
                        "file?");
    EXPECT_EQ(frame.Text()->toPlainText(), "one\n") << "Cancel keeps the old text";

    answer = plat::kIdOk;
    touch("one\r\ntwo\r\nthree\r\n", 20);
    frame.CheckForChange();
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(frame.Text()->toPlainText(), "one\ntwo\nthree\n");

    // Without the check (the no-check-update switch) the timer never asks.
    ChildFrame::SetCheckInterval(20);
    ChildFrame quiet(false);
    ASSERT_TRUE(quiet.Open(path));
    touch("four\r\n", 30);
    QTest::qWait(200);
    EXPECT_EQ(boxes.size(), 2u);
    ChildFrame watching(true);
    ASSERT_TRUE(watching.Open(path));
    touch("five\r\n", 40);
    EXPECT_TRUE(platetest::WaitFor([&] { return boxes.size() == 3; }, 10000));
    ChildFrame::SetCheckInterval(2000);
}

TEST_F(Windows, TheSplitKeepsItsProportionWhenTheFrameIsResized) {
    ChildFrame frame(false);
    frame.resize(400, 400);
    frame.show();
    QApplication::processEvents();
    Splitter* s = frame.SplitterWidget();
    s->setSizes({100, 300});
    emit s->splitterMoved(100, 1);
    frame.resize(400, 800);
    QApplication::processEvents();
    const QList<int> sizes = s->sizes();
    ASSERT_EQ(sizes.size(), 2);
    EXPECT_NEAR(double(sizes[0]) / (sizes[0] + sizes[1]), 0.25, 0.02);
}

TEST_F(Windows, OnlyTheFirstDocumentOfTheRunOpensMaximised) {
    logpad::CommandLine line;
    line.maximiseChild = true;
    auto w = Window(line);
    w->OpenDocument(File("a.log", "a\r\n"));
    QMdiSubWindow* first = w->Area()->subWindowList().front();
    EXPECT_TRUE(first->windowState() & Qt::WindowMaximized);
    first->showNormal();
    w->OpenDocument(File("b.log", "b\r\n"));
    QMdiSubWindow* second = w->Area()->subWindowList().back();
    EXPECT_FALSE(second->windowState() & Qt::WindowMaximized) << "the switch is used once";
}

TEST_F(Windows, NewWindowShowsTheSameDocumentInASecondFrame) {
    auto w = Window();
    const std::string path = File("shared.log", "one\r\ntwo");
    ChildFrame* first = w->OpenDocument(path);
    ChildFrame* second = w->NewWindow();
    ASSERT_TRUE(second);
    EXPECT_EQ(w->Frames().size(), 2u);
    EXPECT_EQ(second->Text()->toPlainText(), "one\ntwo");
    second->Text()->appendPlainText("three");
    EXPECT_TRUE(first->Modified()) << "one text, one modified flag";
    EXPECT_EQ(first->Text()->toPlainText(), second->Text()->toPlainText());
    // A further window on the edited text keeps the edit and its undo.
    ChildFrame* third = w->NewWindow();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->Modified());
    EXPECT_TRUE(third->Text()->document()->isUndoAvailable());
    third->parentWidget()->close();
    ASSERT_TRUE(first->Save(path));
    EXPECT_FALSE(second->Modified());
    EXPECT_EQ(Read(path), "one\r\ntwo\r\nthree");

    // The file written by another program is offered once, by whichever
    // frame looks first.
    Write(path, "changed\r\n");
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    answer = plat::kIdOk;
    boxes.clear();
    second->CheckForChange();
    first->CheckForChange();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(first->Text()->toPlainText(), "changed\n");

    // Closing one frame leaves the other with the text.
    w->Area()->subWindowList().back()->close();
    QApplication::processEvents();
    ASSERT_EQ(w->Frames().size(), 1u);
    EXPECT_EQ(w->Frames()[0]->Text()->toPlainText(), "changed\n");
}

// Window > Arrange Icons lines the minimised documents up along the bottom of
// the workspace, left to right in the order they were opened; a document that
// is not minimised stays where it is.
TEST_F(Windows, ArrangeIconsLinesUpTheMinimisedDocumentsAlongTheBottom) {
    auto w = Window();
    for (const char* name : {"a.log", "b.log", "c.log", "d.log"})
        ASSERT_TRUE(w->OpenDocument(File(name, "line\r\n")));
    const QList<QMdiSubWindow*> subs = w->Area()->subWindowList(QMdiArea::CreationOrder);
    ASSERT_EQ(subs.size(), 4);
    QMdiSubWindow* open = subs[1];
    open->showNormal();
    open->setGeometry(200, 150, 300, 200);
    const QList<QMdiSubWindow*> icons = {subs[0], subs[2], subs[3]};
    for (QMdiSubWindow* sub : icons)
        sub->showMinimized();
    QApplication::processEvents();
    // Scattered over the workspace, as a user leaves them after dragging.
    const QPoint scattered[] = {{400, 40}, {10, 300}, {250, 10}};
    for (int i = 0; i < 3; ++i)
        icons[i]->move(scattered[i]);
    QApplication::processEvents();
    ASSERT_EQ(icons[0]->pos(), scattered[0]);

    QAction* arrange = MenuCommand(w.get(), "&Window", "&Arrange Icons");
    ASSERT_TRUE(arrange);
    EXPECT_EQ(arrange->statusTip(), "Arrange icons at the bottom of the window");
    arrange->trigger();
    QApplication::processEvents();

    const int bottom = w->Area()->viewport()->height();
    int x = 0;
    for (QMdiSubWindow* sub : icons) {
        SCOPED_TRACE(sub->windowTitle().toStdString());
        EXPECT_TRUE(sub->isMinimized());
        EXPECT_EQ(sub->x(), x);
        EXPECT_EQ(sub->y() + sub->height(), bottom);
        x += sub->width();
    }
    EXPECT_LE(x, w->Area()->viewport()->width());
    EXPECT_EQ(open->geometry(), QRect(200, 150, 300, 200));
    EXPECT_FALSE(open->isMinimized());
}

// The first document window of the run searches for the command line's
// text, whether it was opened from a file or made new; a window made after
// it does not search.
TEST_F(Windows, TheAutomaticSearchRunsInTheFirstDocumentOnly) {
    const struct {
        const char* what;
        bool firstIsNew;
    } cases[] = {{"opened first", false}, {"new first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logpad::CommandLine line;
        line.search = "error timeout";
        auto w = Window(line);
        ChildFrame* first = nullptr;
        if (c.firstIsNew) {
            first = w->NewDocument();
            ASSERT_TRUE(first);
            // Typed before the search runs, which is after the window shows.
            first->Text()->setPlainText("an error timeout\nerror");
        } else {
            first = w->OpenDocument(File("a.log", "an error timeout\r\nerror\r\n"));
            ASSERT_TRUE(first);
        }
        ChildFrame* second = w->OpenDocument(File("b.log", "an error timeout\r\n"));
        ASSERT_TRUE(second);
        EXPECT_TRUE(platetest::WaitFor([&] { return !first->Results()->toPlainText().isEmpty(); }));
        QTest::qWait(50);
        EXPECT_EQ(first->Results()->toPlainText(), "00000001: an error timeout\n");
        EXPECT_TRUE(second->Results()->toPlainText().isEmpty());
    }
}

TEST_F(Windows, UnsavedTextIsSearchedThroughATemporaryCopy) {
    logpad::SetTmpDir(dir.path() + "/tmpcopies");
    auto w = Window();
    const std::string path = File("edit.log", "nothing here");
    ChildFrame* f = w->OpenDocument(path);
    f->Text()->appendPlainText("an error added");
    ASSERT_TRUE(f->Modified());
    f->FindInFile("error", logpad::kMatchCase | logpad::kWholeWords);
    EXPECT_EQ(f->Results()->toPlainText(),
              "00000002: an error added\n00000001 Matching items found\n");
    EXPECT_TRUE(f->Modified());
    EXPECT_FALSE(fs::exists(dir.path() + "/tmpcopies")) << "copy and folder removed";
    EXPECT_EQ(Read(path), "nothing here");
}

// A file search reads the file again: a path that has become a pipe since
// the log was opened is not opened (the search would wait for a writer with
// the window blocked).
TEST_F(Windows, AFileSearchReadsOnlyARegularFile) {
    auto w = Window();
    const std::string path = File("swap.log", "an error here\r\n");
    ChildFrame* f = w->OpenDocument(path);
    ASSERT_TRUE(f);
    f->FindInFile("error", logpad::kMatchCase | logpad::kWholeWords);
    const QString found = "00000001: an error here\n00000001 Matching items found\n";
    ASSERT_EQ(f->Results()->toPlainText().toStdString(), found.toStdString());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Should the pipe be opened, a writer comes after a while and ends it at
    // once, so that the test fails instead of hanging.
    std::atomic<bool> done{false}, waitedForAWriter{false};
    std::thread unblock([&] {
        for (int waited = 0; !done; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (waited < 5000) continue;
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) continue;
            waitedForAWriter = true;
            ::close(fd);
        }
    });
    f->FindInFile("error", logpad::kMatchCase | logpad::kWholeWords);
    done = true;
    unblock.join();
    EXPECT_FALSE(waitedForAWriter) << "the search opened the pipe";
    EXPECT_EQ(f->Results()->toPlainText().toStdString(), "");
}

TEST_F(Windows, FilterSelectorAndFilterCommand) {
    logpad::FilterSection unnamed;
    unnamed.rows[0] = {"Contains", "ERROR", "<None>"};
    unnamed.valid = true;
    logpad::SaveFilter("Filter0", unnamed, logpad::kFilterRows);
    logpad::FilterSection errors = unnamed;
    errors.name = "Errors";
    errors.rows[0] = {"Contains", "ERROR", "Ignore"};
    errors.rows[1] = {"Contains", "timeout", "<None>"};
    logpad::SaveFilter("Filter2", errors, logpad::kFilterRows);

    auto w = Window();
    QComboBox* selector = w->FilterSelector();
    ASSERT_EQ(selector->count(), 2);
    EXPECT_EQ(selector->itemText(0), "Filter0");
    EXPECT_EQ(selector->itemText(1), "Errors");
    selector->setCurrentIndex(1);
    emit selector->activated(1);
    EXPECT_EQ(logpad::ReadProfile("CurrentFilter", "NAME"), "Filter2");

    ChildFrame* f = w->OpenDocument(File("f.log", "ERROR disk\r\nERROR timeout\r\nok\r\n"));
    w->RunFilter();
    EXPECT_EQ(f->Results()->toPlainText(), "00000001: ERROR disk\n00000001 Matching items found\n");

    // A page made invalid leaves the selector; applying it then warns.
    FiltersDialog sheet;
    sheet.Tabs()->setCurrentIndex(2);
    FilterPage* page = sheet.Page(2);
    page->Combine(1)->setCurrentText("And");
    sheet.accept();
    EXPECT_FALSE(logpad::LoadFilter("Filter2", 0).valid);
    w->RefillFilterSelector();
    EXPECT_EQ(selector->count(), 1);
    logpad::SetCurrentFilter("Filter2");
    w->RunFilter();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), "logpad: Filter is not Valid");
}

// OK writes only the pages that were shown: the first one and those whose
// tab was chosen. A page never shown keeps its section as it stood, and its
// texts do not go in front of the Current search strings.
TEST_F(Windows, FiltersOkWritesOnlyThePagesThatWereShown) {
    auto section = [](const std::string& name, const std::string& text, bool valid) {
        logpad::FilterSection f;
        f.name = name;
        f.valid = valid;
        f.rows[0] = {"Contains", text, "And"}; // row 2 empty: not valid when written
        return f;
    };
    const struct {
        std::vector<int> chosen; // tabs chosen before OK
        std::vector<bool> written;
        std::vector<std::string> current;
    } cases[] = {
        {{}, {true, false, false, false}, {"text0", "older"}},
        {{2}, {true, false, true, false}, {"text2", "text0", "older"}},
        {{3, 1, 0}, {true, true, false, true}, {"text3", "text1", "text0", "older"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chosen));
        for (int i = 0; i < logpad::kFilterCount; ++i)
            logpad::SaveFilter(
                logpad::FilterSectionName(i),
                section("Hand" + std::to_string(i), "text" + std::to_string(i), true),
                logpad::kFilterRows);
        logpad::SaveSearchList(std::vector<std::string>{"older"}, false);
        {
            FiltersDialog sheet;
            for (int tab : c.chosen)
                sheet.Tabs()->setCurrentIndex(tab);
            sheet.accept();
        }
        for (int i = 0; i < logpad::kFilterCount; ++i) {
            SCOPED_TRACE(i);
            // A written page recomputes Valid: row 1 says And with row 2 empty.
            EXPECT_EQ(logpad::LoadFilter(logpad::FilterSectionName(i), 5).valid, !c.written[i]);
        }
        EXPECT_EQ(logpad::CurrentSearchStrings(), c.current);
    }
}

TEST_F(Windows, FilterPagesNameThemselvesAndGiveTheTypedNameBack) {
    FilterPage page(0);
    page.Name()->setText("typed");
    page.Text(0)->setEditText("ERROR");
    page.Combine(0)->setCurrentText("Ignore");
    page.Text(1)->setEditText("timeout");
    EXPECT_TRUE(page.Text(1)->isVisibleTo(&page));
    EXPECT_FALSE(page.Text(2)->isVisibleTo(&page));
    page.Auto()->setChecked(true);
    EXPECT_EQ(page.Name()->text(), "ERROR & !timeout");
    page.Auto()->setChecked(false);
    EXPECT_EQ(page.Name()->text(), "typed");

    page.Apply();
    const std::vector<std::string> current = logpad::CurrentSearchStrings();
    ASSERT_GE(current.size(), 2u);
    EXPECT_EQ(current[0], "timeout");
    EXPECT_EQ(current[1], "ERROR");
}

TEST_F(Windows, FindPutsItsTextFirstAndSearchStringsEditBothLists) {
    logpad::SaveSearchList(std::vector<std::string>{"older", "oldest"}, false);
    {
        FindDialog find("", logpad::kMatchCase | logpad::kWholeWords);
        EXPECT_EQ(find.TextBox()->currentText(), "older") << "the most recent string";
        find.TextBox()->setEditText("fresh");
        find.accept();
        EXPECT_EQ(find.Chosen(), "fresh");
    }
    EXPECT_EQ(logpad::CurrentSearchStrings(),
              (std::vector<std::string>{"fresh", "older", "oldest"}));

    logpad::SaveSearchList(std::vector<std::string>{"Error"}, true);
    SearchStringsDialog strings;
    strings.FocusOnEdit();
    EXPECT_TRUE(strings.AddBoth()->isVisibleTo(&strings));
    strings.Edit()->setText("ERROR");
    strings.FocusOnDefaults();
    EXPECT_TRUE(strings.AddRight()->isVisibleTo(&strings));
    strings.AddRight()->click();
    EXPECT_EQ(strings.Defaults()->count(), 1) << "equal but for case: not added";
    strings.Edit()->setText("warn");
    strings.AddRight()->click();
    EXPECT_EQ(strings.Defaults()->count(), 2);
    strings.accept();
    EXPECT_EQ(Read(logpad::DefaultIniPath()), "[FIND]\r\nS0=Error\r\nS1=warn\r\n");
}

// --- the program ---------------------------------------------------------------

std::string Program() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/logpad";
}

bool TitleHas(const std::string& text) {
    plat::PresenceInfo info;
    return plat::presence_find("logpad", info) && info.title.find(text) != std::string::npos;
}

TEST_F(Windows, ASecondCopyHandsItsFileToTheFirstAndANewCopyTakesOverLater) {
    const std::string a = File("a first.log", "a\r\n");
    const std::string b = File("b.log", "b\r\n");
    plat::ProcessOptions options;
    options.environment = {"QT_QPA_PLATFORM=offscreen"};
    auto first = plat::start_process({Program(), "-nocheckupdate"}, options);
    ASSERT_TRUE(first);
    ASSERT_TRUE(platetest::WaitFor([] { return plat::presence_held("logpad"); }, 90000));

    auto second = plat::start_process({Program(), a}, options);
    ASSERT_TRUE(second);
    ASSERT_EQ(plat::wait(*second, 90000), plat::kWaitObject0);
    EXPECT_EQ(second->exit_code(), 0u) << "ends without windows";
    EXPECT_TRUE(platetest::WaitFor([] { return TitleHas("a first.log"); }, 60000));

    first->terminate(1);
    plat::wait(*first, 60000);
    ASSERT_TRUE(plat::presence_wait_gone("logpad", 60000));

    // The first copy is gone: a new copy with a file becomes the first.
    auto third = plat::start_process({Program(), b}, options);
    ASSERT_TRUE(third);
    EXPECT_TRUE(platetest::WaitFor([] { return TitleHas("b.log"); }, 60000));
    third->terminate(1);
    plat::wait(*third, 60000);
}

// A copy that hands its file to the running one leaves the running copy's
// search strings as they are: it neither seeds nor deletes them.
TEST_F(Windows, AHandingOverCopyLeavesTheRunningCopysSearchStrings) {
    std::vector<std::string> taken;
    std::mutex lock;
    logpad::InstanceCheck running =
        logpad::CheckSingleInstance("",
                                    [&](const std::string& path) {
                                        std::lock_guard<std::mutex> g(lock);
                                        taken.push_back(path);
                                        return true;
                                    },
                                    {});
    ASSERT_EQ(running.role, logpad::StartRole::First);
    logpad::SaveSearchList(std::vector<std::string>{"mine", "ERROR"}, false);

    const std::string a = File("handed.log", "a\r\n");
    plat::ProcessOptions options;
    options.environment = {"QT_QPA_PLATFORM=offscreen"};
    auto second = plat::start_process({Program(), a}, options);
    ASSERT_TRUE(second);
    ASSERT_EQ(plat::wait(*second, 90000), plat::kWaitObject0);
    EXPECT_EQ(second->exit_code(), 0u);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(taken, std::vector<std::string>{a});
    }
    EXPECT_EQ(logpad::CurrentSearchStrings(), (std::vector<std::string>{"mine", "ERROR"}));
}

} // namespace

namespace {

// The keys of the main window, pressed as a user presses them (delivered to
// the window as the window system would): F6 and Shift+F6 move between the
// text pane and the result pane, and the alternative accelerators do what
// their first ones do.
class Keys : public Windows {
protected:
    void SetUp() override {
        Windows::SetUp();
        w = Window();
        frame = w->OpenDocument(File("keys.log", "one ERROR\r\ntwo\r\nthree ERROR\r\n"));
        ASSERT_TRUE(frame);
        QApplication::setActiveWindow(w.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        frame->Text()->setFocus();
        QApplication::processEvents();
    }
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(w->windowHandle(), key, modifiers);
        QApplication::processEvents();
    }
    QWidget* Focus() const { return QApplication::focusWidget(); }
    // The window active again after a dialog, as the window system makes it
    // (the offscreen platform leaves no window active).
    void Reactivate() {
        QApplication::setActiveWindow(w.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        QApplication::processEvents();
    }

    std::unique_ptr<MainWindow> w;
    ChildFrame* frame = nullptr;
};

// The window's accelerators are its own table and no more: Find and Select
// All have none (the pane's own keys are not the window's).
TEST_F(Keys, TheAcceleratorsAreTheWindowsTableOnly) {
    QList<QAction*> commands = w->actions();
    for (QAction* m : w->menuBar()->actions())
        if (m->menu()) commands += m->menu()->actions();
    QStringList keys;
    for (QAction* a : commands)
        for (const QKeySequence& k : a->shortcuts())
            keys << k.toString();
    keys.sort();
    QStringList table = {"Ctrl+N", "Ctrl+O",    "Ctrl+S", "Ctrl+P",   "Ctrl+Z", "Alt+Backspace",
                         "Ctrl+X", "Shift+Del", "Ctrl+C", "Ctrl+Ins", "Ctrl+V", "Shift+Ins",
                         "F6",     "Shift+F6",  "F1",     "Shift+F1"};
    table.sort();
    EXPECT_EQ(keys, table);

    // Ctrl+F in the text pane opens nothing.
    {
        platetest::ModalAnswer none([](QWidget* modal) { platetest::CloseModal(modal); });
        Press(Qt::Key_F, Qt::ControlModifier);
        EXPECT_FALSE(none.seen());
    }
}

// The titles carry no modified mark: the main window's holds the document's
// title in brackets, the document window's its title alone.
TEST_F(Keys, TitlesCarryNoModifiedMark) {
    QTest::keyClicks(frame->Text(), "typed ");
    ASSERT_TRUE(frame->Modified());
    EXPECT_EQ(w->windowTitle(), "logpad - [keys.log]");
    EXPECT_EQ(w->Area()->activeSubWindow()->windowTitle(), "keys.log");
}

TEST_F(Keys, F6AndShiftF6SwitchBetweenTheTextAndResultPanes) {
    frame->FindInFile("ERROR", logpad::kMatchCase | logpad::kWholeWords);
    frame->Text()->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(Focus(), frame->Text());
    Press(Qt::Key_F6);
    EXPECT_EQ(Focus(), frame->Results()) << "next pane";
    Press(Qt::Key_F6);
    EXPECT_EQ(Focus(), frame->Text()) << "after the last pane, the first";
    Press(Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(Focus(), frame->Results()) << "before the first pane, the last";
    Press(Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(Focus(), frame->Text()) << "previous pane";

    // From the result pane the copy keys copy the chosen result's line.
    Press(Qt::Key_F6);
    frame->Results()->ActivateRow(1);
    frame->Results()->setFocus();
    QApplication::clipboard()->clear();
    Press(Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), " three ERROR") << "the line after \"%08ld:\"";
    // Double-clicking a result put the focus back in the text pane; F6 still
    // goes on from where the focus is.
    frame->Text()->setFocus();
    Press(Qt::Key_F6);
    EXPECT_EQ(Focus(), frame->Results());
}

TEST_F(Keys, AlternativeAcceleratorsEditTheTextPane) {
    const struct {
        const char* name;
        int selectFrom, selectTo; // the selection (or the caret when equal)
        const char* typed;        // typed before the key
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* text;      // the text afterwards
        const char* clipboard; // the clipboard afterwards
    } cases[] = {
        {"Shift+Ins pastes", 4, 4, "", Qt::Key_Insert, Qt::ShiftModifier, "one Xtwo three", "X"},
        {"Ctrl+V pastes", 4, 4, "", Qt::Key_V, Qt::ControlModifier, "one Xtwo three", "X"},
        {"Ctrl+Ins copies", 4, 7, "", Qt::Key_Insert, Qt::ControlModifier, "one two three", "two"},
        {"Ctrl+C copies", 4, 7, "", Qt::Key_C, Qt::ControlModifier, "one two three", "two"},
        {"Shift+Del cuts", 4, 7, "", Qt::Key_Delete, Qt::ShiftModifier, "one  three", "two"},
        {"Ctrl+X cuts", 4, 7, "", Qt::Key_X, Qt::ControlModifier, "one  three", "two"},
        {"Alt+Backspace undoes", 13, 13, "z", Qt::Key_Backspace, Qt::AltModifier, "one two three",
         "X"},
        {"Ctrl+Z undoes", 13, 13, "z", Qt::Key_Z, Qt::ControlModifier, "one two three", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPlainTextEdit* text = frame->Text();
        text->setPlainText("one two three");
        QTextCursor cursor = text->textCursor();
        cursor.setPosition(c.selectFrom);
        cursor.setPosition(c.selectTo, QTextCursor::KeepAnchor);
        text->setTextCursor(cursor);
        text->setFocus();
        QApplication::clipboard()->setText("X");
        for (const char* t = c.typed; *t; ++t)
            Press(Qt::Key(QChar(*t).toUpper().unicode())); // the letter, unshifted
        ASSERT_EQ(text->toPlainText(), QString("one two three") + c.typed);
        Press(c.key, c.modifiers);
        EXPECT_EQ(text->toPlainText(), c.text);
        EXPECT_EQ(QApplication::clipboard()->text(), c.clipboard);
    }
}

// With the result pane focused, the edit commands act on it, from their
// keys and from the Edit menu alike, as in the text pane: typing, Paste,
// Cut, Undo and Select All change the results or their selection, and the
// log's text, its selection and its modified mark stay as they were.
TEST_F(Keys, EditCommandsActOnTheFocusedResultPane) {
    // The modified log is searched as it stands.
    const QString listed = "00000001: one ERROR\n00000003: three ERROR!\n00000002 Matching items "
                           "found\n";
    const struct {
        const char* name;
        int selectFrom, selectTo; // in the results, before the key
        const char* typed;        // typed before the key
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* command;   // the Edit menu's command instead of a key
        QString results;       // the results afterwards
        const char* clipboard; // the clipboard afterwards
        QString selected;      // the results' selection afterwards
    } cases[] = {
        {"typing", 0, 0, "z", Qt::Key_unknown, {}, nullptr, "z" + listed, "X", ""},
        {"Ctrl+V", 0, 0, "", Qt::Key_V, Qt::ControlModifier, nullptr, "X" + listed, "X", ""},
        {"Shift+Ins", 0, 0, "", Qt::Key_Insert, Qt::ShiftModifier, nullptr, "X" + listed, "X", ""},
        {"Edit > Paste", 0, 0, "", Qt::Key_unknown, {}, "&Paste", "X" + listed, "X", ""},
        {"Ctrl+X", 0, 8, "", Qt::Key_X, Qt::ControlModifier, nullptr, listed.mid(8), "00000001",
         ""},
        {"Shift+Del", 0, 8, "", Qt::Key_Delete, Qt::ShiftModifier, nullptr, listed.mid(8),
         "00000001", ""},
        {"Edit > Cut", 0, 8, "", Qt::Key_unknown, {}, "Cu&t", listed.mid(8), "00000001", ""},
        {"Ctrl+C of a part", 10, 13, "", Qt::Key_C, Qt::ControlModifier, nullptr, listed, "one",
         "one"},
        {"Ctrl+Z", 0, 0, "z", Qt::Key_Z, Qt::ControlModifier, nullptr, listed, "X", ""},
        {"Alt+Backspace", 0, 0, "z", Qt::Key_Backspace, Qt::AltModifier, nullptr, listed, "X", ""},
        {"Edit > Undo", 0, 0, "z", Qt::Key_unknown, {}, "&Undo", listed, "X", ""},
        {"Ctrl+A", 0, 0, "", Qt::Key_A, Qt::ControlModifier, nullptr, listed, "X",
         QString(listed).replace('\n', QChar::ParagraphSeparator)},
        {"Edit > Select All",
         0,
         0,
         "",
         Qt::Key_unknown,
         {},
         "Select &All",
         listed,
         "X",
         QString(listed).replace('\n', QChar::ParagraphSeparator)},
    };
    const QString log = "one ERROR\ntwo\nthree ERROR!";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPlainTextEdit* text = frame->Text();
        text->setPlainText("one ERROR\ntwo\nthree ERROR");
        QTextCursor cursor = text->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText("!"); // an edit that Undo could take back
        cursor.setPosition(10);
        cursor.setPosition(13, QTextCursor::KeepAnchor); // "two"
        text->setTextCursor(cursor);
        frame->FindInFile("ERROR", logpad::kMatchCase | logpad::kWholeWords);
        ResultPane* results = frame->Results();
        ASSERT_EQ(results->toPlainText(), listed);
        QTextCursor in = results->textCursor();
        in.setPosition(c.selectFrom);
        in.setPosition(c.selectTo, QTextCursor::KeepAnchor);
        results->setTextCursor(in);
        results->setFocus();
        QApplication::processEvents();
        ASSERT_EQ(Focus(), results);
        QApplication::clipboard()->setText("X");
        for (const char* t = c.typed; *t; ++t)
            Press(Qt::Key(QChar(*t).toUpper().unicode())); // the letter, unshifted
        if (c.command) {
            QAction* command = MenuCommand(w.get(), "&Edit", c.command);
            ASSERT_TRUE(command);
            command->trigger();
            QApplication::processEvents();
        } else if (c.key != Qt::Key_unknown) {
            Press(c.key, c.modifiers);
        }
        EXPECT_EQ(results->toPlainText(), c.results);
        EXPECT_EQ(QApplication::clipboard()->text(), c.clipboard);
        EXPECT_EQ(results->textCursor().selectedText(), c.selected);
        EXPECT_EQ(text->toPlainText(), log);
        EXPECT_EQ(text->textCursor().selectedText(), "two");
        EXPECT_EQ(Focus(), results);
        // The lines a search lists cannot be undone.
        Press(Qt::Key_Z, Qt::ControlModifier);
        Press(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_FALSE(results->toPlainText().isEmpty());
    }

    // End and Ctrl+End: the end of the line and the end of the results.
    ResultPane* results = frame->Results();
    results->setTextCursor(QTextCursor(results->document()));
    Press(Qt::Key_End);
    EXPECT_EQ(results->textCursor().position(), 19);
    Press(Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(results->textCursor().position(), results->document()->characterCount() - 1);

    // Find from the result pane is Find in the text pane.
    frame->Results()->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(Focus(), frame->Results());
    QWidget* paneOfFind = nullptr;
    platetest::ModalAnswer answer([&](QWidget* modal) {
        paneOfFind = frame->focusWidget();
        platetest::CloseModal(modal);
    });
    MenuCommand(w.get(), "&Edit", "&Find...")->trigger();
    EXPECT_TRUE(answer.seen());
    EXPECT_EQ(paneOfFind, frame->Text());
    Reactivate();
    EXPECT_EQ(Focus(), frame->Text());
}

// Every search makes the result pane the active pane and empties it before
// it lists anything: the Find command, the file search, the pane search,
// and a search of a file that can no longer be read (nothing listed).
TEST_F(Keys, EverySearchActivatesTheResultPaneAndClearsIt) {
    const unsigned options = logpad::kMatchCase | logpad::kWholeWords;
    const struct {
        const char* name;
        std::function<void()> search;
        QString listed;
    } cases[] = {
        {"Edit > Find",
         [&] {
             platetest::ModalAnswer answer([](QWidget* modal) {
                 auto* find = qobject_cast<FindDialog*>(modal);
                 ASSERT_TRUE(find);
                 find->TextBox()->setEditText("ERROR");
                 find->accept();
             });
             MenuCommand(w.get(), "&Edit", "&Find...")->trigger();
             EXPECT_TRUE(answer.seen());
             Reactivate();
         },
         "00000001: one ERROR\n00000003: three ERROR\n00000002 Matching items found\n"},
        {"file search", [&] { frame->FindInFile("ERROR", options); },
         "00000001: one ERROR\n00000003: three ERROR\n00000002 Matching items found\n"},
        {"pane search", [&] { frame->FindInView("ERROR", options); },
         "00000001: one ERROR\n00000003: three ERROR\n"},
        {"file gone",
         [&] {
             ASSERT_EQ(::unlink(frame->Path().c_str()), 0);
             frame->FindInFile("ERROR", options);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame->FindInFile("two", options);
        ASSERT_EQ(frame->Results()->RowCount(), 2);
        frame->Text()->setFocus();
        QApplication::processEvents();
        ASSERT_EQ(Focus(), frame->Text());
        c.search();
        EXPECT_EQ(Focus(), frame->Results());
        EXPECT_EQ(frame->Results()->toPlainText(), c.listed);
    }
}

std::vector<std::string> g_logged;

TEST_F(Keys, HelpKeysAreLoggedForThereIsNoHelpViewer) {
    g_logged.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            g_logged.push_back(text.toStdString());
        });
    Press(Qt::Key_F1);
    frame->Results()->setFocus();
    Press(Qt::Key_F1, Qt::ShiftModifier);
    qInstallMessageHandler(previous);
    ASSERT_EQ(g_logged.size(), 2u);
    EXPECT_EQ(g_logged[0], "logpad: help topics asked for on the text pane; there is no help "
                           "viewer");
    EXPECT_EQ(g_logged[1], "logpad: context help asked for on the result pane; there is no help "
                           "viewer");
    EXPECT_EQ(w->statusBar()->currentMessage(), "There is no help viewer; the request was logged.");
    EXPECT_TRUE(boxes.empty()) << "nothing in the way";
}

// The status bar's lock panes: each shows its name while its lock is on and
// keeps its place, blank, while it is off.
TEST_F(Windows, TheStatusBarShowsTheLockKeys) {
    auto w = Window();
    plat::KeyboardLocks locks;
    w->SetLockSource([&locks] { return locks; });
    QLabel* const panes[] = {w->Indicator(0), w->Indicator(1), w->Indicator(2)};
    for (QLabel* pane : panes) {
        ASSERT_TRUE(pane);
        EXPECT_TRUE(w->statusBar()->isAncestorOf(pane));
    }
    QApplication::processEvents();
    const int widths[] = {panes[0]->width(), panes[1]->width(), panes[2]->width()};
    const struct {
        plat::KeyboardLocks locks;
        const char* shown[3];
    } cases[] = {
        {{false, false, false}, {"", "", ""}},         {{true, false, false}, {"CAPS", "", ""}},
        {{false, true, false}, {"", "NUM", ""}},       {{false, false, true}, {"", "", "SCRL"}},
        {{true, true, true}, {"CAPS", "NUM", "SCRL"}}, {{false, false, false}, {"", "", ""}},
    };
    for (const auto& c : cases) {
        locks = c.locks;
        w->UpdateIndicators();
        QApplication::processEvents();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(panes[i]->text(), c.shown[i]) << i;
            EXPECT_EQ(panes[i]->width(), widths[i]) << i;
        }
    }
    // The timer reads the source by itself.
    locks = {false, true, false};
    EXPECT_TRUE(platetest::WaitFor(
        [&] {
            QApplication::processEvents();
            return panes[1]->text() == "NUM";
        },
        10000));
}

// View > Toolbar and View > Status Bar hide and show their bars.
TEST_F(Windows, TheViewMenuHidesAndShowsTheBars) {
    auto w = Window();
    QMenu* view = nullptr;
    for (QAction* a : w->menuBar()->actions())
        if (a->text() == "&View") view = a->menu();
    ASSERT_TRUE(view);
    QAction* toolbar = nullptr;
    QAction* status = nullptr;
    for (QAction* a : view->actions()) {
        if (a->text() == "&Toolbar") toolbar = a;
        if (a->text() == "&Status Bar") status = a;
    }
    ASSERT_TRUE(toolbar && status);
    QToolBar* bar = w->findChild<QToolBar*>("toolbar");
    ASSERT_TRUE(bar);
    QApplication::processEvents();
    EXPECT_TRUE(w->statusBar()->isVisible());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(status->isChecked() && toolbar->isChecked());

    status->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(w->statusBar()->isVisible());
    EXPECT_FALSE(status->isChecked());
    toolbar->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(w->statusBar()->isHidden()) << "each bar on its own";

    status->trigger();
    toolbar->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(w->statusBar()->isVisible());
    EXPECT_TRUE(bar->isVisible());
}

// The lock keys of an X server, pressed through its test extension (Caps
// Lock, Num Lock) or set as an indicator (Scroll Lock, which the server's
// default map gives no key).
class XLocks {
public:
    XLocks() : c_(xcb_connect(nullptr, nullptr)) {}
    ~XLocks() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    void Toggle(xcb_keysym_t key) {
        const xcb_keycode_t code = KeyCode(key);
        ASSERT_NE(code, 0);
        xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }
    void ScrollIndicator(bool on) {
        const uint32_t values[] = {3, on ? uint32_t{XCB_LED_MODE_ON} : uint32_t{XCB_LED_MODE_OFF}};
        xcb_change_keyboard_control(c_, XCB_KB_LED | XCB_KB_LED_MODE, values);
        Sync();
    }

private:
    xcb_keycode_t KeyCode(xcb_keysym_t key) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int n = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, uint8_t(n)), nullptr);
        if (!map) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        xcb_keycode_t code = 0;
        for (int i = 0; i < n * map->keysyms_per_keycode && !code; ++i)
            if (syms[i] == key)
                code = xcb_keycode_t(setup->min_keycode + i / map->keysyms_per_keycode);
        std::free(map);
        return code;
    }
    void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
};

// Under the screenshot run's private X server the lock panes follow the
// server's own keyboard: Caps Lock and Num Lock pressed, the Scroll Lock
// indicator lit; the window is saved beside the other screenshot with the
// three panes on. Offscreen, or on a display whose keys are a user's, it
// leaves the keyboard alone.
TEST_F(Windows, ScreenshotOfTheLockPanesFromTheXServer) {
    const char* target = std::getenv("LOGPAD_SCREENSHOT");
    if (QGuiApplication::platformName() != "xcb" || !target || !*target) return;
    XLocks x;
    ASSERT_TRUE(x.ok());
    auto w = Window();
    w->OpenDocument(File("engine.txt", "14/12/2026 10:11 engine exposure line 1\r\n"));
    w->UpdateIndicators();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(w->Indicator(i)->text(), "") << "the server starts with every lock off";

    x.Toggle(0xffe5); // Caps_Lock
    x.Toggle(0xff7f); // Num_Lock
    x.ScrollIndicator(true);
    w->UpdateIndicators();
    EXPECT_EQ(w->Indicator(0)->text(), "CAPS");
    EXPECT_EQ(w->Indicator(1)->text(), "NUM");
    EXPECT_EQ(w->Indicator(2)->text(), "SCRL");
    QApplication::processEvents();
    std::string path = target;
    path.insert(path.size() - std::string(".png").size(), "-locks");
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(w->grab().save(QString::fromStdString(path), "PNG"));

    x.Toggle(0xffe5);
    x.ScrollIndicator(false);
    w->UpdateIndicators();
    EXPECT_EQ(w->Indicator(0)->text(), "");
    EXPECT_EQ(w->Indicator(1)->text(), "NUM");
    EXPECT_EQ(w->Indicator(2)->text(), "");
    x.Toggle(0xff7f);
}

// The Filter button with no filter defined says so and how to add one, with
// or without a document; nothing is searched.
// Filter with no current filter does nothing, with or without a document; a
// filter saved invalid gives its warning.
TEST_F(Windows, FilterWithNoCurrentFilterDoesNothing) {
    auto w = Window();
    QToolBar* bar = w->findChild<QToolBar*>("toolbar");
    ASSERT_TRUE(bar);
    QAction* filter = nullptr;
    for (QAction* a : bar->actions())
        if (a->text() == "F&ilter") filter = a;
    ASSERT_TRUE(filter);
    EXPECT_EQ(w->FilterSelector()->count(), 0);

    filter->trigger();
    EXPECT_TRUE(boxes.empty());

    ChildFrame* f = w->OpenDocument(File("f.log", "ERROR disk\r\n"));
    ASSERT_TRUE(f);
    filter->trigger();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(f->Results()->IsEmpty());

    logpad::FilterSection broken;
    broken.rows[0] = {"Contains", "", "<None>"};
    logpad::SaveFilter("Filter1", broken, logpad::kFilterRows);
    logpad::SetCurrentFilter("Filter1");
    filter->trigger();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "logpad: Filter is not Valid");
}

// File > Print Setup chooses the page for the prints that follow: the print
// dialog starts from its orientation, but every print starts with margins of
// an inch, whatever margins were set up.
TEST_F(Windows, PrintSetupChoosesThePageThatPrintStartsFrom) {
    auto w = Window();
    QMenu* file = nullptr;
    for (QAction* a : w->menuBar()->actions())
        if (a->text() == "&File") file = a->menu();
    ASSERT_TRUE(file);
    QAction* setup = nullptr;
    for (QAction* a : file->actions())
        if (a->text() == "P&rint Setup...") setup = a;
    ASSERT_TRUE(setup) << "Print Setup works without a document";

    {
        platetest::ModalAnswer landscape([](QWidget* modal) {
            auto* d = qobject_cast<QPageSetupDialog*>(modal);
            ASSERT_TRUE(d);
            // As a user chooses it: the dialog's own control.
            auto* landscape = d->findChild<QRadioButton*>("landscape");
            ASSERT_TRUE(landscape);
            landscape->click();
            auto* left = d->findChild<QDoubleSpinBox*>("leftMargin");
            ASSERT_TRUE(left);
            left->setValue(left->value() + 20);
            d->accept();
        });
        setup->trigger();
        EXPECT_TRUE(landscape.seen());
    }
    ASSERT_TRUE(w->OpenDocument(File("p.log", "one\r\ntwo\r\n")));
    QAction* print = MenuCommand(w.get(), "&File", "&Print...");
    ASSERT_TRUE(print);
    QPageLayout::Orientation shown = QPageLayout::Portrait;
    QMarginsF margins;
    {
        platetest::ModalAnswer look([&](QWidget* modal) {
            auto* d = qobject_cast<QPrintDialog*>(modal);
            ASSERT_TRUE(d);
            shown = d->printer()->pageLayout().orientation();
            margins = d->printer()->pageLayout().margins(QPageLayout::Millimeter);
            d->reject();
        });
        print->trigger();
        EXPECT_TRUE(look.seen());
    }
    EXPECT_EQ(shown, QPageLayout::Landscape);
    for (const qreal side : {margins.left(), margins.top(), margins.right(), margins.bottom()})
        EXPECT_NEAR(side, 25.4, 0.1) << "an inch on every side";
}

// Two documents side by side with a search result: saved where
// LOGPAD_SCREENSHOT says (the screenshot run under a virtual X server), else
// into the test's folder.
TEST_F(Windows, ScreenshotOfTwoDocuments) {
    auto w = Window();
    std::string log;
    for (int i = 1; i <= 40; ++i)
        log += "14/12/2026 10:" + std::to_string(10 + i) + " engine " +
               (i % 7 == 0 ? "ERROR laser timeout" : "exposure line " + std::to_string(i)) + "\r\n";
    ChildFrame* a = w->OpenDocument(File("engine.txt", log));
    w->OpenDocument(File("platerun.log", "start\r\nplate 1 exposed\r\nplate 2 exposed\r\n"));
    w->Area()->tileSubWindows();
    a->FindInFile("ERROR", logpad::kMatchCase | logpad::kWholeWords);
    QApplication::processEvents();
    const char* target = std::getenv("LOGPAD_SCREENSHOT");
    const std::string path = target && *target ? target : dir.path() + "/logpad.png";
    fs::create_directories(fs::path(path).parent_path());
    const QPixmap shot = w->grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    EXPECT_GT(fs::file_size(path), 1000u);
}

} // namespace

namespace {

// A save without an edit writes back the bytes that were read, whatever
// they are: Latin-1 text, mixed line ends, control bytes, binary data.
TEST_F(Windows, SaveWithoutAnEditKeepsTheBytesRead) {
    std::string binary(300000, '\0');
    std::mt19937 random(72);
    for (char& c : binary)
        c = char(random() & 0xFF);
    for (std::size_t i = 0; i < binary.size(); ++i) // no lone carriage return to repair
        if (binary[i] == '\r') binary[i + 1 < binary.size() ? i + 1 : i - 1] = '\n';
    if (binary.back() == '\r') binary.back() = 'x';
    const struct {
        const char* name;
        std::string bytes;
        const char16_t* firstLine; // as shown
    } cases[] = {
        {"latin1.log", "M\xfcller\r\nline two\r\n", u"M\u00fcller"},
        {"utf8.log", "\xef\xbb\xbfM\xc3\xbcller\nmixed\r\nends\n", u"\ufeffM\u00fcller"},
        {"controls.log", std::string("\x1b[0mred\0\x01\x7f\tnbsp\xa0\n", 17),
         u"\u241b[0mred\u2400\u2401\u2421\tnbsp\u00a0"},
        {"noend.log", "last line without an end", u"last line without an end"},
        {"binary.bin", binary, nullptr},
    };
    answer = plat::kIdCancel; // blank lines stay
    auto w = Window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File(c.name, c.bytes);
        ChildFrame* f = w->OpenDocument(path);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->Modified());
        if (c.firstLine) {
            EXPECT_EQ(f->Text()->document()->begin().text(), QStringView(c.firstLine).toString());
        }
        ASSERT_TRUE(f->Save(path));
        const std::string saved = Read(path);
        EXPECT_EQ(saved.size(), c.bytes.size());
        EXPECT_TRUE(saved == c.bytes) << "the bytes differ";
    }
    for (const std::string& box : boxes) // at most the blank-lines question, answered Cancel
        EXPECT_EQ(box.find("carriage return"), std::string::npos) << box;

    // An edit changes only what was edited; the other lines keep their bytes
    // and line ends.
    const std::string path = File("edited.log", "M\xfcller\r\nb\n");
    ChildFrame* f = w->OpenDocument(path);
    f->Text()->appendPlainText(QString::fromUtf16(u"added \u00e9"));
    ASSERT_TRUE(f->Save(path));
    EXPECT_EQ(Read(path), "M\xfcller\r\nb\n\r\nadded \xe9");
}

} // namespace

namespace {

// Sees every progress window that is made or gets an event.
class ProgressWatch : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (qobject_cast<QProgressDialog*>(watched)) seen = true;
        if (event->type() == QEvent::ChildAdded &&
            qobject_cast<QProgressDialog*>(static_cast<QChildEvent*>(event)->child()))
            seen = true;
        return false;
    }
    bool seen = false;
};

// A log of some size loads whole, with no progress window and no Cancel in
// front of it.
TEST_F(Windows, ALargeLogLoadsWholeWithoutAProgressWindow) {
    std::string big;
    while (big.size() < (std::size_t(3) << 20))
        big += "a line of a big log that takes a while to load\n";
    const std::string path = File("big.log", big);
    auto w = Window();
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    ProgressWatch watch;
    qApp->installEventFilter(&watch);
    ChildFrame* f = w->OpenDocument(path);
    qApp->removeEventFilter(&watch);
    ASSERT_TRUE(f);
    EXPECT_FALSE(watch.seen);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(f->Text()->document()->blockCount(), int(big.size() / 47) + 1);
}

std::string Bin(const std::string& name) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/" + name;
}

// The texts of a menu's visible commands, separators left out.
QStringList MenuTexts(QMainWindow* w, const QString& menu) {
    QStringList texts;
    for (QAction* m : w->menuBar()->actions())
        if (m->text() == menu && m->menu() && m->isVisible())
            for (QAction* a : m->menu()->actions())
                if (a->isVisible() && !a->isSeparator()) texts << a->text();
    return texts;
}

// Without a document the menus offer what works without one; a document
// brings the full menus, and closing the last one takes them away again.
TEST_F(Windows, MenusWithoutADocumentAreTheSmallerOnes) {
    auto w = Window();
    EXPECT_EQ(MenuTexts(w.get(), "&File").join('|'), "&New|&Open...|P&rint Setup...|E&xit");
    EXPECT_EQ(MenuTexts(w.get(), "&Edit").join('|'), "C&onfiguration...");
    EXPECT_TRUE(MenuTexts(w.get(), "&Window").isEmpty());
    EXPECT_EQ(MenuTexts(w.get(), "F&ormat").join('|'), "&Font...");

    ChildFrame* f = w->OpenDocument(File("menus.log", "line\r\n"));
    ASSERT_TRUE(f);
    EXPECT_EQ(MenuTexts(w.get(), "&File").join('|'),
              "&New|&Open...|&Close|&Save|Save &As...|&Print...|Print Pre&view|P&rint "
              "Setup...|Co&mpress|E&xit");
    EXPECT_EQ(MenuTexts(w.get(), "&Edit").join('|'),
              "&Undo|Cu&t|&Copy|&Paste|Select &All|&Find...|Search &Strings...|C&onfiguration..."
              "|F&ilter");
    EXPECT_EQ(MenuTexts(w.get(), "&Window").join('|'), "&New Window|&Cascade|&Tile|&Arrange Icons");
    // The toolbar keeps its buttons either way.
    QToolBar* bar = w->findChild<QToolBar*>("toolbar");
    ASSERT_TRUE(bar);
    const int buttons = int(bar->actions().size());

    QAction* close = MenuCommand(w.get(), "&File", "&Close");
    ASSERT_TRUE(close);
    close->trigger();
    EXPECT_TRUE(platetest::WaitFor([&] { return MenuTexts(w.get(), "&File").size() == 4; }));
    EXPECT_EQ(MenuTexts(w.get(), "&File").join('|'), "&New|&Open...|P&rint Setup...|E&xit");
    EXPECT_EQ(int(bar->actions().size()), buttons);
    for (QAction* a : bar->actions())
        EXPECT_TRUE(a->isVisible()) << a->text().toStdString();
}

// Resting the pointer on a command of a menu puts its prompt in the status
// bar; the toolbar's buttons carry the short text as their tip.
TEST_F(Windows, CommandsPromptInTheStatusBar) {
    auto w = Window();
    ASSERT_TRUE(w->OpenDocument(File("prompts.log", "line\r\n")));
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    const struct {
        const char* menu;
        const char* command;
        const char* prompt;
        const char* tip;
    } cases[] = {
        {"&File", "&Open...", "Open an existing document", "Open"},
        {"&File", "Print Pre&view", "Display full pages", "Print Preview"},
        {"&Edit", "&Find...", "Find the specified text", "Find"},
        {"&Edit", "F&ilter", "Apply the filter chosen in the toolbar", "Filter"},
        {"F&ormat", "&Font...", "Choose the font and colour of the text", "Font"},
        {"&Window", "&Arrange Icons", "Arrange icons at the bottom of the window", "Arrange Icons"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        QAction* command = MenuCommand(w.get(), c.menu, c.command);
        ASSERT_TRUE(command);
        ASSERT_NO_FATAL_FAILURE(platetest::ExpectMenuPrompt(w.get(), c.menu, command, c.prompt));
        EXPECT_EQ(command->toolTip(), c.tip);
    }
}

// A file that cannot be opened is refused with its cause; so is anything
// that is not a regular file (a pipe would block the window for ever, a
// device would be read until memory ran out).
TEST_F(Windows, AFileThatCannotBeOpenedSaysWhy) {
    auto w = Window();
    fs::create_directories(dir.path() + "/folder.log");
    const std::string fifo = dir.path() + "/pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* cause;
    } cases[] = {
        {dir.path() + "/missing.log", "No such file or directory"},
        {dir.path() + "/folder.log", "Is a directory"},
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        boxes.clear();
        // Should the pipe be opened, a writer comes after a while and ends
        // it at once, so that the test fails instead of hanging.
        std::atomic<bool> done{false};
        std::thread unblock([&] {
            for (int waited = 0; !done; waited += 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (waited < 5000) continue;
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        });
        const bool opened = w->OpenDocument(c.path) != nullptr;
        done = true;
        unblock.join();
        EXPECT_FALSE(opened);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "logpad: Cannot open the file " + c.path + ": " + c.cause + ".");
    }
    EXPECT_TRUE(w->Frames().empty());
}

// Without a mail program File > Send... is not offered; the mail settings
// show their fields only.
// The application icon (number 128, here from the test's resources) is the
// main window's icon and the About dialog's, which shows it too.
TEST_F(Windows, TheApplicationIconMarksTheWindowAndTheAboutDialog) {
    const auto image = [](const QPixmap& p) {
        return p.scaled(4, 4).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const QImage want = image(QIcon(":/icons/128").pixmap(4, 4));
    ASSERT_FALSE(want.isNull());
    auto w = Window();
    EXPECT_EQ(image(w->windowIcon().pixmap(4, 4)), want);
    QAction* about = MenuCommand(w.get(), "&Help", "&About logpad...");
    ASSERT_TRUE(about);
    QImage dialogIcon, shown;
    {
        platetest::ModalAnswer answer([&](QWidget* d) {
            dialogIcon = image(d->windowIcon().pixmap(4, 4));
            if (auto* label = d->findChild<QLabel*>()) shown = image(label->pixmap());
            platetest::CloseModal(d);
        });
        about->trigger();
        EXPECT_TRUE(answer.seen());
    }
    EXPECT_EQ(dialogIcon, want);
    EXPECT_EQ(shown, want);
}

TEST_F(Windows, WithoutAMailProgramSendIsNotOffered) {
    const std::string settings = File("nomail.ini", "[MAIL]\r\n");
    ::setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
    auto w = Window();
    ASSERT_TRUE(w->OpenDocument(File("m.log", "line\r\n")));
    EXPECT_FALSE(MenuCommand(w.get(), "&File", "Sen&d..."));
    MailConfigDialog dialog(w.get());
    EXPECT_FALSE(dialog.findChild<QLabel*>("mailMissing"));
    ::unsetenv("PLATE_MAIL_SETTINGS");
}

// A log opened while another document is maximised comes to the front,
// maximised like it, through File > Open.
TEST_F(Windows, ALogOpenedBesideAMaximisedDocumentComesToTheFront) {
    std::string log;
    for (int i = 1; i <= 3000; ++i)
        log += "line " + std::to_string(i) + "\r\n";
    const std::string large = File("large.log", log);
    auto w = Window();
    ASSERT_TRUE(w->OpenDocument(File("small.log", "small\r\n")));
    w->Area()->subWindowList().front()->showMaximized();
    QAction* open = MenuCommand(w.get(), "&File", "&Open...");
    ASSERT_TRUE(open);
    {
        platetest::ModalAnswer answer([&](QWidget* modal) {
            auto* d = qobject_cast<QFileDialog*>(modal);
            ASSERT_TRUE(d);
            // As a user types the name and presses Enter.
            auto* name = d->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_TRUE(name);
            name->setText(QString::fromStdString(large));
            QTest::keyClick(name, Qt::Key_Return);
        });
        open->trigger();
        EXPECT_TRUE(answer.seen());
    }
    ASSERT_EQ(w->Frames().size(), 2u);
    QMdiSubWindow* active = w->Area()->activeSubWindow();
    ASSERT_TRUE(active);
    auto* frame = qobject_cast<ChildFrame*>(active->widget());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Path(), large);
    EXPECT_TRUE(active->isMaximized());
    EXPECT_TRUE(frame->Text()->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(w->Area()->activeSubWindow(), active) << "still in front once the dialog is gone";
    EXPECT_TRUE(active->isMaximized());
    // Nothing of the first document covers it.
    QMdiSubWindow* first = w->Area()->subWindowList().front();
    EXPECT_TRUE(!first->isVisible() ||
                w->Area()->subWindowList(QMdiArea::StackingOrder).back() == active);
}

// A translation of the program reaches File Open's dialog: its caption and
// its filters are the program's texts like every other.
TEST_F(Windows, FileOpenTakesItsCaptionAndFiltersFromTheTranslation) {
    class Marked : public QTranslator {
    public:
        bool isEmpty() const override { return false; }
        QString translate(const char*, const char* source, const char*, int) const override {
            const QString text = QString::fromUtf8(source);
            if (text == "Open") return "Ouvrir";
            if (text.startsWith("Log Files ("))
                return "Journaux (*.txt *.log *.hst);;Tous les fichiers (*)";
            return QString();
        }
    } french;
    ASSERT_TRUE(QCoreApplication::installTranslator(&french));
    auto w = Window();
    QAction* open = MenuCommand(w.get(), "&File", "&Open...");
    ASSERT_TRUE(open);
    QString caption;
    QStringList filters;
    {
        platetest::ModalAnswer answer([&](QWidget* modal) {
            auto* d = qobject_cast<QFileDialog*>(modal);
            ASSERT_TRUE(d);
            caption = d->windowTitle();
            filters = d->nameFilters();
            d->reject();
        });
        open->trigger();
        EXPECT_TRUE(answer.seen());
    }
    QCoreApplication::removeTranslator(&french);
    EXPECT_EQ(caption.toStdString(), "Ouvrir");
    EXPECT_EQ(filters.join('|').toStdString(),
              "Journaux (*.txt *.log *.hst)|Tous les fichiers (*)");
}

// A file handed over by a later copy brings the window to the front as it
// is: a maximised window stays maximised, a minimised one minimised.
TEST_F(Windows, AHandedOverFileLeavesTheWindowAsItIs) {
    auto w = Window();
    w->showMaximized();
    ASSERT_TRUE(platetest::WaitFor([&] { return w->isMaximized(); }));
    w->TakeHandOver(File("handed.log", "line\r\n"));
    QApplication::processEvents();
    EXPECT_TRUE(w->isMaximized());
    EXPECT_EQ(w->Frames().size(), 1u);
    w->showMinimized();
    ASSERT_TRUE(platetest::WaitFor([&] { return w->isMinimized(); }));
    w->TakeHandOver(File("again.log", "line\r\n"));
    QApplication::processEvents();
    EXPECT_TRUE(w->isMinimized()) << "a minimised window is not restored";
    EXPECT_EQ(w->Frames().size(), 2u);
}

// Mail through the stand-in mail program, whose outbox records each
// message that reached it.
class Mail : public Windows {
protected:
    void SetUp() override {
        Windows::SetUp();
        outbox = dir.path() + "/outbox";
        fs::create_directories(outbox);
        ::setenv("SENDMAIL_OUTBOX", outbox.c_str(), 1);
        ::unsetenv("SENDMAIL_EXIT");
        ::setenv("PLATE_MAIL_SETTINGS",
                 File("mail.ini", "[MAIL]\r\nProgram=" + Bin("sendmail") + "\r\n").c_str(), 1);
        w = Window();
        frame = w->OpenDocument(File("engine.txt", "engine log line\r\n"));
        ASSERT_TRUE(frame);
        send = MenuCommand(w.get(), "&File", "Sen&d...");
        ASSERT_TRUE(send) << "mail is set up: File > Send... is there";
    }
    void TearDown() override {
        w.reset();
        plat::set_mail_compose_handler({});
        ::unsetenv("PLATE_MAIL_SETTINGS");
        Windows::TearDown();
    }
    // The pane that has the keyboard focus decides whether a bug report is
    // asked for.
    bool FocusOn(QWidget* pane) {
        QApplication::setActiveWindow(w.get());
        if (!QTest::qWaitForWindowActive(w.get())) return false;
        pane->setFocus();
        return platetest::WaitFor([pane] { return pane->hasFocus(); });
    }
    int Sent() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(outbox))
            ++n;
        return n;
    }
    std::string Message(int n) { return Read(outbox + "/msg-" + std::to_string(n) + ".eml"); }
    // Answers the compose dialog: `to` replaces the recipients when given;
    // Send or Cancel. Records what the dialog showed and how many messages
    // had gone out while it was open.
    std::unique_ptr<platetest::ModalAnswer> Compose(bool confirm, const QString& to = {}) {
        return std::make_unique<platetest::ModalAnswer>([this, confirm, to](QWidget* d) {
            auto* dialog = qobject_cast<QDialog*>(d);
            shownTitle = d->windowTitle();
            sentWhileOpen = Sent();
            const auto edits = d->findChildren<QLineEdit*>();
            if (!edits.isEmpty()) shownTo = edits[0]->text();
            if (!to.isNull() && !edits.isEmpty()) edits[0]->setText(to);
            if (!confirm) {
                dialog->reject();
                return;
            }
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == "Send") b->click();
        });
    }

    std::unique_ptr<MainWindow> w;
    ChildFrame* frame = nullptr;
    QAction* send = nullptr;
    std::string outbox;
    QString shownTitle, shownTo;
    int sentWhileOpen = -1;
};

// The File menu of a document: Print Setup, the recent files, Send,
// Compress, Exit.
TEST_F(Mail, TheRecentFilesComeBetweenPrintSetupAndSend) {
    logpad::AddRecentFile(dir.path() + "/older.log");
    QMenu* file = nullptr;
    for (QAction* m : w->menuBar()->actions())
        if (m->text() == "&File") file = m->menu();
    ASSERT_TRUE(file);
    emit file->aboutToShow();
    QStringList expected = {"P&rint Setup..."};
    int n = 0;
    for (const std::string& path : logpad::LoadRecentFiles())
        expected << QString("&%1 ").arg(++n) + QString::fromStdString(path);
    ASSERT_GE(n, 1);
    expected << "Sen&d..."
             << "Co&mpress"
             << "E&xit";
    const QStringList shown = MenuTexts(w.get(), "&File");
    ASSERT_TRUE(shown.contains("P&rint Setup..."));
    EXPECT_EQ(shown.mid(shown.indexOf("P&rint Setup...")), expected);
}

TEST_F(Mail, WithoutAutoSendTheComposeDialogComesBeforeAnythingIsSent) {
    logpad::SaveMailSettings({"Service", "service@example.com", "Engine log", false, false, false});
    {
        auto answer = Compose(true);
        send->trigger();
        EXPECT_TRUE(answer->seen()) << "the compose dialog was shown";
    }
    EXPECT_EQ(shownTitle, "Send mail");
    EXPECT_EQ(sentWhileOpen, 0) << "nothing goes out while the dialog is open";
    EXPECT_EQ(shownTo, "service@example.com");
    ASSERT_EQ(Sent(), 1);
    EXPECT_NE(Message(1).find("<service@example.com>"), std::string::npos);
    EXPECT_NE(Message(1).find("filename=\"engine.txt\""), std::string::npos);

    {
        auto answer = Compose(false);
        send->trigger();
        EXPECT_TRUE(answer->seen());
    }
    EXPECT_EQ(Sent(), 1) << "Cancel sends nothing";
    EXPECT_TRUE(boxes.empty()) << "a cancelled mail is no error";

    // No recipient anywhere: the dialog lets the user give one. (The
    // defaults ask for a bug report, which the result pane never does.)
    logpad::SaveMailSettings({"", "", "", true, false, false});
    ASSERT_TRUE(FocusOn(frame->Results()));
    {
        auto answer = Compose(true, "desk@example.com");
        send->trigger();
        EXPECT_TRUE(answer->seen());
    }
    EXPECT_EQ(shownTo, "");
    ASSERT_EQ(Sent(), 2);
    EXPECT_NE(Message(2).find("desk@example.com"), std::string::npos);
    EXPECT_TRUE(boxes.empty());

    // Send Automatic with a recipient goes at once.
    logpad::SaveMailSettings({"Service", "service@example.com", "Engine log", true, false, false});
    send->trigger();
    EXPECT_EQ(Sent(), 3);
}

TEST_F(Mail, TheBugReportComesFromTheTextPaneOnlyAndCancelSendsNothing) {
    logpad::SaveMailSettings({"Service", "service@example.com", "Engine log", true, false, true});
    ASSERT_TRUE(FocusOn(frame->Text()));
    {
        platetest::ModalAnswer answer([](QWidget* d) {
            auto* report = qobject_cast<BugReportDialog*>(d);
            ASSERT_TRUE(report);
            report->Name()->setText("Ann");
            report->Description()->setPlainText("It stops.");
            report->accept();
        });
        send->trigger();
        EXPECT_TRUE(answer.seen());
    }
    ASSERT_EQ(Sent(), 1);
    EXPECT_NE(Message(1).find("Logpad Bug Report"), std::string::npos);
    EXPECT_NE(Message(1).find("It stops."), std::string::npos);

    {
        platetest::ModalAnswer answer([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
        send->trigger();
        EXPECT_TRUE(answer.seen());
    }
    EXPECT_EQ(Sent(), 1) << "Cancel in the bug report sends nothing";

    ASSERT_TRUE(FocusOn(frame->Results()));
    {
        platetest::ModalAnswer answer([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); }, 500);
        send->trigger();
        EXPECT_FALSE(answer.seen()) << "no bug report from the result pane";
    }
    ASSERT_EQ(Sent(), 2);
    EXPECT_EQ(Message(2).find("Logpad Bug Report"), std::string::npos);
}

// A modified log is mailed through a copy in the system's temporary
// folder: when none can be made, nothing is sent and nothing is said; a
// search still says why.
TEST_F(Mail, ACopyThatCannotBeMadeStopsTheMailQuietly) {
    logpad::SaveMailSettings({"Service", "service@example.com", "Engine log", true, false, false});
    const std::string plain = File("plain", "not a folder");
    ::setenv("TMPDIR", plain.c_str(), 1);
    logpad::SetTmpDir(plain + "/tmp");
    frame->Text()->textCursor().insertText("edited ");
    ASSERT_TRUE(frame->Modified());
    ASSERT_TRUE(FocusOn(frame->Text()));
    send->trigger();
    EXPECT_EQ(Sent(), 0);
    EXPECT_TRUE(boxes.empty());
    frame->FindInFile("engine", logpad::kMatchCase);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Failed to create temporary file : "), std::string::npos) << boxes[0];
    logpad::SetTmpDir("");
    ::unsetenv("TMPDIR");
}

// Edit > Configuration... > Mail... writes the mail settings on OK.
TEST_F(Mail, ConfigureMailFromTheConfigurationDialog) {
    logpad::SaveCompressSettings({"/bin/true", "a $FILENAME", ""});
    QAction* configuration = MenuCommand(w.get(), "&Edit", "C&onfiguration...");
    ASSERT_TRUE(configuration);
    bool compressEnabled = true, configSeen = false, mailSeen = false;
    QTimer::singleShot(0, w.get(), [&] {
        ConfigDialog* config = nullptr;
        platetest::WaitFor([&] {
            return (config = qobject_cast<ConfigDialog*>(QApplication::activeModalWidget()));
        });
        if (!config) return;
        configSeen = true;
        QTimer::singleShot(0, w.get(), [&] {
            MailConfigDialog* mail = nullptr;
            platetest::WaitFor([&] {
                return (mail = qobject_cast<MailConfigDialog*>(QApplication::activeModalWidget()));
            });
            if (!mail) return;
            mailSeen = mail->windowTitle() == "Configure Mail";
            compressEnabled = mail->Compress()->isEnabled();
            mail->Recipient()->setText("Help Desk");
            mail->Address()->setText("help@example.com");
            mail->Subject()->setText("A log");
            mail->AutoSend()->setChecked(true);
            mail->BugReport()->setChecked(false);
            mail->accept();
        });
        for (QPushButton* b : config->findChildren<QPushButton*>())
            if (b->text() == "Mail...") b->click();
        config->reject();
    });
    configuration->trigger();
    EXPECT_TRUE(configSeen);
    EXPECT_TRUE(mailSeen);
    EXPECT_FALSE(compressEnabled) << "no archive name: no compressing";
    const logpad::MailSettings m = logpad::LoadMailSettings(false);
    EXPECT_EQ(m.recipient, "Help Desk");
    EXPECT_EQ(m.address, "help@example.com");
    EXPECT_EQ(m.subject, "A log");
    EXPECT_TRUE(m.autoSend);
    EXPECT_FALSE(m.bugReport);
}

// File > Compress waits for the compressor to end, however long it runs,
// with nothing to cancel it by: no event is handled meanwhile (no dialog,
// no timer), and the archive is whole when the command returns.
TEST_F(Windows, CompressWaitsForTheCompressorToEnd) {
    const std::string log = File("engine.log", "line\r\n");
    logpad::SaveCompressSettings(
        {"/bin/sh", "sh -c \"sleep 2; echo made > $PATH$FILE.zip\"", "$PATH$FILE.zip"});
    auto w = Window();
    ASSERT_TRUE(w->OpenDocument(log));
    QAction* compress = MenuCommand(w.get(), "&File", "Co&mpress");
    ASSERT_TRUE(compress);
    ASSERT_TRUE(compress->isEnabled());
    int handled = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { ++handled; });
    watch.start(20);
    compress->trigger();
    watch.stop();
    EXPECT_EQ(handled, 0) << "the windows wait with the command";
    EXPECT_EQ(Read(dir.path() + "/engine.zip"), "made\n") << "waited for to its end";
}

// Format > Font... offers the colour; FONT COLOR keeps the one chosen and
// the panes show it.
TEST_F(Windows, TheFontDialogChoosesTheColourToo) {
    auto w = Window();
    QAction* fontCommand = MenuCommand(w.get(), "F&ormat", "&Font...");
    ASSERT_TRUE(fontCommand);
    int openedWith = -1;
    {
        platetest::ModalAnswer answer([&](QWidget* d) {
            auto* dialog = qobject_cast<FontDialog*>(d);
            ASSERT_TRUE(dialog);
            openedWith = dialog->Colours()->currentIndex();
            dialog->Colours()->setCurrentIndex(dialog->Colours()->findText("Red"));
            dialog->Fonts()->setCurrentFont(QFont("Monospace", 12));
            dialog->accept();
        });
        fontCommand->trigger();
        EXPECT_TRUE(answer.seen());
    }
    EXPECT_EQ(openedWith, 0) << "black at opening";
    const logpad::FontSettings f = logpad::LoadFontSettings();
    EXPECT_EQ(f.colour, 0x0000FFu) << "red as 0x00BBGGRR";
    EXPECT_EQ(f.size, 120);
    ChildFrame* frame = w->OpenDocument(File("red.log", "text\r\n"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Text()->palette().color(QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(frame->Results()->palette().color(QPalette::Text), QColor(255, 0, 0));

    // Cancel keeps what was chosen.
    {
        platetest::ModalAnswer answer([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
        fontCommand->trigger();
    }
    EXPECT_EQ(logpad::LoadFontSettings().colour, 0x0000FFu);
}

} // namespace

namespace {

// How a document is closed: File > Exit, File > Close, the document
// window's own close, or the main window's close (Alt+F4).
enum class CloseBy { kExit, kClose, kFrame, kMain };

void CloseThrough(MainWindow* w, CloseBy how) {
    switch (how) {
    case CloseBy::kExit:
        MenuCommand(w, "&File", "E&xit")->trigger();
        break;
    case CloseBy::kClose:
        MenuCommand(w, "&File", "&Close")->trigger();
        break;
    case CloseBy::kFrame:
        w->Area()->subWindowList().front()->close();
        break;
    case CloseBy::kMain:
        w->close();
        break;
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// A modified document asks before it closes, whichever way it is closed:
// Cancel keeps the document, its window and its text; No lets the edit go
// and leaves the file as it was; Yes saves it. A document without an edit
// closes without a question.
TEST_F(Windows, AModifiedDocumentAsksBeforeItCloses) {
    const struct {
        CloseBy how;
        bool edit;
        int answer;
        bool stays;
    } cases[] = {
        {CloseBy::kExit, true, plat::kIdCancel, true},
        {CloseBy::kClose, true, plat::kIdCancel, true},
        {CloseBy::kFrame, true, plat::kIdCancel, true},
        {CloseBy::kMain, true, plat::kIdCancel, true},
        {CloseBy::kExit, true, plat::kIdNo, false},
        {CloseBy::kClose, true, plat::kIdYes, false},
        {CloseBy::kFrame, true, plat::kIdNo, false},
        {CloseBy::kMain, true, plat::kIdYes, false},
        {CloseBy::kExit, false, plat::kIdCancel, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("close " + std::to_string(int(c.how)) + ", answer " +
                     std::to_string(c.answer) + (c.edit ? "" : ", no edit"));
        boxes.clear();
        answer = c.answer;
        const std::string path = File("edit.log", "line\r\n");
        auto w = Window();
        QPointer<ChildFrame> f = w->OpenDocument(path);
        ASSERT_TRUE(f);
        if (c.edit) QTest::keyClicks(f->Text(), "typed ");
        ASSERT_EQ(f->Modified(), c.edit);
        CloseThrough(w.get(), c.how);
        if (!c.edit) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_FALSE(w->isVisible());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "logpad: Save changes to edit.log?");
        const bool mainCloses = c.how == CloseBy::kExit || c.how == CloseBy::kMain;
        if (c.stays) {
            ASSERT_TRUE(f);
            EXPECT_EQ(f->Text()->toPlainText(), "typed line\n");
            EXPECT_TRUE(f->Modified());
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(w->Frames().size(), 1u);
        } else {
            EXPECT_EQ(mainCloses ? !w->isVisible() : !f, true);
        }
        EXPECT_EQ(Read(path), c.answer == plat::kIdYes ? "typed line\r\n" : "line\r\n");
    }
}

// With New Window a document shows in two frames: closing one of them asks
// nothing, closing the last one asks.
TEST_F(Windows, OnlyTheLastFrameOfADocumentAsks) {
    answer = plat::kIdCancel;
    auto w = Window();
    ChildFrame* f = w->OpenDocument(File("two.log", "line\r\n"));
    ASSERT_TRUE(f);
    QTest::keyClicks(f->Text(), "x");
    ASSERT_TRUE(w->NewWindow());
    w->Area()->subWindowList().back()->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(w->Frames().size(), 1u);
    w->Area()->subWindowList().front()->close();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(w->Frames().size(), 1u) << "Cancel keeps it";
}

// The font chosen is the application's whole record, underline and
// strike-out too, though the settings keep neither: the panes take it from
// the application, not from the settings file, and the next Font dialog
// opens with it as it was chosen.
TEST_F(Windows, TheChosenFontRecordIsTheApplications) {
    auto w = Window();
    QAction* fontCommand = MenuCommand(w.get(), "F&ormat", "&Font...");
    ASSERT_TRUE(fontCommand);
    auto choose = [&](const std::function<void(FontDialog*)>& inDialog) {
        platetest::ModalAnswer answer([&](QWidget* d) {
            auto* dialog = qobject_cast<FontDialog*>(d);
            ASSERT_TRUE(dialog);
            inDialog(dialog);
        });
        fontCommand->trigger();
        EXPECT_TRUE(answer.seen());
    };
    choose([](FontDialog* dialog) {
        QFont chosen("DejaVu Sans Mono");
        chosen.setPointSize(14);
        chosen.setUnderline(true);
        chosen.setStrikeOut(true);
        dialog->Fonts()->setCurrentFont(chosen);
        dialog->accept();
    });
    EXPECT_EQ(logpad::LoadFontSettings().size, 140) << "written to the settings";

    // Another copy writes a different font meanwhile: this one's panes keep
    // the font chosen here.
    logpad::FontSettings other;
    other.size = 200;
    logpad::SaveFontSettings(other);

    ChildFrame* frame = w->OpenDocument(File("a.log", "a\r\n"));
    ASSERT_TRUE(frame);
    for (QPlainTextEdit* pane : {static_cast<QPlainTextEdit*>(frame->Text()),
                                 static_cast<QPlainTextEdit*>(frame->Results())}) {
        EXPECT_EQ(pane->font().pointSize(), 14);
        EXPECT_TRUE(pane->font().underline());
        EXPECT_TRUE(pane->font().strikeOut());
    }

    QFont opened;
    choose([&](FontDialog* dialog) {
        opened = dialog->Fonts()->currentFont();
        dialog->reject();
    });
    EXPECT_EQ(opened.pointSize(), 14);
    EXPECT_TRUE(opened.underline()) << "opens with the record as chosen";
    EXPECT_TRUE(opened.strikeOut());
}

// Format > Font... opens with the stored record; the weight is stored as
// chosen. An open pane keeps its font until it is next emptied: a search
// clears the result pane, a reload the text pane.
TEST_F(Windows, FormatFontReachesOpenPanesWhenTheyAreEmptied) {
    logpad::FontSettings stored;
    std::strcpy(stored.record.faceName, "DejaVu Sans Mono");
    stored.size = 130;
    stored.record.weight = 700;
    stored.record.italic = 1;
    logpad::SaveFontSettings(stored);

    auto w = Window();
    ChildFrame* a = w->OpenDocument(File("a.log", "a\r\n"));
    ChildFrame* b = w->OpenDocument(File("b.log", "b\r\n"));
    ASSERT_TRUE(a && b);
    w->Area()->tileSubWindows();
    QAction* fontCommand = MenuCommand(w.get(), "F&ormat", "&Font...");
    ASSERT_TRUE(fontCommand);
    QFont opened;
    {
        platetest::ModalAnswer answer([&](QWidget* d) {
            auto* dialog = qobject_cast<FontDialog*>(d);
            ASSERT_TRUE(dialog);
            opened = dialog->Fonts()->currentFont();
            QFont chosen("DejaVu Sans");
            chosen.setPointSize(15);
            chosen.setWeight(QFont::Bold);
            dialog->Fonts()->setCurrentFont(chosen);
            dialog->Colours()->setCurrentIndex(dialog->Colours()->findText("Red"));
            dialog->accept();
        });
        fontCommand->trigger();
        ASSERT_TRUE(answer.seen());
    }
    EXPECT_EQ(opened.pointSize(), 13) << "opened with the stored record";
    EXPECT_EQ(opened.family(), "DejaVu Sans Mono");
    EXPECT_EQ(opened.weight(), 700);

    const logpad::FontSettings f = logpad::LoadFontSettings();
    EXPECT_EQ(f.size, 150);
    EXPECT_EQ(f.record.weight, 700) << "the weight as chosen";
    EXPECT_TRUE(f.bold) << "bold at exactly 700";
    EXPECT_EQ(f.record.height, -int(std::lround(15 * w->logicalDpiY() / 72.0)))
        << "the record's height is the chosen font's";
    for (ChildFrame* frame : {a, b}) {
        EXPECT_EQ(frame->Text()->font().pointSize(), 13);
        EXPECT_EQ(frame->Results()->font().pointSize(), 13);
    }

    // A search empties a's result pane: it takes the new font; a's text
    // pane and b's panes keep the old one.
    a->FindInFile("a", 0);
    EXPECT_EQ(a->Results()->font().pointSize(), 15);
    EXPECT_FALSE(a->Results()->font().underline()) << "the chosen font has none";
    EXPECT_EQ(a->Results()->palette().color(QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(a->Text()->font().pointSize(), 13);
    EXPECT_EQ(b->Results()->font().pointSize(), 13);

    // Reloading b empties its text pane.
    ASSERT_TRUE(b->Open(b->Path()));
    EXPECT_EQ(b->Text()->font().pointSize(), 15);
    EXPECT_EQ(b->Text()->palette().color(QPalette::Text), QColor(255, 0, 0));
}

// Both Browse buttons of the configuration open "Browse" at the edit's text
// and take any name typed, one that does not exist yet too; Cancel keeps
// the edit's text.
TEST_F(Windows, ConfigurationBrowseTakesANameThatDoesNotExistYet) {
    auto w = Window();
    const std::string start = File("start here.txt", "x");
    const struct {
        const char* button;
        QLineEdit* (ConfigDialog::*edit)() const;
        bool filtered;
    } cases[] = {
        {"browseTmp", &ConfigDialog::TmpDir, false},
        {"browseExe", &ConfigDialog::Exe, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        ConfigDialog config(w.get());
        QLineEdit* edit = (config.*c.edit)();
        edit->setText(QString::fromStdString(start));
        auto* button = config.findChild<QPushButton*>(c.button);
        ASSERT_TRUE(button);
        const std::string chosen = dir.path() + "/not yet made";
        for (const bool confirm : {false, true}) {
            SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
            QString title, initial, filter;
            bool anyFile = false, opens = false;
            {
                platetest::ModalAnswer answer([&](QWidget* modal) {
                    auto* d = qobject_cast<QFileDialog*>(modal);
                    ASSERT_TRUE(d);
                    title = d->windowTitle();
                    anyFile = d->fileMode() == QFileDialog::AnyFile;
                    opens = d->acceptMode() == QFileDialog::AcceptOpen;
                    initial = d->selectedFiles().value(0);
                    filter = d->selectedNameFilter();
                    if (!confirm) {
                        d->reject();
                        return;
                    }
                    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
                    ASSERT_TRUE(name);
                    name->setText(QString::fromStdString(chosen));
                    QTest::keyClick(name, Qt::Key_Return);
                });
                button->click();
                ASSERT_TRUE(answer.seen());
            }
            EXPECT_EQ(title, "Browse");
            EXPECT_TRUE(anyFile);
            EXPECT_TRUE(opens);
            EXPECT_EQ(initial.toStdString(), start);
            if (c.filtered) {
                EXPECT_EQ(filter, "Executable Files (*)");
            }
            EXPECT_EQ(edit->text().toStdString(), confirm ? chosen : start);
            edit->setText(QString::fromStdString(start));
        }
        EXPECT_FALSE(std::filesystem::exists(chosen));
    }
}

// A document made with File > New is watched like any other once Save As
// has given it a file.
TEST_F(Windows, ANewDocumentIsWatchedOnceSavedAs) {
    ChildFrame::SetCheckInterval(20);
    logpad::CommandLine line; // the change check on
    MainWindow w(line);
    w.resize(1000, 800);
    w.show();
    ChildFrame* f = w.NewDocument();
    ASSERT_TRUE(f);
    QTest::keyClicks(f->Text(), "text");
    const std::string path = dir.path() + "/saved.log";
    {
        platetest::ModalAnswer saveAs([&](QWidget* modal) {
            auto* d = qobject_cast<QFileDialog*>(modal);
            ASSERT_TRUE(d);
            auto* name = d->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_TRUE(name);
            name->setText(QString::fromStdString(path));
            QTest::keyClick(name, Qt::Key_Return);
        });
        MenuCommand(&w, "&File", "Save &As...")->trigger();
        ASSERT_TRUE(saveAs.seen());
    }
    ASSERT_EQ(Read(path), "text");
    answer = plat::kIdCancel;
    Write(path, "changed\r\n");
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    EXPECT_TRUE(platetest::WaitFor([&] { return boxes.size() == 1; }, 10000));
    ChildFrame::SetCheckInterval(2000);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0],
              "logpad: The content of saved.log has changed.\nDo you wish to re-load this file?");
}

// The Window menu lists the open documents, the active one checked, and
// choosing one brings it to the front.
TEST_F(Windows, TheWindowMenuListsTheDocuments) {
    auto w = Window();
    ASSERT_TRUE(w->OpenDocument(File("first.log", "1\r\n")));
    ASSERT_TRUE(w->OpenDocument(File("second.log", "2\r\n")));
    QMenu* window = nullptr;
    for (QAction* m : w->menuBar()->actions())
        if (m->text() == "&Window") window = m->menu();
    ASSERT_TRUE(window);
    emit window->aboutToShow();
    QStringList listed;
    QAction* first = nullptr;
    for (QAction* a : window->actions())
        if (a->text().startsWith('&') && a->text().contains(".log")) {
            listed << a->text() + (a->isChecked() ? " (active)" : "");
            if (a->text().contains("first")) first = a;
        }
    EXPECT_EQ(listed.join('|'), "&1 first.log|&2 second.log (active)");
    ASSERT_TRUE(first);
    first->trigger();
    EXPECT_EQ(w->ActiveFrame()->Title(), "first.log");
    emit window->aboutToShow();
    int entries = 0;
    for (QAction* a : window->actions())
        entries += a->text().contains(".log") ? 1 : 0;
    EXPECT_EQ(entries, 2) << "the list is made afresh, not added to";
}

// The result pane's keys: Ctrl+End and Ctrl+Home go to the end and the
// start of the results, End and Home to the end and the start of the line;
// tab stops are 8 characters wide in both panes.
TEST_F(Windows, ResultPaneKeysAndTabStops) {
    std::string log;
    for (int i = 1; i <= 200; ++i)
        log += "\thit " + std::to_string(i) + std::string(300, '.') + "\r\n";
    auto w = Window();
    ChildFrame* f = w->OpenDocument(File("keys.log", log));
    ASSERT_TRUE(f);
    f->FindInFile("hit", logpad::kMatchCase | logpad::kWholeWords);
    ResultPane* r = f->Results();
    ASSERT_EQ(r->RowCount(), 201);
    r->setFocus();
    QTest::keyClick(r, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(r->SelectedRow(), 0);
    EXPECT_EQ(r->verticalScrollBar()->value(), 0);
    QTest::keyClick(r, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(r->SelectedRow(), 201) << "after the summary's line end";
    EXPECT_GT(r->verticalScrollBar()->value(), 0);
    QTest::keyClick(r, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(r, Qt::Key_End);
    EXPECT_EQ(r->textCursor().positionInBlock(), r->RowText(0).size());
    EXPECT_GT(r->horizontalScrollBar()->value(), 0);
    QTest::keyClick(r, Qt::Key_Home);
    EXPECT_EQ(r->horizontalScrollBar()->value(), 0);
    EXPECT_NEAR(r->tabStopDistance(), f->Text()->tabStopDistance(), 0.01);

    const qreal space = QFontMetricsF(f->Text()->font()).horizontalAdvance(QLatin1Char(' '));
    EXPECT_NEAR(f->Text()->tabStopDistance(), 8 * space, 0.01);
}

// A 40 MB log is in the text pane like any other: Select All takes its whole
// text, and File > Print prints its text (the PDF read back by pdftotext),
// the pages asked for only.
TEST_F(Windows, AFortyMegabyteLogPrintsItsText) {
    std::string log;
    log.reserve((std::size_t(40) << 20) + 64);
    char line[64];
    long lines = 0;
    while (log.size() < (std::size_t(40) << 20)) {
        std::snprintf(line, sizeof line, "engine line %07ld of a long log\r\n", ++lines);
        log += line;
    }
    auto w = Window();
    ChildFrame* f = w->OpenDocument(File("forty.log", log));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text()->document()->blockCount(), lines + 1);
    MenuCommand(w.get(), "&Edit", "Select &All")->trigger();
    EXPECT_EQ(f->Text()->textCursor().selectionEnd(), f->Text()->document()->characterCount() - 1);

    const std::string pdf = dir.path() + "/forty.pdf";
    {
        platetest::ModalAnswer print([&](QWidget* modal) {
            auto* d = qobject_cast<QPrintDialog*>(modal);
            ASSERT_TRUE(d);
            d->printer()->setOutputFormat(QPrinter::PdfFormat);
            d->printer()->setOutputFileName(QString::fromStdString(pdf));
            d->printer()->setPrintRange(QPrinter::PageRange);
            d->printer()->setFromTo(2, 3);
            d->done(QDialog::Accepted);
        });
        MenuCommand(w.get(), "&File", "&Print...")->trigger();
        ASSERT_TRUE(print.seen());
    }
    const std::string text = dir.path() + "/forty.txt";
    const std::string command = "pdftotext -layout '" + pdf + "' '" + text + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string printed = Read(text);
    std::istringstream pages(printed);
    std::vector<std::string> found;
    for (std::string l; std::getline(pages, l);)
        if (l.find("engine line ") != std::string::npos) found.push_back(l);
    ASSERT_FALSE(found.empty()) << printed.substr(0, 400);
    // Page 2 begins where page 1 ended: its first line is not the log's first.
    EXPECT_EQ(found.front().find("engine line 0000001 "), std::string::npos) << found.front();
    EXPECT_NE(found.front().find(" of a long log"), std::string::npos) << found.front();
    // Two pages of consecutive lines, nothing of the rest.
    const long first = std::atol(found.front().c_str() + found.front().find("line ") + 5);
    for (std::size_t i = 0; i < found.size(); ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "engine line %07ld of a long log", first + long(i));
        EXPECT_NE(found[i].find(want), std::string::npos) << i;
    }
    EXPECT_LT(found.size(), 400u);
    const std::string pages2 = "pdfinfo '" + pdf + "' | grep -q '^Pages: *2$'";
    EXPECT_EQ(std::system(pages2.c_str()), 0);
}
