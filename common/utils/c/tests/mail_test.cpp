// The log-mail sender against the sendmail stand-in: what reaches the
// outbox is read back with a MIME reader, never searched as a string.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KxMapi.h"
#include "mime_reader.h"
#include "platform/mail.h"
#include "platform/notify.h"
#include "support_temp.h"

using namespace kxsup;
namespace fs = std::filesystem;

namespace {

// The folder stays the same for every call with one name, so tests share it and files from an
// earlier test are still there until they are removed or overwritten.
std::string Dir(const std::string& name) {
    const std::string dir = support_test::TempDir() + "/mail_" + name;
    fs::create_directories(dir);
    return dir;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string StandIn() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/sendmail";
}

void ConfigureProgram(const std::string& program) {
    // The sender is steered through this settings file and PLATE_MAIL_SETTINGS. An empty program
    // writes the section without a Program key, which is a different case from a key that names a
    // file that does not exist. Both are tried in the first test.
    const std::string settings = Dir("settings") + "/mail.ini";
    WriteFile(settings, program.empty() ? "[MAIL]\r\n" : "[MAIL]\r\nProgram=" + program + "\r\n");
    ::setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
}

// The outbox of the stand-in, emptied for each test.
class Mail : public ::testing::Test {
protected:
    // The environment is process-wide, so each test sets the outbox and program afresh and drops
    // any exit code left by a test that stopped early. The directory must be emptied because
    // OnlyMessage counts the files in it.
    void SetUp() override {
        outbox_ = Dir("outbox");
        for (const auto& e : fs::directory_iterator(outbox_))
            fs::remove(e.path());
        ::setenv("SENDMAIL_OUTBOX", outbox_.c_str(), 1);
        ::unsetenv("SENDMAIL_EXIT");
        ConfigureProgram(StandIn());
        boxes_.clear();
        // The handler captures the fixture, so TearDown has to take it out before the object goes.
        // Boxes are recorded as "title: text" and answered with OK, which lets a test compare the
        // whole list.
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned) {
                boxes_.push_back(title + ": " + text);
                return int(plat::kIdOk);
            });
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        plat::set_mail_compose_handler({});
    }

    // Reads the raw bytes of each .eml file in the outbox. Directory order is unspecified, so the
    // paths are sorted to give a repeatable result.
    std::vector<std::string> Messages() const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(outbox_))
            if (e.path().extension() == ".eml") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> messages;
        for (const std::string& f : files)
            messages.push_back(support_test::ReadFile(f));
        return messages;
    }
    mime_test::Part OnlyMessage() const {
        const std::vector<std::string> all = Messages();
        // EXPECT is used since the ASSERT macros return without a value and cannot stand in a
        // function that returns one. With an empty outbox the caller gets a blank Part, and all[0]
        // is not touched.
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? mime_test::Part() : mime_test::Parse(all[0]);
    }

    std::string outbox_;
    std::vector<std::string> boxes_;
};

// The description holds plain pointers, so the strings passed in must outlive the send. d{}
// value-initialises the members not set here, such as dialog and attachmentPath; tests then
// override single members.
KxMailDesc Description(const char* names, const char* addresses) {
    KxMailDesc d{};
    d.names = names;
    d.addresses = addresses;
    d.attachmentName = "";
    d.subject = "Log";
    d.text = "See the log.";
    return d;
}

// Gives 20 * 256 = 5120 bytes with every byte value, including NUL, CR and LF, so an attachment
// that is cut at a NUL or has its line ends converted no longer compares equal.
std::string BinaryContent() {
    std::string data;
    for (int round = 0; round < 20; ++round)
        for (int b = 0; b < 256; ++b)
            data += static_cast<char>(b);
    return data;
}

} // namespace

