// The report outputs: printing read back from the PDF with pdftotext, mail
// read back from the sendmail stand-in's outbox with a MIME reader, and the
// machine names of titles.
#include <gtest/gtest.h>

#include <QFont>
#include <QPrinter>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxMapi.h"
#include "KxQtWindow.h"
#include "mime_reader.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "platform/mail.h"
#include "reportkit/ReportOutput.h"
#include "reportkit/ReportText.h"
#include "reportkit/ReportTreeView.h"
#include "rigbench/RigbenchParams.h"

using namespace reportkit;
namespace fs = std::filesystem;

namespace {

// Makes the folder under the program's own folder if need be; one that exists is no error, so a
// test can ask for the same name twice. Files left there by an earlier run stay, which is why the
// mail fixture empties its outbox itself.
std::string Folder(const std::string& name) {
    const std::string dir = platetest::ProgramFolder() + "/" + name;
    fs::create_directories(dir);
    return dir;
}

// Reads in binary, so line ends and encoded mail bytes arrive unchanged. A file that cannot be
// opened gives an empty string rather than an error, so it shows up as a failed search in the
// caller.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

TEST(Print, TheTreeTextReachesThePageInCourier) {
    CReportTree tree;
    CReportItem* c = tree.InsertItem("/data   (fixture), FreeSpace =  10.00 Mb", 0, 0);
    std::size_t p = 0;
    // The parser writes each pair with single blanks: "Min Rate =   1.50 Mb/sec" becomes the item
    // "Min Rate = 1.50 Mb/sec", the form looked for in the page below. The scan moves p on, so it
    // has to start at 0.
    AddResultText(tree, c, "Write Statistics { Min Rate =   1.50 Mb/sec }", p, false);
    const std::string pdf = Folder("print") + "/report.pdf";
    QPrinter printer(QPrinter::HighResolution);
    ASSERT_EQ(PrintText(printer, TreeText(tree), "Disk Profile Report for Unknown", pdf.c_str()),
              KxErrors::e_NoError);

    const std::string txt = Folder("print") + "/report.txt";
    // The -layout switch keeps text that shares a line on the page on one line of the output,
    // without which a branch such as "+-+-" could be parted from its item text. The single quotes
    // let the paths hold blanks.
    ASSERT_EQ(std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()), 0);
    const std::string text = Slurp(txt);
    EXPECT_NE(text.find("Disk Profile Report for Unknown"), std::string::npos) << text;
    // The PDF keeps the words; blanks between them are the reader's guess.
    for (const char* part : {"+-+- /data", "(fixture), FreeSpace =", "+-+- Write Statistics",
                             "+--- Min Rate = 1.50 Mb/sec"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The font named in the PDF is a fixed-pitch one.
    const std::string fonts = Folder("print") + "/fonts.txt";
    ASSERT_EQ(std::system(("pdffonts '" + pdf + "' > '" + fonts + "'").c_str()), 0);
    std::string listed = Slurp(fonts);
    // Lower case first, since the PDF names the font that was really used: a substitute for
    // Courier may be listed under a name with "Mono" in it.
    std::transform(listed.begin(), listed.end(), listed.begin(), ::tolower);
    EXPECT_TRUE(listed.find("mono") != std::string::npos ||
                listed.find("courier") != std::string::npos)
        << listed;
}

TEST(Print, FontIsEightPointsOnTheDevice) {
    for (int dpi : {72, 96, 300, 600, 1200}) {
        const QFont font = ReportFont(dpi);
        // Eight points at 72 points to the inch, in whole device pixels with the rest cut off: 96
        // dpi gives 768 / 72 = 10, 300 dpi gives 33 and 1200 dpi gives 133.
        EXPECT_EQ(font.pixelSize(), 8 * dpi / 72) << dpi;
        EXPECT_TRUE(font.fixedPitch());
        EXPECT_EQ(font.family().toLower(), QStringLiteral("courier"));
    }
}

namespace {

class Mail : public ::testing::Test {
protected:
    void SetUp() override {
        outbox_ = Folder("outbox");
        // Clears what earlier tests sent, so that Messages() holds only mail of the running test.
        for (const auto& e : fs::directory_iterator(outbox_))
            fs::remove(e.path());
        const std::string settings = Folder("settings") + "/mail.ini";
        const char* bin = std::getenv("PLATE_BIN_DIR");
        std::ofstream(settings) << "[MAIL]\nProgram=" << (bin ? bin : ".") << "/sendmail\n";
        ::setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
        ::setenv("SENDMAIL_OUTBOX", outbox_.c_str(), 1);
        ::unsetenv("SENDMAIL_EXIT");
        // The handler outlives a single test and holds this fixture's address, so TearDown has to
        // take it out again before the fixture is destroyed.
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned) {
                boxes_.push_back(title + ": " + text);
                return int(plat::kIdOk);
            });
        params_.m_bShowMail = 0;
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        ::unsetenv("SENDMAIL_EXIT");
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(outbox_))
            if (e.path().extension() == ".eml") files.push_back(Slurp(e.path().string()));
        return files;
    }

