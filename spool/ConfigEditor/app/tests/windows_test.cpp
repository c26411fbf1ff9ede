// The editor's windows on the offscreen platform (and, for the screenshots,
// under a virtual X server).
#include "editor_ui/windows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QListWidget>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "KxMonitor.h"
#include "editor_fixture.h"
#include "platetest/in_order.h"
#include "spool/users.h"
#include "spoolcfg_ui/dialogs.h"

namespace {

using editor_ui::QueueConfigWindow;
using editor_ui::QueueDialog;
namespace fs = std::filesystem;

class Windows : public editor_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(data.InitData());
    }
    editor_test::QuietSound quiet;
    spoolcfg::DataSet data{dir.path()};
};

TEST_F(Windows, ButtonsFollowTheSelectionAndTheQueueCount) {
    editor_test::Boxes boxes;
    QueueConfigWindow w(data);
    ASSERT_EQ(w.outputList()->count(), 2);
    EXPECT_EQ(w.outputList()->item(0)->text(), "Proof");
    ASSERT_EQ(w.spreaderList()->count(), 1);
    EXPECT_FALSE(w.button("edit")->isEnabled());
    w.outputList()->item(1)->setSelected(true);
    EXPECT_TRUE(w.button("edit")->isEnabled());
    EXPECT_TRUE(w.button("delete")->isEnabled());
    w.spreaderList()->item(0)->setSelected(true);
    EXPECT_TRUE(w.outputList()->selectedItems().isEmpty()); // the other list lets go
    EXPECT_FALSE(w.button("edit")->isEnabled());
    EXPECT_TRUE(w.button("spEdit")->isEnabled());

    data.tables.outputs.resize(150);
    data.tables.spreaders.resize(50);
    w.refresh();
    EXPECT_FALSE(w.button("add")->isEnabled());
    EXPECT_FALSE(w.button("copy")->isEnabled());
    w.button("add")->setEnabled(true);
    w.button("add")->click(); // refused before any dialog opens
    EXPECT_TRUE(boxes.Saw("The maximum number of queues (200) has been reached"));
}

// A session that ends closes the window whatever the operator answers: Yes
// saves as OK does, No saves nothing and refuses the session's end.
TEST_F(Windows, EndingTheSessionClosesTheWindowOnEitherAnswer) {
    struct Case {
        int answer;
        bool mayEnd;
        int result;
        bool saved;
    } cases[] = {{plat::kIdYes, true, QDialog::Accepted, true},
                 {plat::kIdNo, false, QDialog::Rejected, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove(dir.path() + "/Queues.old");
        editor_test::Boxes boxes(c.answer);
        QueueConfigWindow w(data);
        w.show();
        std::vector<int> finished;
        QObject::connect(&w, &QDialog::finished, [&](int r) { finished.push_back(r); });
        EXPECT_EQ(w.endSession(), c.mayEnd);
        // (OK's own notices may follow.)
        ASSERT_GE(boxes.texts.size(), 2u);
        EXPECT_EQ(boxes.texts[0], "WM_QUERYENDSESSION received by window message handler");
        EXPECT_EQ(boxes.texts[1], "Are you sure you want to quit?");
        EXPECT_EQ(finished, std::vector<int>{c.result});
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(fs::exists(dir.path() + "/Queues.old"), c.saved);
    }
}

TEST_F(Windows, DeleteAndMoveThroughTheButtons) {
    QueueConfigWindow w(data);
    w.outputList()->item(1)->setSelected(true);
    w.button("up")->click();
    EXPECT_EQ(w.outputList()->item(0)->text(), "Plate");
    EXPECT_TRUE(w.outputList()->item(0)->isSelected());
    // "Proof" still passes its jobs to "Plate".
    EXPECT_EQ(data.tables.outputs[1].completionAction, 0);
    EXPECT_TRUE(data.tables.spreaders[0].members[0] && data.tables.spreaders[0].members[1]);
    w.button("delete")->click();
    ASSERT_EQ(w.outputList()->count(), 1);
    EXPECT_EQ(w.outputList()->item(0)->text(), "Proof");
    EXPECT_EQ(data.tables.outputs[0].completionAction, spoolcfg::kActionNothing);
}

TEST_F(Windows, QueueDialogShowsItsLinesAndChecksTheName) {
    editor_test::Boxes boxes;
    QueueDialog dlg(data, 2);
    EXPECT_EQ(dlg.nameField()->text(), "[New Output Queue]");
    dlg.model().work.copies = 3;
    dlg.model().work.initialState = 7;
    dlg.model().work.priority = 2;
    dlg.refresh();
    EXPECT_EQ(dlg.lineText(QueueDialog::JobSettings),
              "Suspend jobs on arrival., run 3 copies per job. Default priority is 'High'.");
    EXPECT_EQ(dlg.lineText(QueueDialog::Processes), "No processes.");
    dlg.accept();
    EXPECT_TRUE(boxes.Saw("You must enter a name for this queue before continuing."));
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    dlg.model().work.noProcesses = true;
    dlg.nameField()->setText("Fresh");
    dlg.accept();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(data.tables.outputs.size(), 3u);
    EXPECT_EQ(data.tables.outputs[2].name, "Fresh");
}

// The path lines of the queue dialog are shortened to the line's width
// with an ellipsis in the path's middle (its start and its last folder
// stay), and shown whole again once the line is wide enough.
TEST_F(Windows, QueueDialogFitsItsPathLinesToTheirWidth) {
    editor_test::Boxes boxes;
    QueueDialog dlg(data, 0);
    const QString deep =
        "/" + QString(40, 'a') + "/" + QString(40, 'b') + "/" + QString(40, 'c') + "/last folder";
    spoolcfg::OutputQueue& q = dlg.model().work;
    q.hotDir = deep.toStdString();
    q.includeSubdirs = false;
    q.thumbnailDir = q.hotDir;
    q.doneDir = q.hotDir;
    q.completionAction = spoolcfg::kActionMoveToDone;
    q.params = q.hotDir;
    q.paramsNameFile = true;
    dlg.refresh();
    dlg.resize(520, dlg.sizeHint().height());
    dlg.show();
    const struct {
        QueueDialog::Line line;
        const char* first;
    } rows[] = {{QueueDialog::Inputs, "Get jobs to queue from the directory:"},
                {QueueDialog::Thumbnails, "Get thumbnail images from the directory:"},
                {QueueDialog::Instructions, "Using the file:"},
                {QueueDialog::CleanUp, "Move jobs to:"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(dlg.lineText(row.line), QString(row.first) + "\n" + deep);
        const QStringList shown = dlg.shownText(row.line).split('\n');
        ASSERT_EQ(shown.size(), 2);
        EXPECT_EQ(shown[0], row.first);
        EXPECT_NE(shown[1], deep);
        EXPECT_TRUE(shown[1].startsWith("/aaaa")) << shown[1].toStdString();
        EXPECT_TRUE(shown[1].endsWith("/last folder")) << shown[1].toStdString();
        EXPECT_TRUE(shown[1].contains(QChar(0x2026)));
    }
    dlg.resize(3000, dlg.height());
    QApplication::processEvents();
    for (const auto& row : rows)
        EXPECT_EQ(dlg.shownText(row.line), dlg.lineText(row.line)) << row.first;
    EXPECT_EQ(dlg.shownText(QueueDialog::JobSettings), dlg.lineText(QueueDialog::JobSettings));
}

TEST_F(Windows, InstructionsPageIsLockedWhileTheUtilityRuns) {
    const std::string utility = home + "/bin/utility";
    const std::string go = home + "/go";
    platetest::WriteFile(utility, "#!/bin/sh\ni=0\nwhile [ ! -e '" + go +
                                      "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n");
    fs::permissions(utility, fs::perms::owner_all);
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::InstructionsDialog dlg(data, work);
    dlg.fileRadio()->click();
    dlg.utilityField()->setText(QString::fromStdString(utility));
    dlg.paramsField()->setText(QString::fromStdString(home + "/bin/plate"));
    dlg.startUtility();
    EXPECT_FALSE(dlg.okButton()->isEnabled());
    EXPECT_FALSE(dlg.cancelButton()->isEnabled());
    EXPECT_FALSE(dlg.paramsField()->isEnabled());
    platetest::WriteFile(go, "");
    for (int i = 0; i < 200 && !dlg.okButton()->isEnabled(); ++i)
        QTest::qWait(50);
    EXPECT_TRUE(dlg.okButton()->isEnabled());
    EXPECT_TRUE(dlg.cancelButton()->isEnabled());
}

// A configuration utility cleared on the Process Instructions page is
// stored as cleared: the program is no longer associated with it.
TEST_F(Windows, InstructionsPageStoresAClearedUtility) {
    editor_test::Boxes boxes(plat::kIdOk);
    const std::string key = home + "/bin/rip.exe";
    const std::string utility = home + "/bin/plate";
    platetest::WriteFile(home + "/OEMApps.cfg",
                         key + " : " + utility + "\r\nOther : " + utility + "\r\n");
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::InstructionsDialog dlg(data, work);
    ASSERT_EQ(dlg.utilityField()->text().toStdString(), utility);
    dlg.fileRadio()->click();
    dlg.utilityField()->setFocus();
    dlg.utilityField()->selectAll();
    QTest::keyClick(dlg.utilityField(), Qt::Key_Backspace);
    dlg.paramsField()->setText(QString::fromStdString(utility));
    dlg.okButton()->click();
    ASSERT_EQ(dlg.result(), QDialog::Accepted) << (boxes.texts.empty() ? "" : boxes.texts[0]);
    EXPECT_EQ(platetest::ReadFile(home + "/OEMApps.cfg"),
              key + " : \r\nOther : " + utility + "\r\n");
    editor_ui::InstructionsDialog again(data, work);
    EXPECT_EQ(again.utilityField()->text().toStdString(), "");
}

// What an icon looks like at the lists' size.
QImage Look(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage();
}

// A picture file of one colour.
std::string Picture(const std::string& path, QColor colour) {
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
    return path;
}

TEST_F(Windows, QueueLinesShowTheImageOfWhatTheQueueRuns) {
    using editor_ui::LineIcon;
    const std::string red = Picture(home + "/red.png", Qt::red);
    const std::string green = Picture(home + "/bin/viewer.png", Qt::green);
    platetest::WriteFile(home + "/notes.txt", "not a picture");
    const spoolcfg::OutputQueue proof = data.tables.outputs[0], plate = data.tables.outputs[1];
    struct Case {
        const char* what;
        std::function<void(spoolcfg::OutputQueue&)> change;
        LineIcon kind;
        QColor pixel; // invalid: any image but a picture's
    } cases[] = {
        {"a group in series", [](spoolcfg::OutputQueue&) {}, LineIcon::GroupSeries, {}},
        {"no process", [&](spoolcfg::OutputQueue& q) { q = plate; }, LineIcon::NoProcess, {}},
        {"no processes switched on",
         [](spoolcfg::OutputQueue& q) { q.noProcesses = true; },
         LineIcon::NoProcess,
         {}},
        {"its own icon before its process", [&](spoolcfg::OutputQueue& q) { q.iconFile = red; },
         LineIcon::Own, QColor(Qt::red)},
        {"an icon file that is no picture",
         [&](spoolcfg::OutputQueue& q) { q.iconFile = home + "/notes.txt"; },
         LineIcon::GroupSeries,
         {}},
        {"a program file",
         [](spoolcfg::OutputQueue& q) {
             q.runsGroup = false;
             q.appNumber = 1;
         },
         LineIcon::Program,
         {}},
        {"a program that is a picture",
         [&](spoolcfg::OutputQueue& q) {
             q.runsGroup = false;
             q.appNumber = 1;
             data.apps.apps[1].path = green;
         },
         LineIcon::Program, QColor(Qt::green)},
    };
    const spoolcfg::AppTables apps = data.apps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data.tables.outputs[0] = proof;
        data.apps = apps;
        c.change(data.tables.outputs[0]);
        EXPECT_EQ(editor_ui::OutputLineIcon(data, data.tables.outputs[0]), c.kind);
        QueueConfigWindow w(data);
        const QIcon icon = w.outputList()->item(0)->icon();
        ASSERT_FALSE(icon.isNull());
        const QImage image = icon.pixmap(32, 32).toImage();
        if (c.pixel.isValid())
            EXPECT_EQ(QColor(image.pixel(image.width() / 2, image.height() / 2)), c.pixel);
        else
            EXPECT_NE(QColor(image.pixel(image.width() / 2, image.height() / 2)), QColor(Qt::red));
        EXPECT_EQ(w.outputList()->item(0)->data(Qt::UserRole).toInt(), 0);
    }

    // A group in parallel has its own image.
    data.tables.outputs[0] = proof;
    data.apps = apps;
    data.apps.groups[data.tables.outputs[0].appNumber].chain = 1;
    EXPECT_EQ(editor_ui::OutputLineIcon(data, data.tables.outputs[0]), LineIcon::GroupParallel);
    EXPECT_NE(Look(editor_ui::LineImage(data, nullptr, LineIcon::GroupParallel)),
              Look(editor_ui::LineImage(data, nullptr, LineIcon::GroupSeries)));

    // At start-up an icon file that gives no icon is emptied; a picture stays.
    data.tables.outputs[0].iconFile = home + "/notes.txt";
    data.tables.outputs[1].iconFile = red;
    editor_ui::DropUnusableIcons(data);
    EXPECT_EQ(data.tables.outputs[0].iconFile, "");
    EXPECT_EQ(data.tables.outputs[1].iconFile, red);
}

TEST_F(Windows, QueueRowsAreDrawnWithTheirImageAndAFittedText) {
    const std::string red = Picture(home + "/red.png", Qt::red);
    data.tables.outputs[1].iconFile = red;
    data.tables.outputs[1].name = std::string(300, 'W');
    QueueConfigWindow w(data);
    w.resize(600, 500);
    w.show();
    QApplication::processEvents();
    QListWidget* list = w.outputList();
    const QFontMetrics metrics(list->font());
    const QRect row = list->visualItemRect(list->item(1));
    EXPECT_EQ(row.height(), std::max(metrics.height() + 1, 33));
    const QImage shot = list->viewport()->grab().toImage();
    // The queue's own image sits at the left of its row.
    EXPECT_EQ(QColor(shot.pixel(row.left() + 16, row.top() + row.height() / 2)), QColor(Qt::red));

    struct Fit {
        QString text;
        int width;
        QString starts, ends; // empty: no condition
        bool shortened;
    } fits[] = {
        {"Proof", 400, "Proof", "Proof", false},
        {QString(300, 'W'), 200, "WW", QString(QChar(0x2026)), true},
        {"/spool/Hot Folders/Plates/Customer Area/final.tif",
         metrics.horizontalAdvance("/spool/Hot Fo") * 2, "/", "final.tif", true},
        {"", 100, "", "", false},
    };
    for (const Fit& f : fits) {
        SCOPED_TRACE(f.text.toStdString());
        const QString fitted = editor_ui::FitLineText(f.text, metrics, f.width);
        EXPECT_LE(metrics.horizontalAdvance(fitted), f.width);
        EXPECT_TRUE(fitted.startsWith(f.starts)) << fitted.toStdString();
        EXPECT_TRUE(fitted.endsWith(f.ends)) << fitted.toStdString();
        EXPECT_EQ(fitted != f.text, f.shortened) << fitted.toStdString();
    }
}

// Writes the parameter file with a write time the watch cannot miss.
void WriteParams(const std::string& path, const std::string& text, int secondsAhead) {
    platetest::WriteFile(path, text);
    fs::last_write_time(path,
                        fs::file_time_type::clock::now() + std::chrono::seconds(secondsAhead));
}

std::vector<std::string> Texts(const QListWidget* list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->count(); ++i)
        texts.push_back(list->item(i)->text().toStdString());
    return texts;
}