// First in this program: the availability is decided once per process once
// it has been found.
TEST_F(Mail, WithoutAProgramNothingIsAvailableAndEachObjectAsksAgain) {
    // This test leaves the process-wide flag set, so running it after another successful send, for
    // example with shuffled tests, would make the first two expectations fail.
    ConfigureProgram("");
    CKxMapi first;
    KxMailDesc d = Description("Anna", "anna@example.com");
    EXPECT_EQ(first.SendMail(&d, false), CKxMapi::kNotAvailable);
    ConfigureProgram(Dir("settings") + "/not-there");
    // A new object is made after each change of settings, because a search that found nothing must
    // not be remembered for the next object.
    CKxMapi second;
    EXPECT_EQ(second.SendMail(&d, false), CKxMapi::kNotAvailable);
    EXPECT_STREQ(CKxMapi::GetErrorString(-1), "MAPI is not available or DLL not found");

    ConfigureProgram(StandIn());
    CKxMapi third;
    EXPECT_EQ(third.SendMail(&d, false), CKxMapi::kSent);
    EXPECT_EQ(first.SendMail(&d, false), CKxMapi::kSent); // the flag is process-wide
    // Only the sends by third and first count; the two refused calls must have written nothing.
    EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(Mail, TwoRecipientsAndAnAttachmentArriveIntact) {
    const std::string attachment = Dir("files") + "/engine.log";
    const std::string data = BinaryContent();
    WriteFile(attachment, data);
    // Each piece of the text has its own risk: a line with a lone dot can end the input of a mail
    // program, a trailing blank can be stripped, 200 characters without a break must be folded,
    // "=" is the escape sign of quoted-printable, and the umlauts are two bytes each in UTF-8.
    const std::string text = "First line\r\n.\r\nTrailing blank \r\n" + std::string(200, 'x') +
                             "=end\r\nUmlaut: \xc3\xa4\xc3\xb6\xc3\xbc";
    // The names are split at ";" and the addresses at ","; the next test swaps the two, so both
    // separators are tried in both lists.
    KxMailDesc d = Description("Anna Smith;Bert", "anna@example.com,bert@example.org");
    d.attachmentName = "controller log.txt";
    d.attachmentPath = attachment.c_str();
    // The dash is outside ASCII, so the header needs an encoded word; the reader decodes it before
    // the comparison below.
    d.subject = "Log of plate setter \xe2\x80\x93 line 3";
    d.text = text.c_str();
    CKxMapi mapi;
    ASSERT_EQ(mapi.SendMail(&d, true), CKxMapi::kSent);

    const mime_test::Part message = OnlyMessage();
    EXPECT_EQ(message.Header("To"),
              "\"Anna Smith\" <anna@example.com>, \"Bert\" <bert@example.org>");
    EXPECT_EQ(message.Header("Subject"), d.subject);
    EXPECT_EQ(message.Header("MIME-Version"), "1.0");
    ASSERT_EQ(message.parts.size(), 2u);
    std::string expectedText = text;
    // Parse turns CR LF into LF before it splits the message, so the expected text gets the same
    // treatment. Erasing one character at the match removes the CR and keeps the LF.
    for (std::size_t at; (at = expectedText.find("\r\n")) != std::string::npos;)
        expectedText.erase(at, 1);
    EXPECT_EQ(message.parts[0].Decoded(), expectedText);
    EXPECT_EQ(mime_test::Lower(message.parts[0].Header("Content-Type")),
              "text/plain; charset=utf-8");
    const mime_test::Part& file = message.parts[1];
    EXPECT_EQ(file.Parameter("Content-Disposition", "filename"), "controller log.txt");
    EXPECT_EQ(file.Decoded(), data);
    // No line of the message is longer than the mail limit.
    for (const std::string& m : Messages()) {
        // Works on the raw file rather than the parsed message, since unfolding and decoding would
        // hide the line lengths. The length counts everything before the LF, so a CR would be
        // included.
        std::size_t start = 0, end;
        while ((end = m.find('\n', start)) != std::string::npos) {
            EXPECT_LE(end - start, 78u);
            start = end + 1;
        }
    }
}

TEST_F(Mail, AnotherParserReadsTheSameMessage) {
    // A failing command means that the interpreter or its email module is missing; the test is
    // then skipped rather than failed.
    if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not here";
    const std::string attachment = Dir("files") + "/report.bin";
    WriteFile(attachment, BinaryContent());
    KxMailDesc d = Description("Anna,Bert", "anna@example.com;bert@example.org");
    d.attachmentName = "r\xc3\xa9port.bin";
    d.attachmentPath = attachment.c_str();
    CKxMapi mapi;
    ASSERT_EQ(mapi.SendMail(&d, true), CKxMapi::kSent);
    ASSERT_EQ(Messages().size(), 1u);
    const std::string script = Dir("files") + "/read.py";
    WriteFile(
        script,
        "import email, email.policy, email.utils, sys\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
        "to = [a for _, a in email.utils.getaddresses([str(m['To'])])]\n"
        "files = [(p.get_filename(), len(p.get_content())) for p in m.iter_attachments()]\n"
        "print(','.join(to), files[0][0], files[0][1], sep='|', end='')\n");
    const std::string result = Dir("files") + "/result.txt";
    // The script needs the path, while Messages gives only contents. One message was asserted
    // above, so the loop can find just that file.
    std::string eml;
    for (const auto& e : fs::directory_iterator(outbox_))
        if (e.path().extension() == ".eml") eml = e.path().string();
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + eml + "' > '" + result + "'").c_str()),
              0);
    // The script prints without a final newline, so the whole file can be compared. 5120 is the
    // decoded size, the 20 * 256 bytes of BinaryContent.
    EXPECT_EQ(support_test::ReadFile(result),
              "anna@example.com,bert@example.org|r\xc3\xa9port.bin|5120");
}

