// The editor's windows on the offscreen platform (and, for the screenshots,
// under a virtual X server).
#include "editor_ui/windows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QTest>
#include <filesystem>

#include "editor_fixture.h"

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
    QApplication::processEvents();
    for (auto [widget, name] : {std::pair<QWidget*, const char*>{&w, "queue-configuration.png"},
                                {&dlg, "overview.png"}}) {
        const std::string path = folder + "/" + name;
        const QPixmap shot = widget->grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
        EXPECT_GT(fs::file_size(path), 1000u);
    }
}

} // namespace
