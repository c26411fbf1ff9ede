#pragma once
// The outputs of a page's report: the machine's names for titles, printing
// a text in an 8-point fixed-pitch font through the foundation's text
// printer, and mailing a text through the report mail sender. The texts of
// the message boxes are the page's own and are passed in.
#include <cstdint>
#include <string>

#include "KxErrors.h"

class QPrinter;
class QFont;
class CMailParams;

namespace reportkit {

// The engine and system names of the host's machine parameters, as they are
// (empty when not set); false when the host or its machine parameters are
// not there (the titles then use the page's "unknown" text).
bool GetMachineNames(std::string& engine, std::string& system);

// The host's product name for boxes and file names ("" without a host).
std::string GetProductName();

// The report font for a device of that many vertical pixels per inch:
// "courier", 8 points (8 x dpi / 72 pixels, whole pixels), fixed pitch,
// typewriter family.
QFont ReportFont(int logPixelsY);

// Prints the text in the report font through KxPrintTextC::PrintText2 with
// `title` as the document name; `output` null prints to the printer, else
// to that PDF file. The printer's result.
KxErrors::KxErrorT PrintText(QPrinter& printer, const std::string& text, const std::string& title,
                             const char* output = nullptr);

// The page's texts of the mail boxes.
struct MailStrings {
    std::string noRecipients; // shown when there are no recipients
    std::string failed;       // followed by " " and the sender's text
    std::string caption;      // the boxes' title (empty: the application's name)
};

// What MailText did.
enum class MailOutcome { Sent, NoRecipients, Failed };

struct MailResult {
    MailOutcome outcome = MailOutcome::Failed;
    int32_t code = 0; // the sender's result (0 when sent)
};

// Mails `heading` + "\r\n\r\n" + `text` with `subject` to the recipients of
// the mail parameters (null: the host's), their show-dialog setting, no
// attachment, the sender called with `attachFlag`. Without parameters or
// recipients the box `noRecipients` (exclamation) is shown and nothing is
// sent; a failed send shows `failed`, " " and the sender's text; a mail
// the user cancelled in the mail window comes back from the sender as sent
// and shows nothing.
MailResult MailText(const std::string& text, const std::string& subject, const std::string& heading,
                    const MailStrings& strings, const CMailParams* params = nullptr,
                    bool attachFlag = true);

// The wait cursor over the whole application for the object's life (nothing
// without a Qt application).
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    bool m_bSet = false;
};

} // namespace reportkit
