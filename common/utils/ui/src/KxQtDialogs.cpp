// The Qt side of the status line and the warning dialog, the application's
// name and the Qt message box of the notifier.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "KxLogStream.h"
#include "KxQtWindow.h"
#include "KxStatus.h"
#include "KxUiStrings.h"
#include "platform/notify.h"
#include "platform/process.h"

KxCString KxApplicationName() {
    QString name = QApplication::instance() ? QApplication::applicationName() : QString();
    if (name.isEmpty())
        name = QFileInfo(QString::fromStdString(plat::current_program_path())).completeBaseName();
    return KxCString(name.toUtf8().constData());
}

namespace {

// A box on the window's thread, as the notifier asks for it.
int ShowQtMessageBox(const std::string& text, const std::string& title, unsigned flags) {
    QMessageBox box;
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(QString::fromStdString(title));
    switch (flags & plat::kMbIconMask) {
    case plat::kMbIconError:
        box.setIcon(QMessageBox::Critical);
        break;
    case plat::kMbIconQuestion:
        box.setIcon(QMessageBox::Question);
        break;
    case plat::kMbIconWarning:
        box.setIcon(QMessageBox::Warning);
        break;
    case plat::kMbIconInformation:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    switch (flags & plat::kMbButtonMask) {
    case plat::kMbOkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case plat::kMbYesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    case plat::kMbYesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    case plat::kMbRetryCancel:
        box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok:
        return int(plat::kIdOk);
    case QMessageBox::Yes:
        return int(plat::kIdYes);
    case QMessageBox::No:
        return int(plat::kIdNo);
    case QMessageBox::Retry:
        return int(plat::kIdRetry);
    default:
        return int(plat::kIdCancel);
    }
}

// A box that another thread asked for. The window's thread takes it from
// the queue (waiting), shows it (showing) and leaves the answer (answered).
// The asking thread withdraws one that is still waiting when the window's
// thread cannot show it: the application is closing, or that thread waits
// for other threads (it may be waiting for the asking one).
struct BoxRequest {
    enum State { kWaiting, kShowing, kAnswered };
    std::string text;
    std::string title;
    unsigned flags = 0;
    State state = kWaiting;
    int answer = 0;
};

struct BoxBroker {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<BoxRequest>> waiting;
    int gui_waits = 0;
    bool closing = false;
    bool hooked = false;
    // The window's thread's heartbeat: counted by a timer of its event
    // loop. A box that waits while the count stands still for `stall_ms`
    // cannot be shown (that thread is blocked, perhaps by the asking one).
    uint64_t beats = 0;
    unsigned stall_ms = 10000;
};

BoxBroker& Broker() {
    static BoxBroker broker;
    return broker;
}

// Runs on the window's thread: shows every box that waits, in order.
void ShowWaitingBoxes() {
    BoxBroker& b = Broker();
    std::unique_lock<std::mutex> g(b.lock);
    while (!b.waiting.empty() && !b.closing && b.gui_waits == 0) {
        std::shared_ptr<BoxRequest> r = b.waiting.front();
        b.waiting.pop_front();
        r->state = BoxRequest::kShowing;
        g.unlock();
        const int answer = ShowQtMessageBox(r->text, r->title, r->flags);
        g.lock();
        r->answer = answer;
        r->state = BoxRequest::kAnswered;
        b.changed.notify_all();
    }
}

// Nobody can see the box: it is written to the error stream with the answer
// it takes, as without a window.
int UnseenBox(const std::string& text, const std::string& title, unsigned flags) {
    const int answer = plat::default_answer(flags);
    std::fprintf(stderr,
                 "[%s] %s\n[%s] not shown (the window's thread is busy or closing); "
                 "answer: %d\n",
                 title.c_str(), text.c_str(), title.c_str(), answer);
    return answer;
}

// Asked for on a thread that is not the window's: handed to the window's
// thread, and waited for.
int AskWindowThread(const std::string& text, const std::string& title, unsigned flags) {
    BoxBroker& b = Broker();
    auto r = std::make_shared<BoxRequest>();
    r->text = text;
    r->title = title;
    r->flags = flags;
    std::unique_lock<std::mutex> g(b.lock);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || b.closing || b.gui_waits > 0) {
        g.unlock();
        return UnseenBox(text, title, flags);
    }
    b.waiting.push_back(r);
    // Posted under the lock: the application's end takes it before it goes.
    QMetaObject::invokeMethod(
        app, [] { ShowWaitingBoxes(); }, Qt::QueuedConnection);
    uint64_t beats = b.beats;
    auto beat_at = std::chrono::steady_clock::now();
    while (r->state != BoxRequest::kAnswered) {
        const auto now = std::chrono::steady_clock::now();
        if (b.beats != beats) {
            beats = b.beats;
            beat_at = now;
        }
        const bool stalled = now - beat_at > std::chrono::milliseconds(b.stall_ms);
        if (r->state == BoxRequest::kWaiting && (b.closing || b.gui_waits > 0 || stalled)) {
            b.waiting.erase(std::find(b.waiting.begin(), b.waiting.end(), r));
            g.unlock();
            return UnseenBox(text, title, flags);
        }
        // A box that is up waits for its answer however long that takes;
        // the state is looked at again now and then all the same.
        b.changed.wait_for(g, std::chrono::milliseconds(200));
    }
    return r->answer;
}

void AppClosing() {
    BoxBroker& b = Broker();
    std::lock_guard<std::mutex> g(b.lock);
    b.closing = true;
    b.changed.notify_all();
}

} // namespace

