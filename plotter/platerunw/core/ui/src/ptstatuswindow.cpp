// The status window.
#include "ptstatuswindow.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <string>

#include "ptcore.h"

namespace {

// Becomes null by itself when the dialog is deleted, so after the user closes the window the next
// text makes a new one.
QPointer<QDialog> g_window;

// Creates the dialog at the first text and afterwards only replaces the label's text. It touches
// widgets, so it must run on the application's thread; sink() sees to that.
void show_text(const QString& text) {
    if (!g_window) {
        auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("PLATERUNW Status"));
        auto* layout = new QVBoxLayout(dialog);
        auto* label = new QLabel(dialog);
        label->setObjectName(QStringLiteral("statusText"));
        // Plain text: names and engine texts are shown as they stand.
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(320);
        layout->addWidget(label);
        g_window = dialog;
        // The size must be settled before centring, which depends on it.
        dialog->adjustSize();
        CentreWindow(dialog);
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    }
    if (auto* label = g_window->findChild<QLabel*>(QStringLiteral("statusText")))
        label->setText(text);
}

void close_window() {
    if (g_window) g_window->close();
    // A closed dialog is deleted later by the event loop. Clearing the pointer now makes the
    // window count as gone at once.
    g_window = nullptr;
}

// Null closes the window, other text is shown. Calls from other threads are queued to the
// application's thread.
void sink(const char* text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (!text) {
        if (QThread::currentThread() == app->thread())
            close_window();
        else
            QMetaObject::invokeMethod(
                app, [] { close_window(); }, Qt::QueuedConnection);
        return;
    }
    // Copied because the caller's buffer may be gone when a queued call runs.
    const QString copy = QString::fromUtf8(text);
    if (QThread::currentThread() == app->thread())
        show_text(copy);
    else
        QMetaObject::invokeMethod(
            app, [copy] { show_text(copy); }, Qt::QueuedConnection);
}

} // namespace

void PtInstallStatusWindow() {
    PtSetStatusSink(&sink);
}

// Closes the window directly, so call it on the application's thread.
void PtRemoveStatusWindow() {
    PtSetStatusSink(nullptr);
    close_window();
}

QWidget* PtStatusWindow() {
    return g_window.data();
}

void CentreWindow(QWidget* window) {
    if (!window) return;
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    QRect work = screen ? screen->availableGeometry() : QRect();
    if (work.isEmpty() && screen) work = QRect(QPoint(0, 0), screen->size());
    const QSize size = window->frameGeometry().size();
    // The work area's origin is added for panels and further screens: 320 wide in 1920 starting at
    // 100 gives 800 + 100 = 900.
    window->move((work.width() - size.width()) / 2 + work.left(),
                 (work.height() - size.height()) / 2 + work.top());
}
