// The mail compose dialog: a mail thread waits while the operator sends
// (with changes) or cancels on the window thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "KxComposeDialog.h"

using namespace kxsup;

namespace {

// Runs a mail send on a worker thread while the test's own thread answers the compose dialog, then
// checks the result against the files in an outbox folder. One application object serves the whole
// suite. Each test gets a fresh temporary folder with its own mail settings, attachment and
// outbox, reached through environment variables. SendWith joins the two threads and Outbox reads
// back what was delivered.
std::string BinDir() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return bin ? bin : "";
}

class Compose : public testing::Test {
protected:
    // QApplication takes argc by reference and goes on using argv, so these must outlive the call
    // and are static.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "compose_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        InstallComposeDialog(app_);
    }
    void SetUp() override {
        // The folder has to exist even when nothing is sent, because directory_iterator in Outbox
        // throws on a missing one.
        std::filesystem::create_directories(dir_.file("outbox"));
        ::setenv("SENDMAIL_OUTBOX", dir_.file("outbox").c_str(), 1);
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // before a send can read them.
        std::ofstream(dir_.file("mail.ini")) << "[MAIL]\r\nProgram=" << BinDir() << "/sendmail\r\n";
        ::setenv("PLATE_MAIL_SETTINGS", dir_.file("mail.ini").c_str(), 1);
        std::ofstream(dir_.file("sidekick.log")) << "line\n";
    }

    // Sends on a thread of its own while the dialog is answered here.
    plat::MailResult SendWith(const std::function<void(QWidget*)>& answer) {
        plat::MailMessage m;
        m.recipients = {{"ops@example.org", ""}};
        m.subject = "Ostrel Logfile";
        m.attachments = {{dir_.file("sidekick.log"), ""}};
        // Set up before the send starts, so the answer is in place when the dialog appears.
        platetest::ModalAnswer modal(answer);
        auto result = std::async(std::launch::async, [m] { return plat::send_mail(m, true); });
        // A zero wait only asks whether the result is ready. Calling get() here instead would
        // block the thread that has to answer the dialog.
        EXPECT_TRUE(platetest::WaitFor(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // Tells an answered dialog from a send that ended without showing one.
        EXPECT_TRUE(modal.seen());
        return result.get();
    }

    // Directory order is unspecified, so callers check the count before they use an index.
    std::vector<std::string> Outbox() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.file("outbox"))) {
            std::ifstream in(e.path(), std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }

    static QApplication* app_;
    platetest::TempDir dir_{"compose"};
};

QApplication* Compose::app_ = nullptr;

// Drops the mnemonic marker before comparing, so "&Send" matches "Send". Returns null when no
// button matches.
QPushButton* Button(QWidget* dialog, const QString& text) {
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text().remove('&') == text) return b;
    return nullptr;
}

} // namespace

TEST_F(Compose, SendWithChangedRecipientAndSubject) {
    const auto result = SendWith([](QWidget* dialog) {
        const auto edits = dialog->findChildren<QLineEdit*>();
        ASSERT_EQ(edits.size(), 2);
        EXPECT_EQ(edits[0]->text(), "ops@example.org");
        EXPECT_EQ(edits[1]->text(), "Ostrel Logfile");
        edits[0]->setText("night@example.org; day@example.org");
        edits[1]->setText("Ostrel Logfile (night)");
        QPushButton* send = Button(dialog, "Send");
        ASSERT_TRUE(send);
        send->click();
    });
    EXPECT_EQ(result, plat::MailResult::sent);
    const auto mails = Outbox();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("night@example.org"), std::string::npos);
    EXPECT_NE(mails[0].find("day@example.org"), std::string::npos);
    // The edited field replaces the original recipient instead of adding to it.
    EXPECT_EQ(mails[0].find("ops@example.org"), std::string::npos);
    EXPECT_NE(mails[0].find("Subject: Ostrel Logfile (night)"), std::string::npos);
    EXPECT_NE(mails[0].find("sidekick.log"), std::string::npos);
}

TEST_F(Compose, CancelSendsNothing) {
    const auto result = SendWith([](QWidget* dialog) {
        QPushButton* cancel = Button(dialog, "Cancel");
        ASSERT_TRUE(cancel);
        cancel->click();
    });
    EXPECT_EQ(result, plat::MailResult::cancelled);
    EXPECT_TRUE(Outbox().empty());
}
