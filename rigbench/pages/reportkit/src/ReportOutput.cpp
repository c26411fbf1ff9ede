/*
 * Gets a page's report out of the program, as a print job or as mail, and fetches the names a
 * report can carry from the host parameters. Printing wraps the printer in a device with a
 * fixed-pitch font and passes the writer's result back. Mailing picks the recipients, builds the
 * message and reports a failure to the user as well as to the caller. CWaitCursor shows the wait
 * cursor for the length of a scope.
 */
#include "reportkit/ReportOutput.h"

#include <algorithm>

#include <QApplication>
#include <QFont>
#include <QPrinter>
#include <QThread>

#include "KxMapi.h"
#include "KxPrintText.h"
#include "KxQtWindow.h"
#include "platform/notify.h"
#include "rigbench/RigbenchParams.h"

namespace reportkit {

// Both names are cleared first, so they are empty whenever the result is false: no host, an error
// from it, or no machine parameters.
bool GetMachineNames(std::string& engine, std::string& system) {
    engine.clear();
    system.clear();
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CMachineParams* machine = nullptr;
    if (!host || host->GetMachineParams(&machine) != KxErrors::e_NoError || !machine) return false;
    engine = machine->GetEngineName();
    system = machine->GetSystemName();
    return true;
}

std::string GetProductName() {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    if (!host) return std::string();
    return std::string(static_cast<const char*>(host->GetProductName()));
}

QFont ReportFont(int logPixelsY) {
    QFont font(QStringLiteral("courier"));
    // Eight points in device pixels, rounded down: 96 dpi gives 768 / 72 = 10, 600 dpi gives 66.
    // The lower bound is there because Qt needs a pixel size above zero.
    font.setPixelSize(std::max(1, 8 * logPixelsY / 72));
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

KxErrors::KxErrorT PrintText(QPrinter& printer, const std::string& text, const std::string& title,
                             const char* output) {
    CWaitCursor wait;
    KxQtPrintDeviceC device(printer, ReportFont(printer.logicalDpiY()));
    KxPrintTextC writer;
    return writer.PrintText2(text.c_str(), &device, title.c_str(), output);
}

MailResult MailText(const std::string& text, const std::string& subject, const std::string& heading,
                    const MailStrings& strings, const CMailParams* params, bool attachFlag) {
    const std::string caption = strings.caption.empty()
                                    ? std::string(static_cast<const char*>(KxApplicationName()))
                                    : strings.caption;
    // The host's parameters stand in only for a null `params`; given parameters with no recipients
    // end in the warning below.
    if (!params) {
        CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        CMailParams* hostMail = nullptr;
        if (host && host->GetMailParams(&hostMail) == KxErrors::e_NoError) params = hostMail;
    }
    if (!params || params->m_Recipients.empty()) {
        plat::message_box(strings.noRecipients, caption, plat::kMbOk | plat::kMbIconWarning);
        return {MailOutcome::NoRecipients, 0};
    }
    const std::string body = heading + "\r\n\r\n" + text;
    // The descriptor holds bare pointers into `params`, `subject` and `body`, so these must stay
    // unchanged until SendMail() has returned.
    kxsup::KxMailDesc mail{};
    mail.names = params->m_Recipients.c_str();
    mail.addresses = nullptr;
    mail.attachmentName = nullptr;
    mail.subject = subject.c_str();
    mail.text = body.c_str();
    mail.attachmentPath = nullptr;
    mail.dialog = params->m_bShowMail;
    kxsup::CKxMapi sender;
    const int32_t code = sender.SendMail(&mail, attachFlag);
    if (code != kxsup::CKxMapi::kSent) {
        plat::message_box(strings.failed + " " + kxsup::CKxMapi::GetErrorString(code), caption,
                          plat::kMbOk | plat::kMbIconWarning);
        return {MailOutcome::Failed, code};
    }
    return {MailOutcome::Sent, 0};
}

CWaitCursor::CWaitCursor() {
    // Override cursors belong to the GUI thread and need a QApplication; elsewhere the object does
    // nothing, and m_bSet keeps the destructor from restoring a cursor that was never set.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
        QCoreApplication::instance()->thread() == QThread::currentThread()) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_bSet = true;
    }
}

CWaitCursor::~CWaitCursor() {
    if (m_bSet) QApplication::restoreOverrideCursor();
}

} // namespace reportkit
