#pragma once
// The image view: scrolls by itself, renders through a RenderJob into its
// display buffer and paints that buffer with the progress marker and the
// crop lines drawn inverted.
#include <QAbstractScrollArea>
#include <QImage>
#include <QTimer>
#include <memory>

#include "platescope/display_cache.h"
#include "platescope/geometry.h"
#include "platescope/image_file.h"
#include "platescope/render.h"
#include "platescope/settings.h"

class ScopeView : public QAbstractScrollArea {
    Q_OBJECT
public:
    ScopeView(platescope::ViewerSettings& settings, QWidget* parent = nullptr, int timerMs = 100);
    ~ScopeView() override;

    // Opens (or with an empty path closes) an image; false and a message box
    // when it cannot be opened.
    bool OpenImage(const QString& path);
    // Dropped files: exactly one is opened, else the one-file message.
    void OpenDropped(const QStringList& paths);
    bool HasImage() const { return imageOpen_; }
    int Orientation() const { return orientation_; }
    double Zoom() const { return zoom_; }
    bool Rendering() const { return job_.Active(); }
    const platescope::RenderJob& Job() const { return job_; }
    // Set to false to keep message boxes from showing (tests).
    void SetInteractive(bool on) { interactive_ = on; }
    QString LastMessage() const { return lastMessage_; }

public slots:
    void ScaleToFit();
    void Rotate();
    void Mirror();
    void Flip();
    void ToggleCrop();
    void ClickZoomAt(QPoint p, bool out);

signals:
    void StatusText(const QString& text);
    void TitleChanged(const QString& title);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int, int) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dropEvent(QDropEvent*) override;

private:
    void Tick();
    void Restart();
    void SetScrollBars(int scrollX, int scrollY);
    platescope::ImageShape Shape();
    platescope::View CurrentView();
    void ShowMessage(const QString& text);

    platescope::ViewerSettings& settings_;
    platescope::ImageFile image_;
    std::unique_ptr<platescope::DisplayCache> cache_;
    platescope::RenderJob job_;
    bool imageOpen_ = false;
    bool interactive_ = true;
    int orientation_ = 0;
    double zoom_ = 1.0;
    int unit_ = 1;
    bool cropMode_ = false;
    platescope::CropRect crop_;
    QPoint bandStart_, bandEnd_;
    bool band_ = false;
    bool tick_ = false;
    QTimer timer_;
    std::vector<uint8_t> shown_;
    QString lastMessage_;
};