    const MailStrings strings_{"No recipients defined. Please set them up on the Preferences "
                               "Panel.",
                               "Failed to send mail.", "Rigbench"};
    std::string outbox_;
    std::vector<std::string> boxes_;
    CMailParams params_{nullptr};
};

} // namespace

TEST_F(Mail, TheTextGoesOutUnderItsHeading) {
    params_.m_Recipients = "anna@example.com";
    const std::string text = "+-+- /data\n  |\n  +--- Min Rate = 1\n";
    const MailResult r =
        MailText(text, "Disk Profile Report for e on s", "Disk Profile Report", strings_, &params_);
    EXPECT_EQ(r.outcome, MailOutcome::Sent);
    EXPECT_TRUE(boxes_.empty());
    const std::vector<std::string> all = Messages();
    ASSERT_EQ(all.size(), 1u);
    const mime_test::Part message = mime_test::Parse(all[0]);
    EXPECT_EQ(message.Header("Subject"), "Disk Profile Report for e on s");
    // The text is the first part when the message was sent as multipart, and the message itself
    // otherwise; either way its transfer encoding is undone before comparing.
    const std::string body = message.parts.empty() ? message.Decoded() : message.parts[0].Decoded();
    EXPECT_EQ(body, "Disk Profile Report\n\n" + text);
}

TEST_F(Mail, WithoutRecipientsOnlyTheBoxShows) {
    params_.m_Recipients.clear();
    EXPECT_EQ(MailText("t", "s", "h", strings_, &params_).outcome, MailOutcome::NoRecipients);
    // No host at all: no parameters, the same box.
    ASSERT_EQ(CRigbenchParams::GetRigbenchParams(), nullptr);
    EXPECT_EQ(MailText("t", "s", "h", strings_).outcome, MailOutcome::NoRecipients);
    EXPECT_EQ(boxes_, (std::vector<std::string>(
                          2, "Rigbench: No recipients defined. Please set them up on the "
                             "Preferences Panel.")));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(Mail, AMailCancelledInItsWindowIsNoFailure) {
    params_.m_Recipients = "anna@example.com";
    params_.m_bShowMail = 1;
    plat::set_mail_compose_handler([](plat::MailMessage&) { return false; });
    const MailResult r = MailText("t", "s", "h", strings_, &params_);
    // Removed before the checks, since TearDown does not reset it and a later mail shown in its
    // window would be cancelled too.
    plat::set_mail_compose_handler({});
    EXPECT_EQ(r.outcome, MailOutcome::Sent);
    EXPECT_EQ(r.code, 0);
    // gtest evaluates the streamed part only when the check fails, so boxes_[0] is read only when
    // there is a box.
    EXPECT_TRUE(boxes_.empty()) << boxes_[0];
    EXPECT_TRUE(Messages().empty());
}

TEST_F(Mail, AFailedSendShowsTheSendersText) {
    params_.m_Recipients = "anna@example.com";
    ::setenv("SENDMAIL_EXIT", "75", 1);
    const MailResult r = MailText("t", "s", "h", strings_, &params_);
    EXPECT_EQ(r.outcome, MailOutcome::Failed);
    EXPECT_EQ(r.code, kxsup::CKxMapi::kSendFailed);
    ASSERT_EQ(boxes_.size(), 1u);
    // The box joins the caption, the failure text and the mail layer's own words for the code,
    // with a blank before the last.
    EXPECT_EQ(boxes_[0], std::string("Rigbench: Failed to send mail. ") +
                             kxsup::CKxMapi::GetErrorString(kxsup::CKxMapi::kSendFailed));
}

// Without a caption of their own the boxes are titled with the application.
TEST_F(Mail, BoxesAreTitledWithTheApplication) {
    params_.m_Recipients.clear();
    MailStrings strings = strings_;
    strings.caption.clear();
    EXPECT_EQ(MailText("t", "s", "h", strings, &params_).outcome, MailOutcome::NoRecipients);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], std::string(static_cast<const char*>(KxApplicationName())) +
                             ": No recipients defined. Please set them up on the Preferences "
                             "Panel.");
}