TEST_F(Windows, ProcessesPageOffersTheParameterFile) {
    editor_test::Boxes boxes;
    const std::string file = home + "/CommandLine.cfg";
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog dlg(data, work);
    // No file yet: told once, made empty, the list stays empty.
    EXPECT_TRUE(boxes.Saw("There is no parameter file.\r\nA file will be created"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(platetest::ReadFile(file), "");
    EXPECT_EQ(dlg.paramsList()->count(), 0);
    EXPECT_TRUE(dlg.paramsList()->isEnabled());

    // A file is read each time a process with a path shows.
    WriteParams(file, "x::-p=1,q=2\r\n-fast,,-c=3\r\n", 5);
    dlg.button("next")->click();
    ASSERT_EQ(dlg.page().current, 1);
    EXPECT_EQ(Texts(dlg.paramsList()),
              (std::vector<std::string>{"q=2", "-p=1", "-c=3", "", "-fast"}));

    // Selected parameters are added to the path unless it holds them ("="
    // keeps them apart from the temporary home's name).
    for (int row : {1, 2})
        dlg.paramsList()->item(row)->setSelected(true);
    dlg.button("prev")->click();
    EXPECT_EQ(dlg.page().list.processes[1].args, "-p=1 -c=3");
    ASSERT_EQ(dlg.page().current, 0);
    ASSERT_EQ(dlg.page().list.processes[0].args, "-fast");
    for (int row : {0, 4})
        dlg.paramsList()->item(row)->setSelected(true);
    dlg.button("next")->click();
    EXPECT_EQ(dlg.page().list.processes[0].args, "-fast q=2");

    // Saved in the text editor while the page shows: the watch reads it.
    WriteParams(file, "-z\r\n", 10);
    dlg.watchTick();
    EXPECT_EQ(Texts(dlg.paramsList()), (std::vector<std::string>{"-z"}));
    EXPECT_EQ(boxes.texts.size(), 1u) << "the missing file is told once";
}

// Types the file's whole path into the chooser's name box, as the operator
// does, and opens it. (Selecting the file through the dialog sets no text
// once the box has the focus, which it gets at a pace of its own.)
void TypeAndOpen(QFileDialog* files, const std::string& file) {
    auto* name = files->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(file));
    static_cast<QDialog*>(files)->accept();
}

// Runs `step` on the modal dialog that opens next, once it shows (looking
// every 10 ms for at most 10 s). The timer stays with the application.
void OnNextDialog(const std::function<void(QDialog&)>& step) {
    auto* timer = new QTimer(qApp);
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, step, tries] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        const bool shown = dialog && dialog->isVisible();
        if (shown || ++*tries >= 1000) timer->stop();
        if (shown) {
            const std::function<void(QDialog&)> run = step;
            run(*dialog);
        }
    });
    timer->start(10);
}

// Clicks "Icon" and answers its file chooser with `file`.
void ChooseIcon(editor_ui::ProcessesDialog& dlg, const std::string& file) {
    OnNextDialog([file](QDialog& chooser) {
        auto* files = qobject_cast<QFileDialog*>(&chooser);
        ASSERT_NE(files, nullptr);
        TypeAndOpen(files, file);
    });
    QTest::mouseClick(dlg.button("icon"), Qt::LeftButton);
}

// Edit refreshes only the edited line: its new name shows and the line stays
// selected, so Edit and Delete stay on; a cancelled dialog changes nothing.
TEST_F(Windows, EditRefreshesItsLineAndKeepsTheSelection) {
    editor_test::Boxes boxes;
    const struct {
        const char* name;
        bool ok;
        QString shown;
    } cases[] = {{"renamed", true, "Proofed"}, {"cancelled", false, "Proof"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueConfigWindow w(data);
        w.outputList()->item(0)->setSelected(true);
        OnNextDialog([&](QDialog& dialog) {
            auto* queue = dynamic_cast<QueueDialog*>(&dialog);
            if (!queue || !c.ok) return dialog.reject();
            queue->nameField()->setText("Proofed");
            queue->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            if (dialog.isVisible()) dialog.reject();
        });
        w.button("edit")->click();
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
        EXPECT_EQ(w.outputList()->item(0)->text(), c.shown);
        EXPECT_EQ(w.outputList()->item(1)->text(), "Plate");
        EXPECT_TRUE(w.outputList()->item(0)->isSelected());
        EXPECT_TRUE(w.button("edit")->isEnabled());
        EXPECT_TRUE(w.button("delete")->isEnabled());
        data.tables.outputs[0].name = "Proof";
    }
}

TEST_F(Windows, ProcessesPageBrowseAndIconChecks) {
    editor_test::Boxes boxes;
    platetest::WriteFile(home + "/CommandLine.cfg", "");
    const std::string red = Picture(home + "/red.png", Qt::red);
    platetest::WriteFile(home + "/notes.txt", "not a picture");
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog dlg(data, work);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg, 5000));
    auto shown = [&] {
        const QImage image = dlg.processImage()->pixmap().toImage();
        return image.isNull() ? QColor()
                              : QColor(image.pixel(image.width() / 2, image.height() / 2));
    };

    // "Browse": the chosen program, quoted, with no arguments.
    dlg.chooseProgram(QString::fromStdString(home + "/bin/plate"));
    EXPECT_EQ(dlg.page().list.processes[0].path, home + "/bin/plate");
    EXPECT_EQ(dlg.page().list.processes[0].args, "");
    // At the end of the list the chosen program joins it.
    const int count = dlg.page().Count();
    dlg.button("add")->click();
    dlg.chooseProgram(QString::fromStdString(home + "/bin/rip.exe"));
    ASSERT_EQ(dlg.page().Count(), count + 1);
    EXPECT_EQ(dlg.page().list.processes.back().path, home + "/bin/rip.exe");

    // "Icon": a picture shows; a file without one is told and the default
    // image shows.
    struct IconCase {
        std::string file;
        bool told;
        bool red;
    } icons[] = {{red, false, true}, {home + "/notes.txt", true, false}};
    for (const IconCase& c : icons) {
        SCOPED_TRACE(c.file);
        boxes.texts.clear();
        ChooseIcon(dlg, c.file);
        EXPECT_EQ(dlg.page().list.processes[dlg.page().current].iconFile, c.file);
        EXPECT_EQ(boxes.Saw("The file selected did not contain a valid icon or bitmap."), c.told);
        EXPECT_EQ(shown() == QColor(Qt::red), c.red);
    }

    // The three flags of a process exclude each other.
    dlg.button("prev")->click();
    QCheckBox* compatible = dlg.box("compatible");
    QCheckBox* resident = dlg.box("resident");
    QCheckBox* other = dlg.box("nonSpooler");
    ASSERT_TRUE(compatible->isChecked());
    EXPECT_FALSE(resident->isEnabled());
    EXPECT_FALSE(other->isEnabled());
    compatible->click();
    EXPECT_TRUE(resident->isEnabled());
    EXPECT_TRUE(other->isEnabled());
    resident->click();
    EXPECT_TRUE(dlg.page().list.processes[dlg.page().current].resident);
    EXPECT_FALSE(compatible->isEnabled());
    EXPECT_FALSE(other->isEnabled());
    // A process being added follows its own flags the same way.
    dlg.button("next")->click();
    dlg.button("add")->click();
    ASSERT_TRUE(compatible->isChecked());
    EXPECT_FALSE(resident->isEnabled());
    EXPECT_FALSE(other->isEnabled());
    compatible->click();
    EXPECT_TRUE(resident->isEnabled());
    EXPECT_TRUE(other->isEnabled());
    other->click();
    EXPECT_FALSE(compatible->isEnabled());
    EXPECT_FALSE(resident->isEnabled());
    // "Icon" on the process being added gives it the icon; the path typed
    // for it stays in the edit, uncommitted, and the list is as it was.
    const int listed = dlg.page().Count();
    dlg.pathField()->setText(QString::fromStdString(home + "/bin/typed"));
    boxes.texts.clear();
    ChooseIcon(dlg, red);
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(dlg.page().Count(), listed);
    EXPECT_EQ(dlg.pathField()->text().toStdString(), home + "/bin/typed");
    EXPECT_EQ(dlg.page().Shown().iconFile, red);
    EXPECT_EQ(shown(), QColor(Qt::red));
    dlg.pathField()->clear();
    dlg.button("prev")->click();

    // No processes: the no-process image and no process controls.
    dlg.box("none")->click();
    EXPECT_FALSE(dlg.pathField()->isEnabled());
    EXPECT_FALSE(dlg.button("browse")->isEnabled());
    EXPECT_FALSE(dlg.button("icon")->isEnabled());
    EXPECT_EQ(Look(dlg.currentImage()),
              Look(editor_ui::LineImage(data, nullptr, editor_ui::LineIcon::NoProcess)));
    EXPECT_NE(Look(dlg.currentImage()),
              Look(editor_ui::LineImage(data, nullptr, editor_ui::LineIcon::Program)));
}