void KxSetQtMessageBoxStall(unsigned ms) {
    BoxBroker& b = Broker();
    std::lock_guard<std::mutex> g(b.lock);
    b.stall_ms = ms;
}

KxGuiThreadWait::KxGuiThreadWait() {
    BoxBroker& b = Broker();
    std::lock_guard<std::mutex> g(b.lock);
    ++b.gui_waits;
    b.changed.notify_all();
}

KxGuiThreadWait::~KxGuiThreadWait() {
    BoxBroker& b = Broker();
    std::lock_guard<std::mutex> g(b.lock);
    --b.gui_waits;
}

void KxInstallQtMessageBox() {
    {
        BoxBroker& b = Broker();
        std::lock_guard<std::mutex> g(b.lock);
        b.closing = false;
        if (!b.hooked) {
            // Called first thing when the application object goes.
            qAddPostRoutine(AppClosing);
            b.hooked = true;
        }
    }
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { AppClosing(); });
        if (!app->findChild<QTimer*>("KxMessageBoxHeartbeat")) {
            auto* beat = new QTimer(app);
            beat->setObjectName("KxMessageBoxHeartbeat");
            QObject::connect(beat, &QTimer::timeout, [] {
                BoxBroker& b = Broker();
                std::lock_guard<std::mutex> g(b.lock);
                ++b.beats;
            });
            beat->start(100);
        }
    }
    plat::set_message_box_handler(
        [](const std::string& text, const std::string& title, unsigned flags) {
            QCoreApplication* app = QCoreApplication::instance();
            if (app && QThread::currentThread() != app->thread())
                return AskWindowThread(text, title, flags);
            return ShowQtMessageBox(text, title, flags);
        });
}

BOOL CStatus::SubclassDlgItem(UINT id, QWidget* parent) {
    if (!KxAttachDlgItem<QLabel>(id, parent, this, m_pOwnedWnd)) return FALSE;
    return SubclassWindow(m_pOwnedWnd.get());
}