TEST_F(Mail, RecipientListsPairNamesWithAddressesByPosition) {
    // Empty entries are dropped before pairing: "Anna,,Bert" becomes Anna and Bert, so Bert gets
    // the second address b@x and c@x is left to stand alone. Surplus names likewise go out without
    // an address.
    struct Case {
        const char* names;
        const char* addresses;
        int32_t dialog;
        const char* to;
    } cases[] = {
        {"Anna;Bert", "ADDR1,ADDR2", 0, "\"Anna\" <ADDR1>, \"Bert\" <ADDR2>"},
        {"", "ADDR1", 1, "ADDR1"},
        {"Anna,,Bert", "a@x,b@x,c@x", 0, "\"Anna\" <a@x>, \"Bert\" <b@x>, c@x"},
        {"Anna;Bert;Carl", "a@x", 0, "\"Anna\" <a@x>, Bert, Carl"},
        {"Anna", nullptr, 0, "Anna"},
        // Blanks around a recipient are not part of it.
        {" anna@x; bert@x ", nullptr, 1, "anna@x, bert@x"},
        {"Anna; Bert", "a@x, b@x", 0, "\"Anna\" <a@x>, \"Bert\" <b@x>"},
    };
    CKxMapi mapi;
    for (const Case& c : cases) {
        // The outbox is emptied for each case, not just for each test, because OnlyMessage expects
        // exactly one file.
        for (const auto& e : fs::directory_iterator(outbox_))
            fs::remove(e.path());
        KxMailDesc d = Description(c.names, c.addresses);
        d.dialog = c.dialog;
        ASSERT_EQ(mapi.SendMail(&d, false), CKxMapi::kSent) << c.names;
        EXPECT_EQ(OnlyMessage().Header("To"), c.to) << c.names;
    }

    int32_t count = -1;
    // The caller owns the result: each entry and then the array itself are released with free.
    char** entries = CKxMapi::SplitRecipients("Anna,,Bert", &count);
    ASSERT_NE(entries, nullptr);
    // The count covers the positions in the list, not the names found. "Anna,,Bert" has three
    // positions but two names, so the last entry is null and a caller must check for that before
    // using it.
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(entries[0], "Anna");
    EXPECT_STREQ(entries[1], "Bert");
    EXPECT_EQ(entries[2], nullptr);
    for (int i = 0; i < count; ++i)
        std::free(entries[i]);
    std::free(entries);
    count = -1;
    // A null list leaves the count untouched, which the -1 shows, while an empty list sets it to
    // 0. Both return null.
    EXPECT_EQ(CKxMapi::SplitRecipients(nullptr, &count), nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(CKxMapi::SplitRecipients("", &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(Mail, MissingRecipientsWithoutADialogAreReported) {
    // The address alone does not help here: with dialog at 0 an empty name list is refused. The
    // same lists with dialog at 1 are sent in the pairing test above.
    KxMailDesc d = Description("", "ADDR1");
    CKxMapi mapi;
    EXPECT_EQ(mapi.SendMail(&d, false), CKxMapi::kSendFailed);
    EXPECT_EQ(boxes_, (std::vector<std::string>{"MAPI error: No mail recipients found."}));
    EXPECT_TRUE(Messages().empty());
}

// A cancel gives 0 (nothing sent, nothing to report); a failed log-on is
// never reported as sent.
TEST_F(Mail, CancelGivesZeroAndALogOnFailureIsNotReportedAsSent) {
    CKxMapi mapi;
    KxMailDesc d = Description("Anna", "anna@example.com");
    d.dialog = 1;
    plat::set_mail_compose_handler([](plat::MailMessage&) { return false; });
    const int32_t cancelled = mapi.SendMail(&d, false);
    // A cancel and a real send share one return value, so only the empty outbox tells them apart.
    EXPECT_EQ(cancelled, CKxMapi::kSent);
    EXPECT_TRUE(Messages().empty());

    // The compose handler may change the message before it goes.
    plat::set_mail_compose_handler([](plat::MailMessage& m) {
        // The handler gets the message by reference, so the added recipient must show up in the To
        // header that is sent.
        m.recipients.push_back({"Carl", "carl@example.com"});
        return true;
    });
    ASSERT_EQ(mapi.SendMail(&d, false), CKxMapi::kSent);
    EXPECT_EQ(OnlyMessage().Header("To"),
              "\"Anna\" <anna@example.com>, \"Carl\" <carl@example.com>");
    // The dialog member is still 1, but with no handler the send goes straight on to the program,
    // whose exit code is now what decides.
    plat::set_mail_compose_handler({});

    ::setenv("SENDMAIL_EXIT", "77", 1);
    const int32_t logon = mapi.SendMail(&d, false);
    EXPECT_EQ(logon, CKxMapi::kSendFailed);
    EXPECT_STREQ(CKxMapi::GetErrorString(logon), "Failed to send message");
    ::setenv("SENDMAIL_EXIT", "75", 1);
    EXPECT_EQ(mapi.SendMail(&d, false), CKxMapi::kSendFailed);
    ::unsetenv("SENDMAIL_EXIT");
    // The one file is from the send with Carl; neither failed run may add another.
    EXPECT_EQ(Messages().size(), 1u);

    EXPECT_STREQ(CKxMapi::GetErrorString(-5), "Unrecognised CKxMapi error code");
    EXPECT_STREQ(CKxMapi::GetErrorString(0), "The message was sent successfully");
}

TEST_F(Mail, RefusesWhatWouldBreakTheMessage) {
    CKxMapi mapi;
    const std::string attachment = Dir("files") + "/a.log";
    WriteFile(attachment, "log");
    // The cases cover line breaks in a name and in an address, two addresses in one entry, an
    // address that brings its own brackets, and attachments that cannot be read. Each must fail as
    // a whole, without a message that lacks the faulty piece.
    struct Case {
        const char* names;
        const char* addresses;
        const char* attachment;
    } cases[] = {
        {"Eve\r\nBcc: victim@example.com", "eve@example.com", nullptr},
        {"Eve", "eve@example.com\nBcc: victim@example.com", nullptr},
        {"Eve", "eve@example.com victim@example.com", nullptr},
        {"Eve", "<eve@example.com>", nullptr},
        {"Eve", "eve@example.com", "/no/such/attachment.log"},
        {"Eve", "eve@example.com", "/"}, // a folder opens but cannot be read
    };
    for (const Case& c : cases) {
        KxMailDesc d = Description(c.names, c.addresses);
        d.attachmentPath = c.attachment;
        EXPECT_EQ(mapi.SendMail(&d, true), CKxMapi::kSendFailed) << c.names << c.addresses;
    }
    EXPECT_TRUE(Messages().empty());

    // A subject with a line break is encoded, not a header line of its own.
    KxMailDesc d = Description("Anna", "anna@example.com");
    d.subject = "Report\r\nBcc: victim@example.com";
    ASSERT_EQ(mapi.SendMail(&d, false), CKxMapi::kSent);
    const mime_test::Part message = OnlyMessage();
    // Header returns an empty string for a missing field, so this shows that no Bcc line came into
    // being. The next check shows that the line break itself survived, as the reader removes CRs
    // before it decodes the words.
    EXPECT_EQ(message.Header("Bcc"), "");
    EXPECT_EQ(message.Header("Subject"), d.subject);
}

TEST_F(Mail, SeveralAttachmentsAndThePlainWrappers) {
    const std::string one = Dir("files") + "/one.log";
    const std::string two = Dir("files") + "/two.log";
    WriteFile(one, "first file");
    WriteFile(two, "second file");
    // The array points into the two strings above, so all three must live until the send is done.
    const char* paths[] = {one.c_str(), two.c_str()};
    KxMailDescEx d{};
    d.names = "Anna";
    d.addresses = "anna@example.com";
    d.attachmentName = "log.txt";
    d.subject = "Logs";
    d.text = "Two logs.";
    d.attachmentCount = 2;
    d.attachmentPaths = paths;
    CKxMapi* mapi = MapiCreate();
    ASSERT_NE(mapi, nullptr);
    // The flag is a plain integer here; 7 rather than 1 shows that a nonzero value other than 1
    // also attaches the files.
    ASSERT_EQ(MapiSendMailEx(mapi, &d, 7), CKxMapi::kSent);
    mime_test::Part message = OnlyMessage();
    // The text comes first and the attachments follow in the order of the paths, which gives 1 + 2
    // parts.
    ASSERT_EQ(message.parts.size(), 3u);
    EXPECT_EQ(message.parts[1].Decoded(), "first file");
    EXPECT_EQ(message.parts[2].Decoded(), "second file");
    // There is one attachment name for all paths, so the second file carries it too instead of its
    // own two.log.
    EXPECT_EQ(message.parts[2].Parameter("Content-Disposition", "filename"), "log.txt");

    // Without the attach flag a given attachment is left out.
    for (const auto& e : fs::directory_iterator(outbox_))
        fs::remove(e.path());
    KxMailDesc plain = Description("Anna", "anna@example.com");
    plain.attachmentPath = one.c_str();
    ASSERT_EQ(MapiSendMail(mapi, &plain, 0), CKxMapi::kSent);
    message = OnlyMessage();
    // Even without an attachment the message is multipart with a single text part; for a plain
    // body the reader would leave parts empty.
    EXPECT_EQ(message.parts.size(), 1u);
    EXPECT_EQ(message.parts[0].Decoded(), "See the log.");
    MapiDestroy(mapi);
    // Destroying null must be accepted as a no-op.
    MapiDestroy(nullptr);
}