TEST_F(Windows, EnterInTheProcessPathConfirmsOnlyThePath) {
    editor_test::Boxes boxes;
    WriteParams(home + "/CommandLine.cfg", "-p=1,-r=3\r\n", 5);
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog dlg(data, work);
    dlg.show();
    dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg, 5000));
    // A selected parameter is not added by Enter: only the path is taken.
    ASSERT_EQ(dlg.paramsList()->count(), 2);
    dlg.paramsList()->item(0)->setSelected(true);
    dlg.pathField()->setFocus();
    dlg.pathField()->setText(QString::fromStdString(home + "/bin/plate -q"));
    QTest::keyClick(dlg.pathField(), Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 0);
    EXPECT_EQ(dlg.page().list.processes[0].path, home + "/bin/plate");
    EXPECT_EQ(dlg.page().list.processes[0].args, "-q");
    dlg.paramsList()->item(0)->setSelected(false);
    // OK from elsewhere closes the page.
    dlg.button("next")->setFocus();
    dlg.accept();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// A path that names no program is refused wherever it is committed: the
// text stays in the edit as typed, the process shows no icon, the focus is
// in the edit and nothing moves; mended, the same step goes through.
TEST_F(Windows, RefusedProcessPathStaysInTheEdit) {
    platetest::WriteFile(home + "/CommandLine.cfg", "");
    struct Case {
        const char* step;  // the button that commits
        bool newProcess;   // the path is typed for a process just added
        const char* typed; // a path that is refused
    };
    const Case cases[] = {
        {"next", false, "/no/such/tool -x"}, {"prev", false, "abc"},
        {"add", false, "/no/such/tool"},     {"ok", false, "/no/such/tool -x"},
        {"add", true, "/no/such/tool -x"},   {"ok", true, "ab"},
        {"insert", true, "/no/such/tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.newProcess ? " (new process)" : ""));
        spoolcfg::OutputQueue work = data.tables.outputs[0];
        editor_ui::ProcessesDialog dlg(data, work);
        dlg.show();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg, 5000));
        ASSERT_GE(dlg.page().Count(), 1);
        if (std::string(c.step) == "prev") {
            if (dlg.page().Count() < 2) {
                dlg.button("add")->click();
                dlg.pathField()->setText(QString::fromStdString(home + "/bin/plate"));
                dlg.button("prev")->click();
            }
            dlg.button("next")->click();
            ASSERT_EQ(dlg.page().current, 1);
        }
        if (c.newProcess) {
            dlg.button("add")->click();
            ASSERT_EQ(dlg.page().current, dlg.page().Count());
        }
        const int count = dlg.page().Count();
        const int current = dlg.page().current;
        const spoolcfg::ProcessList before = dlg.page().list;
        dlg.button("browse")->setFocus();
        dlg.pathField()->setText(c.typed);
        editor_test::Boxes boxes;
        if (std::string(c.step) == "ok")
            dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        else
            dlg.button(c.step)->click();
        EXPECT_TRUE(boxes.Saw("String does not contain a valid application path"));
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.pathField()->text(), c.typed);
        EXPECT_TRUE(dlg.processImage()->pixmap().isNull()) << "the process's icon is cleared";
        EXPECT_TRUE(dlg.pathField()->hasFocus());
        EXPECT_EQ(dlg.page().Count(), count);
        EXPECT_EQ(dlg.page().current, current);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(dlg.page().list.processes[i].path, before.processes[i].path) << i;
        // A box ticked meanwhile keeps the text and the cleared icon.
        dlg.box("compatible")->click();
        EXPECT_EQ(dlg.pathField()->text(), c.typed);
        EXPECT_TRUE(dlg.processImage()->pixmap().isNull());
        // Mended, the step goes through and the icon shows again.
        dlg.pathField()->setText(QString::fromStdString(home + "/bin/plate -m"));
        dlg.button("browse")->setFocus();
        boxes.texts.clear();
        if (std::string(c.step) == "ok")
            dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        else
            dlg.button(c.step)->click();
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
        const auto& list = dlg.page().list.processes;
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const spoolcfg::ProcessDesc& d) {
            return d.path == home + "/bin/plate" && d.args == "-m";
        }));
        if (std::string(c.step) == "ok") {
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
        } else {
            EXPECT_FALSE(dlg.processImage()->pixmap().isNull());
        }
    }
}

// Ticking a box of the page leaves the parameter list and its selection as
// they are: the selected parameters go with the path at the next commit.
TEST_F(Windows, TickedBoxesKeepTheSelectedParameters) {
    WriteParams(home + "/CommandLine.cfg", "-p=1,-q=2,-r=3\r\n", 5);
    const std::vector<std::vector<const char*>> ticks = {
        {"compatible"}, {"compatible", "resident"}, {"compatible", "nonSpooler"},
        {"monitor"},    {"monitor", "monitor"},     {"hold"},
        {"alone"}};
    for (const auto& keys : ticks) {
        SCOPED_TRACE(keys.back());
        spoolcfg::OutputQueue work = data.tables.outputs[0];
        editor_ui::ProcessesDialog dlg(data, work);
        ASSERT_EQ(Texts(dlg.paramsList()), (std::vector<std::string>{"-r=3", "-q=2", "-p=1"}));
        auto select = [&] {
            for (int row : {0, 2})
                dlg.paramsList()->item(row)->setSelected(true);
        };
        // "Hold All Jobs" needs a queue that runs no processes; that box
        // shows the process again, the parameter file read anew.
        if (std::string(keys[0]) == "hold" && !dlg.box("hold")->isEnabled())
            dlg.box("none")->click();
        select();
        for (const char* key : keys) {
            ASSERT_TRUE(dlg.box(key)->isEnabled()) << key;
            dlg.box(key)->click();
            ASSERT_EQ(dlg.paramsList()->count(), 3) << key;
            EXPECT_TRUE(dlg.paramsList()->item(0)->isSelected()) << key;
            EXPECT_FALSE(dlg.paramsList()->item(1)->isSelected()) << key;
            EXPECT_TRUE(dlg.paramsList()->item(2)->isSelected()) << key;
        }
        if (dlg.page().noProcesses) {
            dlg.box("none")->click();
            select();
        }
        const std::string args = dlg.page().list.processes[0].args;
        dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.page().list.processes[0].args,
                  (args.empty() ? std::string() : args + " ") + "-r=3 -p=1");
    }
}

// "This queue runs no processes" shows the process again, either way: the
// path stays as typed and the parameter file is ensured and read (the list
// filled anew, its selection cleared; a missing file told and created).
TEST_F(Windows, NoProcessesBoxShowsTheProcessAgain) {
    WriteParams(home + "/CommandLine.cfg", "-p=1,-q=2\r\n", 5);
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog dlg(data, work);
    ASSERT_EQ(Texts(dlg.paramsList()), (std::vector<std::string>{"-q=2", "-p=1"}));
    dlg.pathField()->setText("/bin/typed");
    dlg.paramsList()->item(0)->setSelected(true);
    WriteParams(home + "/CommandLine.cfg", "-z\r\n", 10);
    dlg.box("none")->click();
    EXPECT_TRUE(dlg.page().noProcesses);
    EXPECT_EQ(dlg.pathField()->text(), "/bin/typed");
    EXPECT_EQ(Texts(dlg.paramsList()), (std::vector<std::string>{"-z"}));
    EXPECT_TRUE(dlg.paramsList()->selectedItems().isEmpty());

    fs::remove(home + "/CommandLine.cfg");
    {
        editor_test::Boxes boxes;
        dlg.box("none")->click();
        EXPECT_TRUE(boxes.Saw("There is no parameter file."));
    }
    EXPECT_FALSE(dlg.page().noProcesses);
    EXPECT_EQ(dlg.pathField()->text(), "/bin/typed");
    EXPECT_TRUE(fs::exists(home + "/CommandLine.cfg"));
}

