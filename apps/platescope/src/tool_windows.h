#pragma once
// The two floating tool windows of the view: the dot percentage window and
// the overview, which renders the whole image with its own job and cache.
#include <QSize>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "platescope/display_cache.h"
#include "platescope/geometry.h"
#include "platescope/render.h"

// What a tool window's title bar needs beside its caption's text (up to
// three title buttons and the margins), in pixels.
inline constexpr int kCaptionRoom = 112;
// The width a title bar needs to show `caption` whole: title bars draw
// their text larger and bolder than the application's font.
int CaptionWidth(const QString& caption);

class DotWindow : public QWidget {
    Q_OBJECT
public:
    explicit DotWindow(QWidget* owner);
    // Splits the text into lines and grows the window to show them; it
    // never shrinks.
    void SetText(const QString& text);
    QStringList Lines() const { return lines_; }

signals:
    void Closed();
    void Activated();

protected:
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    bool event(QEvent*) override;

private:
    QStringList lines_;
};

class OverviewWindow : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<platescope::View()> mainView; // the main view's geometry
        std::function<QSize()> mainClient;          // its client size
        std::function<void(platescope::PointD)> centreOn;
    };
    OverviewWindow(QWidget* owner, platescope::ImageSource* source, Hooks hooks);
    ~OverviewWindow() override;

    // Renders the whole image fitted into the client area.
    void StartRender(const platescope::ImageShape& shape, int orientation, bool invert);
    void StopRender() { job_.Stop(); }
    platescope::RenderJob& Job() { return job_; }
    // The click at a client point, as the mouse would give it.
    void ClickAt(QPoint p);

signals:
    void Closed();
    void Activated();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void closeEvent(QCloseEvent*) override;
    bool event(QEvent*) override;

private:
    platescope::ImageShape shape_;
    int orientation_ = 0;
    Hooks hooks_;
    platescope::RenderJob job_;
    std::vector<uint8_t> shown_;
};
