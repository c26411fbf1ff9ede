// The splash screen. States: none -> showing (window made on the GUI
// thread, timer running) -> gone (closed by click, timer or
// StopSplashScreen; the window deletes itself). The window pointer is only
// touched on the GUI thread; other threads see the showing flag.
#include <QApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>

#include "KxWindowUtils.h"
#include "platform/clock.h"

namespace kxsup {
namespace {

constexpr uint32_t kDefaultTimeoutMs = 3000;
constexpr uint32_t kStopWaitMs = 500;

// What the window shows (the parameter block).
struct SplashBlock {
    QImage bitmap;
    QImage icon;
    QString title;
    uint32_t timeoutMs = kDefaultTimeoutMs;
};

// Registration stays in force once made, and the double-click setting belongs to it.
bool g_registered = false;
bool g_doubleClicks = false;
std::atomic<bool> g_showing{false};
QPointer<QWidget> g_window; // GUI thread only

class SplashWindow : public QWidget {
public:
    explicit SplashWindow(const SplashBlock& block)
        : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), block_(block) {
        setObjectName(QStringLiteral("SplashScreenClass"));
        // The window deletes itself after closing, so nothing else may delete it; the QPointer
        // turns null by itself when the window goes.
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(block_.title);
        if (!block_.icon.isNull()) setWindowIcon(QIcon(QPixmap::fromImage(block_.icon)));
        setFixedSize(block_.bitmap.size());
        CentreWindow(this);
        // With the window as context object the timer call is dropped if the window has been
        // destroyed before the time is up.
        QTimer::singleShot(static_cast<int>(block_.timeoutMs), this, [this] { close(); });
    }
    // Covers a window that is destroyed without a close event.
    ~SplashWindow() override { Forget(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(0, 0, block_.bitmap);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) close();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (g_doubleClicks && event->button() == Qt::LeftButton) close();
    }
    void closeEvent(QCloseEvent* event) override {
        Forget();
        QWidget::closeEvent(event);
    }

private:
    // Only the current splash speaks for the state; an older one that is
    // still being deleted does not.
    void Forget() {
        if (g_window != this) return;
        g_window = nullptr;
        g_showing = false;
    }

    SplashBlock block_;
};

bool OnGuiThread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

void CloseSplash() {
    if (g_window) g_window->close();
}

void OpenSplash(const SplashBlock& block) {
    // The old splash must be closed first: its close event clears the pointer and the showing
    // flag, which would undo the two assignments below.
    CloseSplash();
    auto* window = new SplashWindow(block);
    g_window = window;
    g_showing = true;
    window->show();
    window->update();
}

} // namespace

bool RegisterSplashScreenClass(HINSTANCE instance, int32_t doubleClicks) {
    // Widgets need a QApplication, so a plain core or GUI application is refused. A repeated call
    // may change the double-click setting.
    if (!instance || !qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    g_registered = true;
    g_doubleClicks = doubleClicks != 0;
    return true;
}

int32_t ShowSplashScreen(HINSTANCE instance, const KxCustomisation* record, uint32_t timeoutMs,
                         int32_t doubleClicks) {
    if (!instance || !record || !record->splashLoaded) return 0;
    // The handle is looked up among the live objects, so a record whose bitmap has been freed is
    // refused here.
    const QImage* bitmap = KxBitmapImage(record->splashBitmap);
    if (!bitmap) return 0;
    SplashBlock block;
    // The block holds its own QImage values, so the splash does not depend on the record or its
    // handles after this call returns.
    block.bitmap = *bitmap;
    if (record->iconLoaded)
        if (const QImage* icon = KxIconImage(record->applicationIcon)) block.icon = *icon;
    // The length is limited to the field size, so a name that fills the field without a terminator
    // is not read past its end.
    block.title = QString::fromUtf8(record->productName,
                                    static_cast<int>(strnlen(record->productName, kKxProfileText)));
    block.timeoutMs = timeoutMs ? timeoutMs : kDefaultTimeoutMs;
    // The doubleClicks argument counts only if this call makes the registration; after an earlier
    // one it is ignored.
    if (!g_registered && !RegisterSplashScreenClass(instance, doubleClicks)) return 0;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return 0;
    // Set before the window exists, so that a StopSplashScreen call following at once from another
    // thread does not return early. Off the GUI thread the result 1 means that the opening has
    // been queued, not that the window is visible.
    g_showing = true;
    if (OnGuiThread())
        OpenSplash(block);
    else
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [block] { OpenSplash(block); }, Qt::QueuedConnection);
    return 1;
}

void StopSplashScreen() {
    if (!QCoreApplication::instance() || !g_showing) return;
    if (OnGuiThread()) {
        CloseSplash();
        return;
    }
    // Queued calls from one thread run in order, so an opening queued earlier by the same thread
    // is carried out before this close.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { CloseSplash(); }, Qt::QueuedConnection);
    const uint64_t start = plat::tick_count64();
    // The wait is limited because the GUI thread may be busy, or itself waiting for this thread.
    // After about kStopWaitMs the function returns even if the splash is still up; the queued
    // close remains.
    while (g_showing && plat::tick_count64() - start < kStopWaitMs)
        plat::sleep_ms(5);
}

bool SplashScreenShowing() {
    return g_showing;
}

} // namespace kxsup