// "Edit Command Line Parameter File" with a text program that runs in a
// terminal: the program is run in the desktop's terminal; without a
// terminal the operator is told and nothing is started.
TEST_F(Windows, ParameterFileEditorThatNeedsATerminal) {
    platetest::WriteFile(home + "/CommandLine.cfg", "-a\r\n");
    const std::string bin = home + "/tools", ran = home + "/ran.txt";
    const std::string apps = home + "/xdg/data/applications";
    fs::create_directories(apps);
    fs::create_directories(bin);
    fs::create_directories(home + "/xdg/config");
    // Each program writes its name and arguments, one a line.
    for (const char* name : {"texted", "x-terminal-emulator"}) {
        platetest::WriteFile(bin + "/" + name, std::string("#!/bin/sh\nprintf '%s\\n' ") + name +
                                                   " \"$@\" >> '" + ran + "'\n");
        fs::permissions(bin + "/" + name, fs::perms::owner_all);
    }
    platetest::WriteFile(apps + "/texted.desktop",
                         "[Desktop Entry]\nExec=texted %f\nTerminal=true\n");
    platetest::WriteFile(home + "/xdg/config/mimeapps.list",
                         "[Default Applications]\ntext/plain=texted.desktop\n");
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    const std::string path = saved.back().second.value_or("/usr/bin:/bin");
    ::setenv("XDG_CONFIG_HOME", (home + "/xdg/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home + "/xdg/none").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/xdg/data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home + "/xdg/none").c_str(), 1);
    const std::string file = home + "/CommandLine.cfg";
    struct Case {
        bool terminal;    // x-terminal-emulator is on PATH
        std::string ran;  // what ran, "" for nothing
        const char* told; // the box, "" for none
    };
    const Case cases[] = {
        {true, "x-terminal-emulator\n-e\ntexted\n" + file + "\n", ""},
        {false, "", "Can't open cfg file in application for .txt files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal ? "with a terminal" : "without a terminal");
        // The terminal stands in a folder of its own, which PATH names or not.
        const std::string terminalDir = home + "/term";
        fs::create_directories(terminalDir);
        fs::rename(bin + "/x-terminal-emulator", terminalDir + "/x-terminal-emulator");
        ::setenv("PATH", (bin + (c.terminal ? ":" + terminalDir : "") + ":" + path).c_str(), 1);
        fs::remove(ran);
        editor_test::Boxes boxes;
        spoolcfg::OutputQueue work = data.tables.outputs[0];
        editor_ui::ProcessesDialog dlg(data, work);
        dlg.button("editParams")->click();
        if (c.ran.empty()) {
            EXPECT_EQ(boxes.texts, std::vector<std::string>{c.told});
            // Nothing was started: give a wrongly started program time to
            // write.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(fs::exists(ran));
        } else {
            EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
            for (int i = 0; i < 400 && platetest::ReadFile(ran) != c.ran; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            EXPECT_EQ(platetest::ReadFile(ran), c.ran);
        }
        fs::rename(terminalDir + "/x-terminal-emulator", bin + "/x-terminal-emulator");
    }
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
}

// A path typed on the Processes page stays through a tick of any box and is
// what OK saves.
TEST_F(Windows, TypedProcessPathSurvivesEveryBoxAndIsSaved) {
    editor_test::Boxes boxes(plat::kIdOk);
    platetest::WriteFile(home + "/CommandLine.cfg", "");
    const QString typed = QString::fromStdString(home + "/bin/plate -typed");
    const std::vector<std::vector<const char*>> ticks = {
        {"compatible"}, {"compatible", "resident"}, {"compatible", "nonSpooler"},
        {"monitor"},    {"monitor", "monitor"},     {"none", "none"}};
    for (const auto& keys : ticks) {
        SCOPED_TRACE(keys.back());
        spoolcfg::OutputQueue work = data.tables.outputs[0];
        editor_ui::ProcessesDialog dlg(data, work);
        dlg.pathField()->setFocus();
        dlg.pathField()->selectAll();
        QTest::keyClicks(dlg.pathField(), typed);
        for (const char* key : keys) {
            ASSERT_TRUE(dlg.box(key)->isEnabled()) << key;
            const bool was = dlg.box(key)->isChecked();
            dlg.box(key)->click();
            ASSERT_NE(dlg.box(key)->isChecked(), was) << key;
            EXPECT_EQ(dlg.pathField()->text(), typed) << "after " << key;
        }
        dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(dlg.result(), QDialog::Accepted) << (boxes.texts.empty() ? "" : boxes.texts[0]);
        const spoolcfg::ProcessDesc& saved = dlg.page().list.processes[0];
        EXPECT_EQ(saved.path, home + "/bin/plate");
        EXPECT_EQ(saved.args, "-typed");
    }
}

// "Browse" logs the chooser's call with the path shown before the chooser
// opens; a cancelled chooser changes nothing. The page shows no count of
// processes.
TEST_F(Windows, ProcessesBrowseLogsTheChooserCallFirst) {
    editor_test::Boxes boxes;
    static std::string log; // the monitor holds on to the name
    log = dir.path() + "/editor.log";
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    platetest::WriteFile(home + "/CommandLine.cfg", "");
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog dlg(data, work);
    for (QLabel* label : dlg.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().startsWith("Process ")) << label->text().toStdString();
    const std::string path = dlg.pathField()->text().toStdString();
    ASSERT_FALSE(path.empty());
    const spoolcfg::ProcessList before = dlg.page().list;
    bool opened = false;
    OnNextDialog([&](QDialog& chooser) {
        opened = true;
        kxsup::p("(the chooser shows)\n");
        chooser.reject();
    });
    dlg.button("browse")->click();
    kxsup::pClose();
    EXPECT_TRUE(opened);
    EXPECT_EQ(dlg.pathField()->text().toStdString(), path);
    EXPECT_EQ(dlg.page().list.processes.size(), before.processes.size());
    const std::string text = platetest::ReadFile(log);
    EXPECT_TRUE(platetest::InOrder(
        text, {"Queue Processes Dlg: App Path\n",
               "Calling file chooser with args: hDlg = 0, Path = " + path + " [others fixed]\n",
               "(the chooser shows)\n"}))
        << text;
}

// "Change Icon" on the Inputs page logs its press before the chooser shows,
// a cancelled chooser included.
TEST_F(Windows, ChangeIconLogsThePressFirst) {
    editor_test::Boxes boxes;
    static std::string log; // the monitor holds on to the name
    log = dir.path() + "/inputs.log";
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    bool chooserShown = false;
    OnNextDialog([&](QDialog& page) {
        OnNextDialog([&](QDialog& chooser) {
            chooserShown = true;
            kxsup::p("(the chooser shows)\n");
            chooser.reject();
        });
        for (QPushButton* b : page.findChildren<QPushButton*>())
            if (b->text() == "Change Icon") b->click();
        page.reject();
    });
    editor_ui::RunInputsPage(data, work, nullptr);
    kxsup::pClose();
    EXPECT_TRUE(chooserShown);
    const std::string text = platetest::ReadFile(log);
    EXPECT_TRUE(
        platetest::InOrder(text, {"Queue Processes Dlg: Change Icon\n", "(the chooser shows)\n"}))
        << text;
}

// In a home without any configuration the first queue is made through the
// windows ("Add", its Processes page with "This queue runs no processes"
// ticked by a click on the box, OK) and saved.
TEST_F(Windows, FirstQueueOfANewHomeRunsNoProcesses) {
    editor_test::Boxes boxes(plat::kIdYes);
    const std::string fresh = dir.path() + "/fresh";
    fs::create_directories(fresh);
    spoolcfg::DataSet empty(fresh);
    empty.InitData();
    QueueConfigWindow w(empty);
    bool ticked = false, accepted = false;
    OnNextDialog([&](QDialog& dialog) {
        auto* queue = dynamic_cast<QueueDialog*>(&dialog);
        ASSERT_NE(queue, nullptr);
        queue->nameField()->setText("First");
        OnNextDialog([&](QDialog& page) {
            auto* processes = dynamic_cast<editor_ui::ProcessesDialog*>(&page);
            ASSERT_NE(processes, nullptr);
            // A click in the middle of the box ticks it.
            QCheckBox* none = processes->box("none");
            QTest::mouseClick(none, Qt::LeftButton);
            ticked = none->isChecked();
            auto* buttons = processes->findChild<QDialogButtonBox*>();
            ASSERT_NE(buttons, nullptr);
            buttons->button(QDialogButtonBox::Ok)->click();
        });
        queue->changeButton(QueueDialog::Processes)->click();
        queue->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        accepted = !queue->isVisible();
        if (!accepted) queue->reject();
    });
    w.button("add")->click();
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(boxes.Saw("You have no applications configured")) << boxes.texts.front();
    EXPECT_FALSE(boxes.Saw("There is no parameter file")) << "the new queue runs nothing yet";
    ASSERT_EQ(empty.tables.outputs.size(), 1u);
    EXPECT_TRUE(empty.tables.outputs[0].noProcesses);
    EXPECT_EQ(w.outputList()->count(), 1);
}

// A new queue runs nothing yet: its Processes page opens without the
// parameter-file notice, which belongs to a process that has a path.
TEST_F(Windows, NewQueuesProcessesPageOpensWithoutTheParameterFileNotice) {
    editor_test::Boxes boxes(plat::kIdNo);
    QueueConfigWindow w(data);
    bool opened = false, listEnabled = true;
    OnNextDialog([&](QDialog& dialog) {
        auto* queue = dynamic_cast<QueueDialog*>(&dialog);
        ASSERT_NE(queue, nullptr);
        OnNextDialog([&](QDialog& page) {
            auto* processes = dynamic_cast<editor_ui::ProcessesDialog*>(&page);
            ASSERT_NE(processes, nullptr);
            opened = true;
            listEnabled = processes->paramsList()->isEnabled();
            page.reject();
        });
        queue->changeButton(QueueDialog::Processes)->click();
        queue->reject();
    });
    w.button("add")->click();
    EXPECT_TRUE(opened);
    EXPECT_FALSE(listEnabled);
    EXPECT_FALSE(boxes.Saw("There is no parameter file")) << boxes.texts.front();
    EXPECT_FALSE(fs::exists(home + "/CommandLine.cfg"));
}

// "Administration..." adds a user who can then log in to the console and
// sets "Require Ostrel user login"; "Preferences..." writes the general
// preferences. All through the buttons of the windows.
TEST_F(Windows, AdministrationAndPreferencesButtonsOpenTheirDialogs) {
    editor_test::Boxes boxes(plat::kIdYes);
    Write("Preferences.cfg", "SPOOLER_FILE_SETTLE_TIME 20\r\nREQUIRE_LOGIN FALSE\r\n");
    // An older entry: its first two digits are the length digits, not part
    // of the password ("late42").
    Write("Users.cfg", "bob 706c6174653432\r\n");
    QueueConfigWindow w(data);
    std::string adminTitle, userTitle;
    OnNextDialog([&](QDialog& admin) {
        adminTitle = admin.windowTitle().toStdString();
        OnNextDialog([&](QDialog& user) {
            userTitle = user.windowTitle().toStdString();
            const auto fields = user.findChildren<QLineEdit*>();
            ASSERT_EQ(fields.size(), 3);
            QTest::keyClicks(fields[0], "alice");
            QTest::keyClicks(fields[1], "plate42");
            QTest::keyClicks(fields[2], "plate42");
            user.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        for (QPushButton* b : admin.findChildren<QPushButton*>())
            if (b->text() == "Add...") b->click();
        auto* require = admin.findChild<QCheckBox*>();
        ASSERT_NE(require, nullptr);
        EXPECT_EQ(require->text(), "Require Ostrel user login");
        QTest::mouseClick(require, Qt::LeftButton);
        admin.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    w.button("admin")->click();
    EXPECT_EQ(adminTitle, "Administration");
    EXPECT_EQ(userTitle, "Add user");
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "alice", "plate42"));
    EXPECT_FALSE(spool::CheckLogIn(home + "/Users.cfg", "alice", "plate4"));
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "bob", "late42"));
    EXPECT_FALSE(spool::CheckLogIn(home + "/Users.cfg", "bob", "plate42"));
    EXPECT_EQ(Read("Users.cfg").find("706c"), std::string::npos) << "hashed when written";
    EXPECT_TRUE(data.globals.requireLogin);
    // With users in the table the log-in switch waits for the next write of
    // the preferences; the file is untouched until then.
    const std::string afterAdmin = Read("Preferences.cfg");
    EXPECT_NE(afterAdmin.find("REQUIRE_LOGIN FALSE"), std::string::npos) << afterAdmin;
    EXPECT_NE(afterAdmin.find("SPOOLER_FILE_SETTLE_TIME 20"), std::string::npos) << afterAdmin;

    std::string prefsTitle;
    OnNextDialog([&](QDialog& prefs) {
        prefsTitle = prefs.windowTitle().toStdString();
        auto* prefsDialog = dynamic_cast<spoolcfg_ui::GeneralPrefsDialog*>(&prefs);
        ASSERT_NE(prefsDialog, nullptr);
        prefsDialog->settleField()->selectAll();
        QTest::keyClicks(prefsDialog->settleField(), "33");
        prefs.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    w.button("prefs")->click();
    EXPECT_EQ(prefsTitle, "General Preferences");
    const std::string prefs = Read("Preferences.cfg");
    EXPECT_NE(prefs.find("SPOOLER_FILE_SETTLE_TIME 33"), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("REQUIRE_LOGIN TRUE"), std::string::npos) << prefs;
}

// The Inputs, Thumbnail Image Directory and Identity pages through the
// queue dialog's buttons: their groups, the queue's icon, and what they tell
// the debug log.
TEST_F(Windows, SmallPagesShowTheirGroupsAndLogTheirSteps) {
    editor_test::Boxes boxes(plat::kIdOk);
    // Kept beyond the test: the monitor holds on to the name.
    static std::string log;
    log = dir.path() + "/editor.log";
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    QImage blue(16, 16, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    const std::string picture = home + "/queue.png";
    ASSERT_TRUE(blue.save(QString::fromStdString(picture), "PNG"));
    platetest::WriteFile(home + "/notes.txt", "just text\r\n");

    QueueDialog queue(data, 0);
    auto groupTitle = [](QDialog& page) {
        auto* group = page.findChild<QGroupBox*>();
        return group ? group->title().toStdString() : std::string("(none)");
    };
    auto chooseFile = [](const std::string& file) {
        OnNextDialog([file](QDialog& chooser) {
            auto* files = qobject_cast<QFileDialog*>(&chooser);
            ASSERT_NE(files, nullptr);
            TypeAndOpen(files, file);
        });
    };
    std::string inputsGroup, folderIconKey, ownIconKey, noIconKey;
    OnNextDialog([&](QDialog& page) {
        inputsGroup = groupTitle(page);
        auto* icon = page.findChild<QLabel*>("queueIcon");
        ASSERT_NE(icon, nullptr);
        auto key = [icon] {
            const QImage shown = icon->pixmap().toImage();
            return shown.isNull() ? std::string("none")
                                  : shown.pixelColor(shown.width() / 2, shown.height() / 2)
                                        .name()
                                        .toStdString();
        };
        folderIconKey = key();
        QPushButton* change = nullptr;
        for (QPushButton* b : page.findChildren<QPushButton*>())
            if (b->text() == "Change Icon") change = b;
        ASSERT_NE(change, nullptr);
        chooseFile(picture);
        change->click();
        ownIconKey = key();
        chooseFile(home + "/notes.txt");
        change->click();
        noIconKey = key();
        QTest::mouseClick(page.findChild<QCheckBox*>(), Qt::LeftButton);
        page.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    queue.changeButton(QueueDialog::Inputs)->click();
    EXPECT_EQ(inputsGroup, "Hot Directory");
    EXPECT_EQ(ownIconKey, "#0000ff") << "the chosen picture shows";
    EXPECT_NE(folderIconKey, "#0000ff");
    EXPECT_EQ(noIconKey, folderIconKey) << "a file without a picture brings the folder back";
    EXPECT_TRUE(boxes.Saw("The file selected did not contain a valid icon or bitmap."));
    EXPECT_EQ(queue.model().work.iconFile, "") << "a text file leaves no icon file";

    std::string thumbnailGroup;
    OnNextDialog([&](QDialog& page) {
        thumbnailGroup = groupTitle(page);
        OnNextDialog([](QDialog& chooser) { chooser.reject(); });
        for (QPushButton* b : page.findChildren<QPushButton*>())
            if (b->text() == "Browse...") b->click();
        page.reject();
    });
    queue.changeButton(QueueDialog::Thumbnails)->click();
    EXPECT_EQ(thumbnailGroup, "Job Image Display");

    std::string identityGroup;
    OnNextDialog([&](QDialog& page) {
        identityGroup = groupTitle(page);
        page.reject();
    });
    queue.changeButton(QueueDialog::Resources)->click();
    EXPECT_EQ(identityGroup, "This Queue's Identity");
    kxsup::pClose();

    // The lines in their order, each after its time and thread.
    const std::string text = platetest::ReadFile(log);
    ASSERT_TRUE(platetest::InOrder(
        text,
        {"QueueInputs_Dlg(); wm_initdialog\n", "WRITE_PAGE_DATA\n", "Assigning icon handle: 0x",
         "Assigning icon handle: 0x00000000\n", "Queue Inputs Dlg: Include subdirs\n",
         "Queue Inputs Dlg: OK\n", "QueueLowResImageDir_Dlg(); wm_initdialog\n",
         "WRITE_PAGE_DATA\n", "Queue Low Res Image Dir Dlg: image Directory\n",
         "QueueIdentity_Dlg(); wm_initdialog\n", "WRITE_PAGE_DATA\n"}));
    EXPECT_EQ(text.find("Assigning icon handle: 0x00000000\n"),
              text.rfind("Assigning icon handle: 0x00000000\n"))
        << "the picture's icon has a handle";
}

// "Run this process as" of a process not yet in the list shows what is saved
// for it, and a choice made before its program is chosen is kept.
TEST_F(Windows, RunThisProcessAsShowsWhatIsSavedForANewProcess) {
    editor_test::Boxes boxes(plat::kIdOk);
    spoolcfg::OutputQueue work; // a new queue runs nothing yet
    ASSERT_EQ(work.appNumber, spoolcfg::kNoProcess);
    auto showChoice = [](QDialog& dlg) {
        for (QComboBox* combo : dlg.findChildren<QComboBox*>())
            if (combo->findText("a normal window") >= 0) return combo;
        return static_cast<QComboBox*>(nullptr);
    };
    {
        editor_ui::ProcessesDialog dlg(data, work);
        QComboBox* show = showChoice(dlg);
        ASSERT_NE(show, nullptr);
        EXPECT_EQ(show->currentText(), "hidden (no window visible)");
        show->setFocus();
        QTest::keyClick(show, Qt::Key_Up);
        ASSERT_EQ(show->currentText(), "a minimised window");
        OnNextDialog([this](QDialog& chooser) {
            auto* files = qobject_cast<QFileDialog*>(&chooser);
            ASSERT_NE(files, nullptr);
            TypeAndOpen(files, home + "/bin/plate");
        });
        dlg.button("browse")->click();
        ASSERT_EQ(dlg.page().Count(), 1);
        EXPECT_EQ(show->currentText(), "a minimised window");
        show->setFocus();
        dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(dlg.result(), QDialog::Accepted) << (boxes.texts.empty() ? "" : boxes.texts[0]);
    }
    ASSERT_GE(work.appNumber, 0);
    ASSERT_LT(work.appNumber, spoolcfg::kMaxApps);
    EXPECT_EQ(data.apps.apps[work.appNumber].showWindow, 6);
    editor_ui::ProcessesDialog again(data, work);
    EXPECT_EQ(showChoice(again)->currentText(), "a minimised window");
}

// Each page of the queue dialog and the Spreader input queue dialog shows
// its controls in its named groups.
TEST_F(Windows, PagesGroupTheirControls) {
    editor_test::Boxes boxes(plat::kIdOk);
    auto titles = [](QWidget& w) {
        std::vector<std::string> found;
        for (QGroupBox* group : w.findChildren<QGroupBox*>())
            found.push_back(group->title().toStdString());
        return found;
    };
    auto holds = [](const std::vector<std::string>& found, const std::vector<std::string>& wanted) {
        for (const std::string& w : wanted)
            if (std::find(found.begin(), found.end(), w) == found.end()) return w;
        return std::string();
    };
    struct Case {
        QueueDialog::Line line;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {QueueDialog::JobSettings,
         {"Initial settings", "During Processing", "Multi-Job Settings", "File Filtering"}},
        {QueueDialog::CleanUp,
         {"Error handling", "Jobs that complete successfully", "Send completed jobs to"}},
        {QueueDialog::Resources, {"This Queue's Identity"}},
    };
    QueueDialog queue(data, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups.front());
        std::vector<std::string> found;
        OnNextDialog([&](QDialog& page) {
            found = titles(page);
            page.reject();
        });
        queue.changeButton(c.line)->click();
        EXPECT_EQ(holds(found, c.groups), "");
    }
    // The Multi-Job Settings page, through "Change..." of Job Settings.
    std::vector<std::string> multi;
    OnNextDialog([&](QDialog& jobSettings) {
        OnNextDialog([&](QDialog& page) {
            multi = titles(page);
            page.reject();
        });
        for (QPushButton* b : jobSettings.findChildren<QPushButton*>())
            if (b->text() == "Change...") b->click();
        jobSettings.reject();
    });
    queue.changeButton(QueueDialog::JobSettings)->click();
    EXPECT_EQ(
        holds(multi, {"Parallelism", "Time-out", "When time-out occurs", "Send waiting jobs to"}),
        "");

    editor_ui::SpreaderDialog spreader(data, 0);
    EXPECT_EQ(holds(titles(spreader), {"Hot Directory", "Output queues to balance between",
                                       "Initial settings for each Job:"}),
              "");
}

// Each summary line of the queue dialog shows the image of what it says.
TEST_F(Windows, QueueDialogLinesShowTheirImages) {
    using spoolcfg::OutputQueue;
    auto none = editor_ui::LineImage(data, nullptr, editor_ui::LineIcon::NoProcess);
    struct Case {
        const char* what;
        std::function<void(OutputQueue&)> change;
        QueueDialog::Line line;
        bool shown;
        bool noProcess; // the image of a queue that runs nothing
    };
    const Case cases[] = {
        {"leave jobs", [](OutputQueue& q) { q.completionAction = spoolcfg::kActionNothing; },
         QueueDialog::CleanUp, false, false},
        {"move to done", [](OutputQueue& q) { q.completionAction = spoolcfg::kActionMoveToDone; },
         QueueDialog::CleanUp, true, false},
        {"pass to a queue that runs nothing", [](OutputQueue& q) { q.completionAction = 1; },
         QueueDialog::CleanUp, true, true},
        {"runs nothing", [](OutputQueue& q) { q.noProcesses = true; }, QueueDialog::Processes, true,
         true},
        {"runs a group", [](OutputQueue&) {}, QueueDialog::Processes, true, false},
        {"thumbnails", [](OutputQueue&) {}, QueueDialog::Thumbnails, false, false},
        {"inputs", [](OutputQueue&) {}, QueueDialog::Inputs, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueDialog dlg(data, 0);
        c.change(dlg.model().work);
        dlg.refresh();
        const QIcon image = dlg.lineImage(c.line);
        EXPECT_EQ(!image.isNull(), c.shown);
        if (c.shown) {
            EXPECT_EQ(Look(image) == Look(none), c.noProcess);
        }
    }
}

// "Choose a Queue": one click on a queue enables OK, which gives that queue.
TEST_F(Windows, ChooseAQueueEnablesOkAfterOneClick) {
    bool enabledBefore = true, enabledAfter = false;
    OnNextDialog([&](QDialog& dialog) {
        auto* list = dialog.findChild<QListWidget*>();
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_TRUE(list && buttons);
        QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
        enabledBefore = ok->isEnabled();
        // The lines of the Queue Configuration window's list, one at a time.
        EXPECT_NE(dynamic_cast<editor_ui::QueueRowDelegate*>(list->itemDelegate()), nullptr);
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
        ASSERT_EQ(list->count(), static_cast<int>(data.tables.outputs.size()));
        for (int i = 0; i < list->count(); ++i) {
            const spoolcfg::OutputQueue& q = data.tables.outputs[i];
            EXPECT_EQ(list->item(i)->text().toStdString(), q.name);
            EXPECT_EQ(list->item(i)->data(Qt::UserRole).toInt(), i);
            EXPECT_EQ(Look(list->item(i)->icon()),
                      Look(editor_ui::LineImage(data, &q, editor_ui::OutputLineIcon(data, q))));
        }
        QListWidgetItem* second = list->item(1);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(second).center());
        enabledAfter = ok->isEnabled();
        ok->click();
    });
    EXPECT_EQ(editor_ui::ChooseQueue(data, nullptr), 1);
    EXPECT_FALSE(enabledBefore);
    EXPECT_TRUE(enabledAfter);
}

// "Copy" starts the copy on its original's hot folder, which two queues may
// share: OK keeps it without a question.
TEST_F(Windows, CopyOnItsOriginalsHotFolderIsKept) {
    editor_test::Boxes boxes(plat::kIdNo);
    QueueConfigWindow w(data);
    w.outputList()->item(0)->setSelected(true);
    bool closed = false;
    OnNextDialog([&](QDialog& dialog) {
        auto* queue = dynamic_cast<QueueDialog*>(&dialog);
        ASSERT_NE(queue, nullptr);
        queue->nameField()->setText("Proof again");
        queue->accept();
        closed = !queue->isVisible();
        if (!closed) queue->reject();
    });
    w.button("copy")->click();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    ASSERT_EQ(data.tables.outputs.size(), 3u);
    EXPECT_EQ(data.tables.outputs[2].name, "Proof again");
    EXPECT_EQ(data.tables.outputs[2].hotDir, data.tables.outputs[0].hotDir);
}

// The named number field of a page and its step buttons.
struct Spin {
    QLineEdit* field;
    QPushButton* up;
    QPushButton* down;
};
Spin FindSpin(QWidget& page, const char* name) {
    const QString n = QString::fromLatin1(name);
    return {page.findChild<QLineEdit*>(n), page.findChild<QPushButton*>(n + "Up"),
            page.findChild<QPushButton*>(n + "Down")};
}

// Steps each field of `page` from each end of its range by its buttons:
// the steps stop at the limits. A field that holds no number starts at the
// lower limit. "" when all hold, else what went wrong.
struct SpinCase {
    const char* field;
    int low, high;
};
std::string StepThrough(QWidget& page, std::initializer_list<SpinCase> cases) {
    for (const SpinCase& c : cases) {
        const Spin spin = FindSpin(page, c.field);
        if (!spin.field || !spin.up || !spin.down) return std::string("no spin for ") + c.field;
        auto after = [&](int start, QPushButton* button) {
            spin.field->setText(QString::number(start));
            QTest::mouseClick(button, Qt::LeftButton);
            return spin.field->text().toInt();
        };
        struct Step {
            int start;
            QPushButton* button;
            int expected;
        };
        const Step steps[] = {{c.high, spin.up, c.high},
                              {c.high - 1, spin.up, c.high},
                              {c.low, spin.down, c.low},
                              {c.low + 1, spin.down, c.low},
                              {c.high + 5, spin.down, c.high}};
        for (const Step& s : steps)
            if (const int got = after(s.start, s.button); got != s.expected)
                return std::string(c.field) + ": " + std::to_string(s.start) + " stepped to " +
                       std::to_string(got);
        spin.field->clear();
        QTest::mouseClick(spin.up, Qt::LeftButton);
        if (spin.field->text().toInt() != c.low)
            return std::string(c.field) + ": an empty field stepped to " +
                   spin.field->text().toStdString();
    }
    return "";
}

// What typing `keys` into a field leaves in it.
QString Typed(QLineEdit* field, const char* keys) {
    field->clear();
    QTest::keyClicks(field, keys);
    return field->text();
}

// The numbers of the Job Settings and Multi-Job Settings pages take digits
// only and have step buttons bounded by their ranges; a step of the jobs at
// a time refreshes the page as typing does.
TEST_F(Windows, JobSettingsNumbersStepWithinTheirRanges) {
    editor_test::Boxes boxes(plat::kIdOk);
    QueueDialog queue(data, 0);
    std::string jobPage = "not opened", multiPage = "not opened";
    QString typedCopies, typedJobs, keyed;
    bool neverAtOne = true, neverAtTwo = false, minutesButtonFollows = false;
    OnNextDialog([&](QDialog& page) {
        jobPage = StepThrough(page, {{"copies", 1, 10000}, {"countDown", 1, 10000}});
        typedCopies = Typed(page.findChild<QLineEdit*>("copies"), "1x2-3");
        if (auto* copies = page.findChild<QLineEdit*>("copies")) {
            copies->setText("9999");
            QTest::keyClick(copies, Qt::Key_Up);
            QTest::keyClick(copies, Qt::Key_Up);
            QTest::keyClick(copies, Qt::Key_Down);
            keyed = copies->text();
        }
        OnNextDialog([&](QDialog& multi) {
            // The time-out fields are enabled with more than one job and a
            // time-out.
            QRadioButton* timeOut = nullptr;
            for (QRadioButton* r : multi.findChildren<QRadioButton*>())
                if (r->text() == "Time-out when there are not enough jobs to start processing")
                    timeOut = r;
            if (auto* jobsField = multi.findChild<QLineEdit*>("jobs")) jobsField->setText("2");
            if (timeOut) timeOut->click();
            multiPage =
                StepThrough(multi, {{"minutes", 0, 1440}, {"seconds", 0, 60}, {"jobs", 1, 16}});
            typedJobs = Typed(multi.findChild<QLineEdit*>("jobs"), "a4");
            QRadioButton* never = nullptr;
            for (QRadioButton* r : multi.findChildren<QRadioButton*>())
                if (r->text() == "Never time-out") never = r;
            const Spin jobs = FindSpin(multi, "jobs");
            const Spin minutes = FindSpin(multi, "minutes");
            if (!never || !jobs.field || !minutes.field) return multi.reject();
            jobs.field->setText("1");
            neverAtOne = never->isEnabled();
            minutesButtonFollows = minutes.up->isEnabled() == minutes.field->isEnabled();
            QTest::mouseClick(jobs.up, Qt::LeftButton);
            neverAtTwo = never->isEnabled();
            multi.reject();
        });
        for (QPushButton* b : page.findChildren<QPushButton*>())
            if (b->text() == "Change...") b->click();
        page.reject();
    });
    queue.changeButton(QueueDialog::JobSettings)->click();
    EXPECT_EQ(jobPage, "");
    EXPECT_EQ(multiPage, "");
    EXPECT_EQ(typedCopies, "123");
    EXPECT_EQ(keyed, "9999") << "the arrow keys step within the range too";
    EXPECT_EQ(typedJobs, "4");
    EXPECT_FALSE(neverAtOne);
    EXPECT_TRUE(neverAtTwo) << "a step to two jobs refreshes the page";
    EXPECT_TRUE(minutesButtonFollows);
}

// The image a page's label shows ("" for none), comparable with a
// standard image.
QImage Shown(QDialog& page, const char* name) {
    auto* label = page.findChild<QLabel*>(name);
    if (!label) return QImage(1, 1, QImage::Format_Mono);
    return label->pixmap().isNull() ? QImage() : label->pixmap().toImage();
}

QImage Standard(QStyle::StandardPixmap which) {
    return QApplication::style()->standardIcon(which).pixmap(32, 32).toImage();
}

QRadioButton* Radio(QDialog& page, const QString& text) {
    for (QRadioButton* r : page.findChildren<QRadioButton*>())
        if (r->text() == text) return r;
    return nullptr;
}

// Each after-completion action of the Clean-Up page and each time-out action
// of the Multi-Job Settings page shows its image beside it as its radio is
// clicked; the time-out image shows only while a time-out can be set.
TEST_F(Windows, CleanUpAndMultiJobActionsShowTheirImages) {
    editor_test::Boxes boxes(plat::kIdOk);
    struct Case {
        const char* radio;
        QImage image; // null: no image
    };
    const QImage none;
    const QImage trash = Standard(QStyle::SP_TrashIcon);
    const QImage folder = Standard(QStyle::SP_DirIcon);
    const QImage discard = Standard(QStyle::SP_DialogDiscardButton);
    const Case cleanUp[] = {
        {"Send the job to the recycle bin", trash},
        {"Don't do anything further with this job", none},
        {"Delete the job", discard},
        {"Send the job to another directory (specified below)", folder},
        {"Pass job to another queue (specified below)", none},
    };
    std::vector<std::string> wrong;
    bool queueImage = false;
    {
        QueueDialog queue(data, 1);
        OnNextDialog([&](QDialog& page) {
            for (const Case& c : cleanUp) {
                QRadioButton* r = Radio(page, c.radio);
                if (!r) return page.reject();
                r->click();
                if (Shown(page, "actionIcon") != c.image) wrong.push_back(c.radio);
            }
            // A receiving queue shows the image of what it runs.
            auto* target = page.findChild<QLineEdit*>("target");
            target->setFocus();
            target->setText("proof");
            QTest::keyClick(target, Qt::Key_Return);
            queueImage = !Shown(page, "actionIcon").isNull();
            page.reject();
        });
        queue.changeButton(QueueDialog::CleanUp)->click();
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_TRUE(queueImage);

    const Case multiJob[] = {
        {"Process whatever jobs are available", Standard(QStyle::SP_MediaPlay)},
        {"Send waiting jobs to the recycle bin", trash},
        {"Delete waiting jobs", discard},
        {"Send waiting jobs to another directory (specified below)", folder},
        {"Pass waiting jobs to another queue (specified below)", none},
    };
    wrong.clear();
    bool timeOutShownAtOne = true, timeOutShownAtTwo = false, timeOutShownNever = true;
    QueueDialog queue(data, 0);
    OnNextDialog([&](QDialog& jobSettings) {
        OnNextDialog([&](QDialog& multi) {
            auto* jobs = multi.findChild<QLineEdit*>("jobs");
            auto* icon = multi.findChild<QLabel*>("timeOutIcon");
            if (!jobs || !icon) return multi.reject();
            jobs->setText("1");
            timeOutShownAtOne = icon->isVisibleTo(&multi);
            jobs->setText("2");
            Radio(multi, "Time-out when there are not enough jobs to start processing")->click();
            timeOutShownAtTwo = icon->isVisibleTo(&multi);
            for (const Case& c : multiJob) {
                QRadioButton* r = Radio(multi, c.radio);
                if (!r) return multi.reject();
                r->click();
                if (Shown(multi, "actionIcon") != c.image) wrong.push_back(c.radio);
            }
            Radio(multi, "Never time-out")->click();
            timeOutShownNever = icon->isVisibleTo(&multi);
            multi.reject();
        });
        for (QPushButton* b : jobSettings.findChildren<QPushButton*>())
            if (b->text() == "Change...") b->click();
        jobSettings.reject();
    });
    queue.changeButton(QueueDialog::JobSettings)->click();
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_FALSE(timeOutShownAtOne);
    EXPECT_TRUE(timeOutShownAtTwo);
    EXPECT_FALSE(timeOutShownNever);
}

// The Clean-Up page's numbers step within their ranges; Enter in the edit
// of the receiving queue reads it without checks and the page stays open.
TEST_F(Windows, CleanUpNumbersStepAndEnterReadsTheQueueName) {
    editor_test::Boxes boxes(plat::kIdOk);
    QueueDialog queue(data, 1); // "Plate" does nothing further with its jobs
    ASSERT_EQ(queue.model().work.completionAction, spoolcfg::kActionNothing);
    std::string steps = "not opened";
    QString shownAfterEnter, shownAfterUnknown;
    bool openAfterEnter = false, openAfterUnknown = false;
    OnNextDialog([&](QDialog& page) {
        for (QRadioButton* r : page.findChildren<QRadioButton*>())
            if (r->text() == "Send the job to another directory (specified below)") r->click();
        // Each box's click sets its own flag.
        for (QCheckBox* b : page.findChildren<QCheckBox*>())
            if (b->text() != "Limit number of files in this directory" && b->isEnabled())
                b->click();
        for (QCheckBox* b : page.findChildren<QCheckBox*>())
            if (b->text() == "Limit number of files in this directory") b->click();
        steps = StepThrough(page, {{"days", 0, 31},
                                   {"hours", 0, 24},
                                   {"mins", 0, 60},
                                   {"seconds", 0, 60},
                                   {"limit", 1, 30000}});
        for (auto [field, value] : {std::pair{"days", "0"},
                                    {"hours", "0"},
                                    {"mins", "0"},
                                    {"seconds", "7"},
                                    {"limit", "10"}})
            page.findChild<QLineEdit*>(field)->setText(value);
        for (QRadioButton* r : page.findChildren<QRadioButton*>())
            if (r->text() == "Pass job to another queue (specified below)") r->click();
        auto* target = page.findChild<QLineEdit*>("target");
        if (!target) return page.reject();
        target->setFocus();
        target->setText("no such queue");
        QTest::keyClick(target, Qt::Key_Return);
        openAfterUnknown = page.isVisible();
        shownAfterUnknown = target->text();
        target->setText("proof");
        QTest::keyClick(target, Qt::Key_Enter);
        openAfterEnter = page.isVisible();
        shownAfterEnter = target->text();
        page.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        if (page.isVisible()) page.reject();
    });
    const spoolcfg::OutputQueue before = queue.model().work;
    queue.changeButton(QueueDialog::CleanUp)->click();
    const spoolcfg::OutputQueue& after = queue.model().work;
    EXPECT_NE(after.errorAlert, before.errorAlert);
    EXPECT_NE(after.errorSuspend, before.errorSuspend);
    EXPECT_NE(after.beepOnComplete, before.beepOnComplete);
    EXPECT_NE(after.forceOverwrite, before.forceOverwrite);
    EXPECT_NE(after.limitDoneFiles, before.limitDoneFiles);
    EXPECT_EQ(steps, "");
    EXPECT_TRUE(openAfterUnknown);
    EXPECT_EQ(shownAfterUnknown, "") << "an unknown name leaves the action as it was";
    EXPECT_TRUE(openAfterEnter);
    EXPECT_EQ(shownAfterEnter, "Proof") << "the name found becomes the action";
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    EXPECT_EQ(queue.model().work.completionAction, 0);
    EXPECT_EQ(queue.model().work.completedDelay, 7);
}

// The Clean-Up page's radios set the action and refresh the page before
// the edit is read, and the limit box refreshes it: text typed for one
// action is shown over by the done directory (field 9) and never taken
// unchecked into it. Browse takes the typed done directory before its
// chooser; a cancelled chooser changes nothing.
TEST_F(Windows, CleanUpRefreshesBeforeTheEditIsRead) {
    editor_test::Boxes boxes(plat::kIdOk);
    const QString toDir = "Send the job to another directory (specified below)";
    const QString toQueue = "Pass job to another queue (specified below)";
    auto click = [](QDialog& page, const QString& text) {
        for (QAbstractButton* b : page.findChildren<QAbstractButton*>())
            if (b->text() == text) return b->click();
        ADD_FAILURE() << "no control " << text.toStdString();
    };
    auto cancelChooser = [click](QDialog& page) {
        OnNextDialog([](QDialog& chooser) { chooser.reject(); });
        click(page, "Browse...");
    };
    const std::string oldDir = home + "/Done"; // "Plate"'s field 9
    const QString typedDir = QString::fromStdString(home + "/Typed Done");
    struct Case {
        const char* name;
        QString action; // the radio clicked before typing
        QString typed;  // typed into the edit
        std::function<void(QDialog&)> then;
        QString shown; // the edit's text before OK
        int savedAction;
        std::string savedDir;
    };
    const Case cases[] = {
        {"limit box", toDir, typedDir,
         [click](QDialog& page) { click(page, "Limit number of files in this directory"); },
         QString::fromStdString(oldDir), spoolcfg::kActionMoveToDone, oldDir},
        {"directory radio again", toDir, typedDir,
         [click, toDir](QDialog& page) { click(page, toDir); }, QString::fromStdString(oldDir),
         spoolcfg::kActionMoveToDone, oldDir},
        {"another action and back", toDir, typedDir,
         [click, toDir](QDialog& page) {
             click(page, "Delete the job");
             click(page, toDir);
         },
         QString::fromStdString(oldDir), spoolcfg::kActionMoveToDone, oldDir},
        {"invalid directory, then another action", toDir, "zzz",
         [click](QDialog& page) { click(page, "Delete the job"); }, "[Not applicable]",
         spoolcfg::kActionDelete, oldDir},
        {"cancelled directory chooser", toDir, typedDir, cancelChooser, typedDir,
         spoolcfg::kActionMoveToDone, typedDir.toStdString()},
        {"cancelled queue choice", toQueue, "proof", cancelChooser, "proof", 0, oldDir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueDialog queue(data, 1); // "Plate" does nothing further with its jobs
        QString shown = "not opened";
        bool closed = false;
        OnNextDialog([&](QDialog& page) {
            click(page, c.action);
            auto* target = page.findChild<QLineEdit*>("target");
            if (!target) return page.reject();
            target->setFocus();
            target->selectAll();
            QTest::keyClicks(target, c.typed);
            c.then(page);
            shown = target->text();
            page.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            closed = !page.isVisible();
            if (!closed) page.reject();
        });
        queue.changeButton(QueueDialog::CleanUp)->click();
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(closed) << (boxes.texts.empty() ? "" : boxes.texts.back());
        const spoolcfg::OutputQueue& work = queue.model().work;
        EXPECT_EQ(work.completionAction, c.savedAction);
        EXPECT_EQ(work.doneDir, c.savedDir);
    }
}

// Enter in the queue dialog's name field takes the name (up to 259
// characters) into the working copy; the dialog stays open.
TEST_F(Windows, EnterInTheQueueNameKeepsTheDialogOpen) {
    editor_test::Boxes boxes;
    QueueDialog dlg(data, 0);
    dlg.show();
    const struct {
        QString typed;
        std::string kept;
    } cases[] = {{"Proofed", "Proofed"}, {QString(300, 'n'), std::string(259, 'n')}};
    for (const auto& c : cases) {
        dlg.nameField()->setFocus();
        dlg.nameField()->setText(c.typed);
        QTest::keyClick(dlg.nameField(), Qt::Key_Return);
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), 0);
        EXPECT_EQ(dlg.model().work.name, c.kept);
    }
    EXPECT_EQ(data.tables.outputs[0].name, "Proof") << "the table waits for OK";
    EXPECT_TRUE(boxes.texts.empty());
}

// The Spreader input queue dialog: Enter in the name takes it and keeps the
// dialog open; the copy split size and the copies step within their
// ranges (a step of the split size fixes the grouping lists as typing
// does); the purge hours and minutes take digits only; each member line
// shows its queue's name and image and holds the queue's index.
TEST_F(Windows, SpreaderDialogFieldsAndMemberLines) {
    editor_test::Boxes boxes(plat::kIdOk);
    editor_ui::SpreaderDialog dlg(data, 0);
    dlg.show();
    auto* name = dlg.findChild<QLineEdit*>("name");
    ASSERT_NE(name, nullptr);
    name->setFocus();
    name->setText("Balanced");
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 0);
    EXPECT_EQ(dlg.model().work.name, "Balanced");
    EXPECT_EQ(data.tables.spreaders[0].name, "Input");

    EXPECT_EQ(StepThrough(dlg, {{"split", 0, 10000}, {"copies", 1, 10000}}), "");
    const Spin split = FindSpin(dlg, "split");
    split.field->setText("0");
    const QList<QComboBox*> lists = dlg.findChildren<QComboBox*>();
    auto grouping = [&] {
        for (QComboBox* c : lists)
            if (c->findText("Same head name") >= 0) return c->isEnabled();
        return false;
    };
    EXPECT_TRUE(grouping());
    QTest::mouseClick(split.up, Qt::LeftButton);
    EXPECT_EQ(dlg.model().work.rules.minCopiesSplit, 1);
    EXPECT_FALSE(grouping());
    EXPECT_EQ(Typed(dlg.findChild<QLineEdit*>("hours"), "1h2"), "12");
    EXPECT_EQ(Typed(dlg.findChild<QLineEdit*>("minutes"), "-30"), "30");

    auto* members = dlg.findChild<QListWidget*>();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->count(), 2);
    for (int i = 0; i < 2; ++i) {
        const spoolcfg::OutputQueue& q = data.tables.outputs[i];
        QListWidgetItem* line = members->item(i);
        EXPECT_EQ(line->text().toStdString(), q.name);
        EXPECT_EQ(line->data(Qt::UserRole).toInt(), i);
        EXPECT_EQ(Look(line->icon()),
                  Look(editor_ui::LineImage(data, &q, editor_ui::OutputLineIcon(data, q))));
    }
    EXPECT_NE(Look(members->item(0)->icon()), Look(members->item(1)->icon()))
        << "Proof runs programs, Plate none";
    // Member lines are queue lines: drawn by the row delegate, several
    // selectable.
    EXPECT_NE(dynamic_cast<editor_ui::QueueRowDelegate*>(members->itemDelegate()), nullptr);
    EXPECT_EQ(members->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_GE(members->sizeHintForRow(0), editor_ui::QueueRowDelegate::kMinRow);
}

// The Spreader dialog's "Add..." logs its press before the queue choice
// dialog shows, a cancelled choice included.
TEST_F(Windows, SpreaderAddLogsThePressFirst) {
    editor_test::Boxes boxes(plat::kIdOk);
    static std::string log; // the monitor holds on to the name
    log = dir.path() + "/spreader.log";
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    editor_ui::SpreaderDialog dlg(data, 0);
    bool opened = false;
    OnNextDialog([&](QDialog& chooser) {
        opened = true;
        kxsup::p("(the choice shows)\n");
        chooser.reject();
    });
    for (QPushButton* b : dlg.findChildren<QPushButton*>())
        if (b->text() == "Add...") b->click();
    kxsup::pClose();
    EXPECT_TRUE(opened);
    EXPECT_EQ(dlg.findChild<QListWidget*>()->count(), 2);
    const std::string text = platetest::ReadFile(log);
    EXPECT_TRUE(platetest::InOrder(text, {"SP Dlg: Add Output Queue\n", "(the choice shows)\n"}))
        << text;
    EXPECT_TRUE(boxes.texts.empty());
}

// The hot directory's chooser of a Spreader input queue creates the folder
// named in it when it does not exist yet.
TEST_F(Windows, SpreaderHotDirectoryChooserCreatesTheFolder) {
    editor_test::Boxes boxes(plat::kIdOk);
    editor_ui::SpreaderDialog dlg(data, 0);
    QGroupBox* group = nullptr;
    for (QGroupBox* g : dlg.findChildren<QGroupBox*>())
        if (g->title() == "Hot Directory") group = g;
    ASSERT_NE(group, nullptr);
    auto* path = group->findChild<QLineEdit*>();
    ASSERT_NE(path, nullptr);
    path->setText(QString::fromStdString(home));
    QString title;
    OnNextDialog([&](QDialog& chooser) {
        title = chooser.windowTitle();
        auto* name = chooser.findChild<QLineEdit*>("fileNameEdit");
        if (!name) return chooser.reject();
        name->setText("New Input/Inner");
        chooser.accept();
    });
    for (QPushButton* b : group->findChildren<QPushButton*>())
        if (b->text() == "Browse...") b->click();
    EXPECT_EQ(title, "Queue Hot Directory");
    const std::string made = home + "/New Input/Inner";
    EXPECT_EQ(path->text().toStdString(), made);
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(boxes.texts.empty());
}

// The program choosers list the files that can be run (and folders); the
// icon's chooser lists all files.
TEST_F(Windows, ProgramChoosersListRunnableFiles) {
    editor_test::Boxes boxes(plat::kIdOk);
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog processes(data, work);
    spoolcfg::OutputQueue other = data.tables.outputs[0];
    editor_ui::InstructionsDialog instructions(data, other);
    instructions.fileRadio()->click();
    auto byText = [](QWidget& w, const QString& text) -> QPushButton* {
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    };
    const struct {
        const char* title;
        QPushButton* button;
        bool runnable;
    } cases[] = {
        {"Application To Run", processes.button("browse"), true},
        {"Launch Application To Run", processes.button("launchBrowse"), true},
        {"Configuration Utility", byText(instructions, "Select..."), true},
        {"Application To Run", processes.button("icon"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_NE(c.button, nullptr);
        ASSERT_TRUE(c.button->isEnabled());
        QString title;
        std::optional<bool> runnable;
        OnNextDialog([&](QDialog& d) {
            title = d.windowTitle();
            if (auto* files = qobject_cast<QFileDialog*>(&d))
                runnable = (files->filter() & QDir::Executable) != 0;
            d.reject();
        });
        c.button->click();
        EXPECT_EQ(title, c.title);
        ASSERT_TRUE(runnable.has_value());
        EXPECT_EQ(*runnable, c.runnable);
    }
}

// The Process Instructions page opens with its parameters selected; its
// "Browse..." offers only a path to the chooser (other text is emptied),
// starts there and puts back the file chosen, or the text it offered.
TEST_F(Windows, ParameterFileBrowseOffersOnlyAPath) {
    editor_test::Boxes boxes(plat::kIdOk);
    const std::string file = home + "/bin/plate";
    const struct {
        const char* name;
        std::string params;
        bool choose;
        QString shown;
        QString startsIn; // empty: not checked
    } cases[] = {
        {"a parameter list, cancelled", "-fast -x", false, "", ""},
        {"a path, cancelled", file, false, QString::fromStdString(file),
         QString::fromStdString(home + "/bin")},
        {"a parameter list, a file chosen", "-fast", true, QString::fromStdString(file), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spoolcfg::OutputQueue work = data.tables.outputs[0];
        work.params = c.params;
        work.paramsNameFile = true;
        editor_ui::InstructionsDialog dlg(data, work);
        EXPECT_EQ(dlg.paramsField()->selectedText().toStdString(), c.params);
        dlg.fileRadio()->click();
        QString title, startsIn;
        OnNextDialog([&](QDialog& d) {
            title = d.windowTitle();
            auto* files = qobject_cast<QFileDialog*>(&d);
            if (!files) return d.reject();
            startsIn = files->directory().absolutePath();
            if (c.choose) return TypeAndOpen(files, file);
            d.reject();
        });
        QPushButton* browse = nullptr;
        for (QPushButton* b : dlg.findChildren<QPushButton*>())
            if (b->text() == "Browse...") browse = b;
        ASSERT_NE(browse, nullptr);
        browse->click();
        EXPECT_EQ(title, "Parameter File");
        EXPECT_EQ(dlg.paramsField()->text(), c.shown);
        if (!c.startsIn.isEmpty()) {
            EXPECT_EQ(startsIn, c.startsIn);
        }
    }
}

// A number that fails its check on OK: Yes puts the stored value back, No
// keeps what was typed; either way the page stays open and the field has
// the focus with its whole text selected. After Yes, OK again closes the
// page. One row per dialog that reads numbers.
TEST_F(Windows, FailedNumberChecksPutTheFieldBackAndSelectIt) {
    using namespace editor_ui;
    struct Case {
        const char* dialog;
        const char* field;
        const char* typed;
        int answer;
        const char* shown; // the field after the answer
        std::function<void(spoolcfg::DataSet&)> open;
    };
    const Case cases[] = {
        {"Job Settings", "copies", "0", plat::kIdYes, "1",
         [](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             work.copies = 1;
             RunJobSettingsPage(d, work, 0, nullptr);
         }},
        {"Job Settings", "countDown", "10001", plat::kIdNo, "10001",
         [](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             RunJobSettingsPage(d, work, 0, nullptr);
         }},
        {"Multi-Job Settings", "jobs", "17", plat::kIdYes, "3",
         [](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             work.jobsAtATime = 3;
             work.timeoutAction = spoolcfg::kTimeoutProcess;
             RunMultiJobPage(d, work, 0, nullptr);
         }},
        {"Multi-Job Settings", "seconds", "61", plat::kIdYes, "5",
         [](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             work.jobsAtATime = 3;
             work.timeoutAction = spoolcfg::kTimeoutProcess;
             work.timeoutSeconds = 125;
             RunMultiJobPage(d, work, 0, nullptr);
         }},
        {"Multi-Job Settings", "minutes", "x", plat::kIdNo, "x",
         [](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             work.jobsAtATime = 2;
             work.timeoutAction = spoolcfg::kTimeoutProcess;
             RunMultiJobPage(d, work, 0, nullptr);
         }},
        {"Clean-Up", "days", "32", plat::kIdYes, "1",
         [](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             work.completionAction = spoolcfg::kActionDelete;
             work.completedDelay = 93784;
             RunCleanUpPage(d, work, 0, nullptr);
         }},
        {"Clean-Up", "limit", "0", plat::kIdYes, "7",
         [this](spoolcfg::DataSet& d) {
             spoolcfg::OutputQueue work = d.tables.outputs[0];
             work.completionAction = spoolcfg::kActionMoveToDone;
             work.doneDir = home;
             work.limitDoneFiles = true;
             work.doneFileLimit = 7;
             RunCleanUpPage(d, work, 0, nullptr);
         }},
        {"Spreader input queue", "copies", "4294967297", plat::kIdYes, "2",
         [](spoolcfg::DataSet& d) {
             d.tables.spreaders[0].copies = 2;
             SpreaderDialog dlg(d, 0);
             dlg.exec();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dialog) + " " + c.field);
        editor_test::Boxes boxes(c.answer);
        bool opened = false, openAfterFirst = false, focused = false, selected = false;
        bool closedAfterSecond = false;
        QString shown;
        std::size_t questions = 0;
        OnNextDialog([&](QDialog& page) {
            opened = true;
            auto* field = page.findChild<QLineEdit*>(c.field);
            auto* buttons = page.findChild<QDialogButtonBox*>();
            if (!field || !buttons) return page.reject();
            QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
            field->setText(c.typed);
            ok->click();
            openAfterFirst = page.isVisible();
            questions = boxes.texts.size();
            shown = field->text();
            focused = page.focusWidget() == field;
            selected = field->hasSelectedText() && field->selectedText() == field->text();
            boxes.Answer(plat::kIdYes);
            ok->click();
            closedAfterSecond = !page.isVisible();
            if (page.isVisible()) page.reject();
        });
        c.open(data);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(openAfterFirst);
        ASSERT_GE(questions, 1u);
        EXPECT_NE(boxes.texts[0].find("\r\nContinue and ignore changes?"), std::string::npos);
        EXPECT_EQ(shown.toStdString(), c.shown);
        EXPECT_TRUE(focused);
        EXPECT_TRUE(selected);
        if (c.answer == plat::kIdYes) {
            EXPECT_TRUE(closedAfterSecond) << "OK after Yes passes";
        }
    }
}

// The Queue Configuration window opens centred on its screen's work area.
TEST_F(Windows, QueueConfigurationOpensCentred) {
    QueueConfigWindow w(data);
    ASSERT_NE(w.screen(), nullptr);
    const QPoint centre = w.screen()->availableGeometry().center();
    const QPoint own = w.geometry().center();
    EXPECT_LE((own - centre).manhattanLength(), 2) << own.x() << "," << own.y();
}

// Both main windows, saved where EDITOR_SCREENSHOTS says (the screenshot run
// under a virtual X server), else into the test's folder.
TEST_F(Windows, ScreenshotOfQueueConfigurationAndOverview) {
    const char* target = std::getenv("EDITOR_SCREENSHOTS");
    const std::string folder = target && *target ? target : dir.path();
    fs::create_directories(folder);
    QueueConfigWindow w(data);
    w.show();
    w.outputList()->item(0)->setSelected(true);
    QueueDialog dlg(data, 0, &w);
    dlg.show();
    platetest::WriteFile(home + "/CommandLine.cfg", "-fast,-proof\r\n");
    spoolcfg::OutputQueue work = data.tables.outputs[0];
    editor_ui::ProcessesDialog processes(data, work, &w);
    processes.show();
    QApplication::processEvents();
    for (auto [widget, name] : {std::pair<QWidget*, const char*>{&w, "queue-configuration.png"},
                                {&dlg, "overview.png"},
                                {&processes, "processes.png"}}) {
        const std::string path = folder + "/" + name;
        const QPixmap shot = widget->grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
        EXPECT_GT(fs::file_size(path), 1000u);
    }
}

} // namespace
