#pragma once
// The mail compose dialog: shows a mail (recipients, subject, text,
// attached files) before it is sent; the operator may change the
// recipients, subject and text, and sends or cancels it. A program that
// sends mail with the dialog flag (kxsup::CKxMapi) installs it once.
#include <QDialog>

#include "platform/mail.h"

class QLineEdit;
class QPlainTextEdit;

namespace kxsup {

class ComposeDialog : public QDialog {
public:
    explicit ComposeDialog(const plat::MailMessage& message, QWidget* parent = nullptr);
    // The message with the operator's changes.
    plat::MailMessage Message() const;

private:
    plat::MailMessage message_;
    QLineEdit* to_;
    QLineEdit* subject_;
    QPlainTextEdit* text_;
};

// Installs the dialog as the process's mail compose handler: a mail thread
// asking for it waits while the dialog runs on `context`'s thread.
void InstallComposeDialog(QObject* context);

} // namespace kxsup
