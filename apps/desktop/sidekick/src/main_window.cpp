/*
 * Paints the helper's icon in code, so no image file has to be installed, and uses it for both the
 * main window and the About box. The window's single action opens that box, which runs modally:
 * ShowAbout returns only once the box is closed.
 */
#include "sidekick/main_window.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "sidekick/settings.h"

namespace sidekick {

QIcon HelperIcon() {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 90, 150));
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 5, 5);
    p.setBrush(QColor(240, 240, 240));
    p.drawEllipse(QPointF(12, 16), 5, 5);
    p.drawEllipse(QPointF(22, 16), 3, 3);
    // The painter has to let go of the pixmap before the icon takes it over.
    p.end();
    return QIcon(pm);
}

MainWindow::MainWindow() {
    setWindowTitle("sidekick");
    setWindowIcon(HelperIcon());
    // The window menu of a window that is never shown: its one entry.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    about_ = new QAction("&About sidekick...", this);
    addAction(about_);
    connect(about_, &QAction::triggered, this, [this] { ShowAbout(this); });
}

void ShowAbout(QWidget* parent) {
    QDialog box(parent);
    box.setWindowTitle("About sidekick");
    auto* icon = new QLabel;
    icon->setPixmap(HelperIcon().pixmap(32, 32));
    auto* text = new QLabel(QString("sidekick Version ") + kVersion);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    // Setting the layout on the box makes the labels and buttons its children, so they are deleted
    // with it when the function returns.
    auto* layout = new QVBoxLayout(&box);
    layout->addLayout(row);
    layout->addWidget(buttons);
    box.exec();
}

} // namespace sidekick