TEST(MachineNames, FromTheHostOrNone) {
    std::string engine = "x", system = "y";
    EXPECT_FALSE(GetMachineNames(engine, system));
    EXPECT_EQ(engine, "");
    // GetMachineNames takes no host argument: constructing this object is what makes it find names
    // from here on.
    CRigbenchParams host;
    CMachineParams* machine = nullptr;
    ASSERT_EQ(host.GetMachineParams(&machine), KxErrors::e_NoError);
    // Names the machine parameters hold are taken as they are, empty ones
    // too: "unknown" is only for machine parameters that cannot be had.
    const struct {
        const char* engine;
        const char* system;
    } names[] = {{"", ""}, {"", "vm"}, {"Zt-7", ""}};
    for (const auto& name : names) {
        machine->SetEngineName(name.engine);
        machine->SetSystemName(name.system);
        // Set back in each round, or a name from the round before could pass for a fresh result.
        engine = "x";
        system = "y";
        EXPECT_TRUE(GetMachineNames(engine, system)) << name.engine << "/" << name.system;
        EXPECT_EQ(engine, name.engine);
        EXPECT_EQ(system, name.system);
    }
    machine->SetEngineName("Plate 8");
    machine->SetSystemName("Line 3");
    EXPECT_TRUE(GetMachineNames(engine, system));
    EXPECT_EQ(engine, "Plate 8");
    EXPECT_EQ(system, "Line 3");
}

TEST(View, ShowsTheModelAsItChangesOnAnotherThread) {
    CReportTree tree;
    reportkit::CReportTreeView view;
    view.SetModel(&tree);
    view.SetImages({QIcon(), QIcon()});
    CReportItem* drive = tree.InsertItem("/data", 0, 0);
    std::thread worker([&] {
        std::size_t p = 0;
        AddResultText(tree, drive, "Profiling results = { failed }", p, true);
        p = 0;
        AddResultText(tree, drive, "Write Statistics { Min Rate = 1 }", p, false);
        tree.Expand(drive);
    });
    worker.join();
    // Joining the worker does not mean that the view is up to date: its items may follow the model
    // later, so the test waits until both results are there.
    ASSERT_TRUE(platetest::WaitFor(
        [&] { return view.topLevelItemCount() == 1 && view.topLevelItem(0)->childCount() == 2; }));
    QTreeWidgetItem* top = view.topLevelItem(0);
    EXPECT_TRUE(top->isExpanded());
    EXPECT_EQ(view.ModelItem(top), drive);
    EXPECT_EQ(view.ViewItem(drive), top);
    EXPECT_EQ(top->child(0)->text(0), "Profiling results = { failed }");
    EXPECT_EQ(top->child(0)->foreground(0).color(), QColor(255, 0, 0));
    EXPECT_EQ(top->child(1)->text(0), "Write Statistics");
    EXPECT_EQ(top->child(1)->child(0)->text(0), "Min Rate = 1");
    // Collapsing in the view is kept by the model without a rebuild.
    top->setExpanded(false);
    // No waiting here: a change made in the view reaches the model within the call.
    EXPECT_FALSE(drive->IsExpanded());
    // The model's selected item becomes the view's current item and back;
    // a deleted item is no longer selected.
    CReportItem* first = drive->GetFirstChild();
    tree.SelectItem(drive);
    // Looks the item up anew on each try, so the check does not depend on the view keeping the
    // same item objects.
    ASSERT_TRUE(platetest::WaitFor([&] { return view.currentItem() == view.topLevelItem(0); }));
    view.setCurrentItem(view.topLevelItem(0)->child(0));
    EXPECT_EQ(tree.GetSelectedItem(), first);
    // Deletes the item that first points to, so first must not be used after this.
    tree.DeleteChildren(drive);
    EXPECT_EQ(tree.GetSelectedItem(), nullptr);
    ASSERT_TRUE(platetest::WaitFor([&] { return view.topLevelItem(0)->childCount() == 0; }));
    view.SetModel(nullptr);
    EXPECT_EQ(view.topLevelItemCount(), 0);
}
