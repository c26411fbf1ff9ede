#pragma once
// The viewer's dialogs: Configuration, Image info and Image size. What they
// check and compute lives in platescopecore; these show it and take input.
#include <QDialog>
#include <functional>

#include "platescope/image_info.h"
#include "platescope/settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSlider;
class QLabel;

// Message boxes of the dialogs go through this, so tests can record them.
// kind: "information" or "warning".
using DialogMessenger = std::function<void(QWidget* parent, const QString& kind, const QString&)>;
void ShowDialogMessage(QWidget* parent, const QString& kind, const QString& text);

class ConfigurationDialog : public QDialog {
    Q_OBJECT
public:
    ConfigurationDialog(const platescope::ViewerSettings& settings, int physicalMB,
                        QWidget* parent = nullptr);
    // The accepted values (memory limits already checked against the memory).
    const platescope::ViewerSettings& Values() const { return values_; }
    void SetMessenger(DialogMessenger m) { messenger_ = std::move(m); }

    QComboBox* units;
    QCheckBox* hairline;
    QComboBox* rotation;
    QCheckBox* mirror;
    QCheckBox* flip;
    QLineEdit* minRam;
    QLineEdit* maxRam;
    QSlider* cacheBalance;

public slots:
    void accept() override;

private:
    void KeepDigits(QLineEdit* edit);

    platescope::ViewerSettings values_;
    int physicalMB_;
    DialogMessenger messenger_ = ShowDialogMessage;
};

class ImageInfoDialog : public QDialog {
    Q_OBJECT
public:
    ImageInfoDialog(const platescope::ImageInfoTexts& texts, QWidget* parent = nullptr);
    // The nine fields in their order.
    QStringList Fields() const;

private:
    QList<QLabel*> fields_;
};

class ImageSizeDialog : public QDialog {
    Q_OBJECT
public:
    explicit ImageSizeDialog(QWidget* parent = nullptr);
    QLineEdit* width;
    // The typed width as an integer (text that is not a number gives 0).
    uint32_t Width() const { return width_; }

public slots:
    void accept() override;

private:
    uint32_t width_ = 0;
};
