// The operator dialogs.
#include "ptoperatordialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "ptstatuswindow.h"

// Builds the labels and buttons from the spec. Widgets and layouts become children of the dialog,
// which deletes them. Closing with Escape ends exec() with 0, a value apart from the button
// identifiers.
PtOperatorDialogWindow::PtOperatorDialogWindow(const PtDialogSpec& spec, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QString::fromStdString(spec.caption));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    for (const std::string* text : {&spec.text, &spec.detail}) {
        if (text->empty()) continue;
        auto* label = new QLabel(QString::fromStdString(*text), this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    auto* row = new QHBoxLayout();
    row->addStretch();
    for (int i = 0; i < spec.button_count; ++i) {
        const PtDialogButton b = spec.buttons[i];
        auto* button = new QPushButton(QString::fromUtf8(b.name), this);
        button->setObjectName(QStringLiteral("button%1").arg(b.id));
        const bool preferred = b.id == spec.default_id;
        button->setDefault(preferred);
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then
        // press whichever has the focus.
        button->setAutoDefault(preferred);
        if (preferred) button->setFocus();
        const int id = b.id;
        QObject::connect(button, &QPushButton::clicked, this, [this, id] { done(id); });
        row->addWidget(button);
    }
    layout->addLayout(row);
}

void PtOperatorDialogWindow::showEvent(QShowEvent* event) {
    // The base class positions the dialog itself, so centring has to come after it.
    QDialog::showEvent(event);
    CentreWindow(this);
    raise();
    activateWindow();
}

namespace {

int show_modal(int number) {
    PtDialogSpec spec;
    if (!PtOperatorDialogSpec(number, &spec)) return 0;
    PtOperatorDialogWindow dialog(spec);
    return dialog.exec();
}

// Widgets belong to the application's thread. A call from that thread runs directly, since a
// blocking queued call to itself would deadlock. Other threads wait until the dialog has ended, so
// `answer` can be captured by reference.
int qt_dialog(int number) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app)) return PtOperatorDialogBox(number);
    if (QThread::currentThread() == app->thread()) return show_modal(number);
    int answer = 0;
    QMetaObject::invokeMethod(
        app, [&answer, number] { answer = show_modal(number); }, Qt::BlockingQueuedConnection);
    return answer;
}

} // namespace

void PtInstallOperatorDialogs() {
    PtSetOperatorDialog(&qt_dialog);
}

void PtRemoveOperatorDialogs() {
    PtSetOperatorDialog(nullptr);
}
