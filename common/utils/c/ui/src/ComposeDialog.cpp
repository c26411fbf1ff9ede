/*
 * Lets the user edit a mail message before it is sent. The installed handler builds a modal dialog
 * from the message and, if Send is pressed, writes the edited copy back into the caller's message;
 * on Cancel the message stays as it was. The dialog keeps the message it was given, so parts it
 * offers no box for, such as the attachments, pass through unchanged.
 */
#include "KxComposeDialog.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>

namespace kxsup {

ComposeDialog::ComposeDialog(const plat::MailMessage& message, QWidget* parent)
    : QDialog(parent), message_(message) {
    setWindowTitle("Send mail");
    QStringList to;
    for (const auto& r : message.recipients)
        to << QString::fromStdString(r.address.empty() ? r.name : r.address);
    QStringList files;
    for (const auto& a : message.attachments)
        files << QFileInfo(QString::fromStdString(a.name.empty() ? a.path : a.name)).fileName();

    auto* form = new QFormLayout(this);
    to_ = new QLineEdit(to.join("; "), this);
    subject_ = new QLineEdit(QString::fromStdString(message.subject), this);
    text_ = new QPlainTextEdit(QString::fromStdString(message.text), this);
    form->addRow("To:", to_);
    form->addRow("Subject:", subject_);
    form->addRow("Attached:", new QLabel(files.join(", "), this));
    form->addRow(text_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->addButton("Send", QDialogButtonBox::AcceptRole);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

plat::MailMessage ComposeDialog::Message() const {
    plat::MailMessage m = message_;
    m.subject = subject_->text().toStdString();
    m.text = text_->toPlainText().toStdString();
    const QString edited = to_->text();
    QStringList original;
    for (const auto& r : message_.recipients)
        original << QString::fromStdString(r.address.empty() ? r.name : r.address);
    // Recipients are rebuilt only if the line differs from what the constructor showed, since the
    // line holds just one of name and address. An edited "Ann; Bob,," gives two recipients, Ann
    // and Bob, each with an empty address.
    if (edited != original.join("; ")) {
        m.recipients.clear();
        for (const QString& part : edited.split(QRegularExpression("[;,]"), Qt::SkipEmptyParts)) {
            const std::string name = part.trimmed().toStdString();
            if (!name.empty()) m.recipients.push_back({name, ""});
        }
    }
    return m;
}

void InstallComposeDialog(QObject* context) {
    // The handler keeps the bare context pointer, so the context must outlive it.
    plat::set_mail_compose_handler([context](plat::MailMessage& message) {
        bool send = false;
        auto run = [&] {
            ComposeDialog dialog(message);
            send = dialog.exec() == QDialog::Accepted;
            if (send) message = dialog.Message();
        };
        // A blocking queued call to the own thread would deadlock, hence the direct call. The
        // blocking form also keeps the locals captured by reference alive until run has finished.
        if (QThread::currentThread() == context->thread())
            run();
        else
            QMetaObject::invokeMethod(context, run, Qt::BlockingQueuedConnection);
        return send;
    });
}

} // namespace kxsup
