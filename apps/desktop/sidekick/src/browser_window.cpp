/*
 * Shows web pages in a frameless window that the web view fills, and lets other threads drive it.
 * Each BrowserPoster call queues a lambda on the window's event loop and returns at once, so these
 * calls touch the widgets in the window's own thread. Addresses starting with "app:" are refused
 * twice: in Navigate, and again when the page itself is about to load one.
 */
#include "sidekick/browser_window.h"

#include <QMetaObject>
#include <QPointer>
#include <QResizeEvent>
#include <QUrl>

#include <QWebEnginePage>
#include <QWebEngineView>

namespace sidekick {
namespace {

// Links inside the page to "app:" addresses are refused as well.
class Page : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return !BrowserWindow::IsAppAddress(url.toString());
    }
};

} // namespace

BrowserWindow::BrowserWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setWindowTitle("sidekick browser");
    auto* view = new QWebEngineView(this);
    // The view does not own a page handed to it; the parent given here makes the page go when the
    // view goes.
    view->setPage(new Page(view));
    view_ = view;
    resize(323 * 2, 201 * 2);
    view_->setGeometry(rect());
}

BrowserWindow::~BrowserWindow() = default;

bool BrowserWindow::IsAppAddress(const QString& url) {
    return url.startsWith("app:", Qt::CaseInsensitive);
}

void BrowserWindow::SetPlace(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
    view_->setGeometry(rect());
    if (isVisible()) raise();
    view_->update();
}

void BrowserWindow::SetShown(bool shown) {
    if (!shown) {
        hide();
        return;
    }
    // Changing a window flag hides the window and can lose its place, so the geometry is put back
    // and show() is needed even when it was visible.
    const QRect place = geometry();
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setGeometry(place);
    show();
    raise();
}

void BrowserWindow::Navigate(const QString& url) {
    if (IsAppAddress(url)) return;
    url_ = url;
    view_->setUrl(QUrl::fromUserInput(url));
}

void BrowserWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    view_->setGeometry(rect());
}

void BrowserPoster::SetPosition(int left, int top, int width, int height) {
    QPointer<BrowserWindow> w(window_);
    QMetaObject::invokeMethod(
        window_,
        [w, left, top, width, height] {
            if (w) w->SetPlace(left, top, width, height);
        },
        Qt::QueuedConnection);
}

void BrowserPoster::SetVisible(bool visible) {
    QPointer<BrowserWindow> w(window_);
    QMetaObject::invokeMethod(
        window_,
        [w, visible] {
            if (w) w->SetShown(visible);
        },
        Qt::QueuedConnection);
}

void BrowserPoster::SetUrl(const std::string& url) {
    QPointer<BrowserWindow> w(window_);
    // Copied before posting: the caller's string may be gone when the lambda runs.
    const QString u = QString::fromStdString(url);
    QMetaObject::invokeMethod(
        window_,
        [w, u] {
            if (w) w->Navigate(u);
        },
        Qt::QueuedConnection);
}

} // namespace sidekick