namespace {

// Dialog units of the warning template to pixels (8-point dialog font).
QRect Dlu(int x, int y, int w, int h) {
    auto px = [](int v) { return v * 3 / 2; };
    auto py = [](int v) { return v * 13 / 8; };
    return QRect(px(x), py(y), px(w), py(h));
}

// The warning dialog of the library (template 149).
class KxWarningDialog : public QDialog {
public:
    explicit KxWarningDialog(KxWarningSetupT& setup, QWidget* parent)
        : QDialog(parent), m_Setup(setup) {
        setFixedSize(Dlu(0, 0, 346, 156).size());
        setWindowTitle("Dialog");
        auto* icon = new QLabel(this);
        icon->setGeometry(Dlu(7, 7, 20, 20));
        icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(icon->size()));
        KxSetDlgCtrlID(icon, 65535);
        m_pText = new QLabel(this);
        m_pText->setGeometry(Dlu(33, 7, 287, 103));
        m_pText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_pText->setWordWrap(true);
        KxSetDlgCtrlID(m_pText, 14901);
        m_pCheck = new QCheckBox("Do not show this message again.", this);
        m_pCheck->setGeometry(Dlu(33, 116, 306, 10));
        KxSetDlgCtrlID(m_pCheck, 14902);
        m_pCancel = new QPushButton("Cancel", this);
        m_pCancel->setGeometry(Dlu(83, 135, 50, 14));
        KxSetDlgCtrlID(m_pCancel, KX_IDCANCEL);
        m_pOk = new QPushButton("OK", this);
        m_pOk->setGeometry(Dlu(148, 135, 50, 14));
        KxSetDlgCtrlID(m_pOk, KX_IDOK);
        m_pHelp = new QPushButton("Help", this);
        m_pHelp->setGeometry(Dlu(215, 135, 50, 14));
        KxSetDlgCtrlID(m_pHelp, KX_ID_HELP);
        connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
        connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_pHelp, &QPushButton::clicked, this, [this] { OnHelp(); });
        OnInitDialog();
    }

    // Closing: the box's state is the answer.
    void done(int r) override {
        m_Setup.checked = m_pCheck->isChecked() ? TRUE : FALSE;
        QDialog::done(r);
    }

private:
    void OnInitDialog() {
        m_pCheck->setVisible(m_Setup.hideCheckBox != 1);
        m_pCheck->setChecked(false);
        if (m_Setup.noHelp == 1) {
            m_pHelp->hide();
            m_pHelp->setEnabled(false);
        }
        if (m_Setup.cancelOnly == 1) {
            m_pOk->hide();
            m_pOk->setEnabled(false);
        }
        if (!m_Setup.cancelText.IsEmpty()) m_pCancel->setText(ToQString(m_Setup.cancelText));
        if (m_Setup.noHelp != 0) {
            const QRect cancel = m_pCancel->geometry();
            const QRect ok = m_pOk->geometry();
            if (m_Setup.cancelOnly != 0)
                m_pCancel->move((width() - cancel.width()) / 2, cancel.top());
            else
                m_pOk->move(ok.left() + (ok.left() - cancel.left()), ok.top());
        }
        if (m_Setup.cancelOnly == 0 && !m_Setup.okText.IsEmpty())
            m_pOk->setText(ToQString(m_Setup.okText));
        m_pText->setText(ToQString(m_Setup.text));
        m_pCancel->setFocus();
        m_pCancel->setDefault(true);
        m_pOk->setDefault(false);
        m_pOk->setAutoDefault(false);
        setWindowTitle(ToQString(KxApplicationName()));
    }

    void OnHelp() {
        KxLogStreamC log;
        KxSetMessageLevel(log, 5) << " INFO: "
                                  << "CWarning::OnHelp(): help context "
                                  << (m_Setup.helpId + 0x20000) << std::endl;
    }

    KxWarningSetupT& m_Setup;
    QLabel* m_pText;
    QCheckBox* m_pCheck;
    QPushButton* m_pCancel;
    QPushButton* m_pOk;
    QPushButton* m_pHelp;
};

} // namespace

void CWarning::RunDialog(KxWarningSetupT& setup) {
    KxWarningDialog dialog(setup, m_pParent);
    setup.result = dialog.exec() == QDialog::Accepted ? KX_IDOK : KX_IDCANCEL;
}
