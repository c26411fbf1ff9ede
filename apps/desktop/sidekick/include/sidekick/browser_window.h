#pragma once
// The helper's small frameless browser window. It lives on the main thread;
// other threads reach it only through BrowserPoster, which queues each
// request and never waits. Addresses beginning with "app:" are not
// followed: the current page stays.
#include <QWidget>
#include <memory>
#include <string>

#include "sidekick/command_server.h"

class QWebEngineView;

namespace sidekick {

class BrowserWindow : public QWidget {
    Q_OBJECT
public:
    explicit BrowserWindow(QWidget* parent = nullptr);
    ~BrowserWindow() override;

    // Moves the window to the top at that place and size (also while hidden).
    void SetPlace(int left, int top, int width, int height);
    // Shows it on top of other windows keeping its place, or hides it.
    void SetShown(bool shown);
    // Goes to `url`, unless it is an "app:" address.
    void Navigate(const QString& url);
    QString CurrentUrl() const { return url_; }

    static bool IsAppAddress(const QString& url);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWebEngineView* view_ = nullptr;
    QString url_;
};

// Queues the command server's browser requests to a BrowserWindow.
class BrowserPoster : public BrowserSink {
public:
    explicit BrowserPoster(BrowserWindow* window) : window_(window) {}
    void SetPosition(int left, int top, int width, int height) override;
    void SetVisible(bool visible) override;
    void SetUrl(const std::string& url) override;

private:
    BrowserWindow* window_;
};

} // namespace sidekick
