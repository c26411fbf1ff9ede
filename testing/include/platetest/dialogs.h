#pragma once
// Driving modal dialogs from a test (Qt Widgets; header only, for test
// programs that link Qt).
//
// ModalAnswer waits for the next modal dialog and for the state the test
// needs (a file dialog: its folder listed by its file model), acts on it once
// and then watches that it closes. Every wait is bounded: a dialog that never
// becomes ready, stays open after the answer or opens another dialog fails
// the test and is closed, so the call that opened it returns.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <utility>

namespace platetest {

// Runs the event loop until the condition holds or `ms` have passed.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Closes a modal widget that a test cannot leave open.
inline void CloseModal(QWidget* w) {
    if (auto* d = qobject_cast<QDialog*>(w))
        d->reject();
    else
        w->close();
}

class ModalAnswer : public QObject {
public:
    // Keep the object alive across the call that opens the dialog.
    explicit ModalAnswer(std::function<void(QWidget*)> act, int boundMs = 10000)
        : act_(std::move(act)), boundMs_(boundMs) {
        qApp->installEventFilter(this);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }
    ~ModalAnswer() override { qApp->removeEventFilter(this); }

    // The dialog appeared and was answered.
    bool seen() const { return seen_; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // A file dialog's model lists its folder on a thread of its own; its
        // report arrives only after the dialog is shown.
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QFileDialog*>(object))
                if (auto* model = dialog->findChild<QFileSystemModel*>();
                    model && !listed_.contains(model)) {
                    listed_[model];
                    QObject::connect(model, &QFileSystemModel::directoryLoaded, this,
                                     [this, model](const QString& folder) {
                                         listed_[model].insert(QDir::cleanPath(folder));
                                     });
                    QObject::connect(model, &QObject::destroyed, this,
                                     [this, model] { listed_.remove(model); });
                }
        return false;
    }

private:
    bool Ready(QWidget* modal) const {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            const auto* model = dialog->findChild<QFileSystemModel*>();
            const auto listed = listed_.constFind(model);
            return listed != listed_.cend() &&
                   listed->contains(QDir::cleanPath(dialog->directory().absolutePath()));
        }
        return true;
    }

    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && !modal->isVisible()) modal = nullptr;
        if (!seen_) {
            if (!modal) return;
            if (!since_.isValid()) since_.start();
            if (!Ready(modal)) {
                if (since_.elapsed() < boundMs_) return;
                ADD_FAILURE() << "the dialog did not become ready within " << boundMs_ << " ms";
                timer_.stop();
                CloseModal(modal);
                return;
            }
            answered_ = modal;
            seen_ = true;
            since_.restart();
            // The answer runs from the event loop, not from this poll: an
            // answer that opens another dialog would otherwise hold the poll
            // that has to close it.
            QTimer::singleShot(0, this, [this, dialog = QPointer<QWidget>(modal)] {
                if (dialog) act_(dialog);
            });
            return;
        }
        if (!answered_ || !answered_->isVisible()) {
            timer_.stop();
            return;
        }
        if (modal && modal != answered_.data()) {
            ADD_FAILURE() << "answering the dialog opened another one: "
                          << modal->windowTitle().toStdString();
            CloseModal(modal);
            CloseModal(answered_);
            timer_.stop();
        } else if (since_.elapsed() > boundMs_) {
            ADD_FAILURE() << "the dialog stayed open after its answer";
            CloseModal(answered_);
            timer_.stop();
        }
    }

    std::function<void(QWidget*)> act_;
    int boundMs_;
    QTimer timer_;
    QElapsedTimer since_;
    QHash<const QObject*, QSet<QString>> listed_; // folders each file model listed
    QPointer<QWidget> answered_;
    bool seen_ = false;
};

} // namespace platetest
