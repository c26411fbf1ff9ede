#pragma once
// The console window against the stand-in engine, offscreen: a spool home,
// the engine's scenario and record, a scripted command UI, and the hands of
// an operator who opens the window's real menus (the menu bar's and the
// list's context menus) and triggers their entries.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "app_fixture.h"
#include "plugincomms/PipeComms.h"
#include "sguiapp_ui/ConsoleWindow.h"

namespace windowtest {

using apptest::EntryLine;

// Acts as the operator on a dialog that the next call opens: the first
// visible top-level widget of type W that `wanted` accepts is handed to
// `act`. It is looked for as long as the watch lives, however late it
// appears (a busy machine can take many seconds to build a dialog under the
// sanitizers). After the act every modal widget must close within
// `close_bound_ms`: one still open then fails the test and is closed, so
// that the call that opened it returns. A watch that ends without having
// seen its dialog fails the test.
template <class W> class DialogWatch {
public:
    explicit DialogWatch(std::function<void(W*)> act, std::function<bool(W*)> wanted = {},
                         int close_bound_ms = 30000)
        : act_(std::move(act)), wanted_(std::move(wanted)), bound_ms_(close_bound_ms) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start(10);
    }
    ~DialogWatch() {
        timer_.stop();
        if (!seen_) ADD_FAILURE() << "the dialog never showed";
    }
    DialogWatch(const DialogWatch&) = delete;
    DialogWatch& operator=(const DialogWatch&) = delete;
    bool seen() const { return seen_; }

private:
    void Poll() {
        if (!seen_) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<W*>(w);
                    d && d->isVisible() && (!wanted_ || wanted_(d))) {
                    seen_ = true;
                    since_ = std::chrono::steady_clock::now();
                    act_(d);
                    return;
                }
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            timer_.stop();
            return;
        }
        if (std::chrono::steady_clock::now() - since_ > std::chrono::milliseconds(bound_ms_)) {
            ADD_FAILURE() << "a dialog stayed open after the answer: "
                          << modal->windowTitle().toStdString();
            if (auto* d = qobject_cast<QDialog*>(modal))
                d->reject();
            else
                modal->close();
        }
    }

    std::function<void(W*)> act_;
    std::function<bool(W*)> wanted_;
    int bound_ms_;
    QTimer timer_;
    bool seen_ = false;
    std::chrono::steady_clock::time_point since_;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteEngineQueue({EntryLine(7, 1, "job7.tif", 0)});
        // The short name a profile gives the engine ("Engine Suspended").
        sgui::Identity().engine_name = "Engine";
        // Display settings of this test only.
        setenv("PLATE_REGISTRY_DIR", (home_.home + "/registry").c_str(), 1);
        bin_ = std::getenv("PLATE_BIN_DIR");
        opt_.home = home_.home;
        opt_.program_dir = bin_;
        opt_.engine_environment = {
            "PLATE_SPOOL_HOME=" + home_.home, "PLATE_SIM_ENGINE_RECORD=" + home_.home + "/record",
            "PLATE_SIM_ENGINE_SCRIPT=" + home_.home + "/scenario", "PLATE_SIM_ENGINE_WAIT_MS=20",
            "PLATE_SIM_ENGINE_EXPECT_MS=" + std::to_string(engine_expect_ms_)};
        opt_.tick_ms = 20;
        // An engine told to quit has ten seconds to end (the stand-in ends
        // at once, but a loaded machine may take a while to reap it); the
        // test of an engine that never ends sets a short bound itself.
        opt_.die_ticks = 500;
        opt_.drain_ms = 5;
        // The engine's start can take seconds on a loaded machine: the
        // console's sends before it connects keep trying for about ten.
        opt_.comms.connect_wait_ms = 100;
        opt_.comms.retry_sleep_ms = 1;
        opt_.comms.window_poll_ms = 5;
        opt_.comms.log_poll_ms = 50;
        opt_.search.job_poll_ms = 10;
        opt_.command_ui = &ui_;
        plugincomms::PipeTimings t;
        t.connect_wait_ms = 5;
        t.close_wait_ms = 1000;
        plugincomms::PipeSetTimings(t);
    }

    void TearDown() override {
        if (window_) {
            auto engine = window_->EngineProcess();
            window_.reset();
            if (engine && engine->running()) engine->terminate(1);
            if (engine) plat::wait(*engine, 5000);
        }
        plugincomms::PipeCloseAll();
        plugincomms::PipeResetQuitForTesting();
    }

    void Start(const std::string& scenario) {
        consoletest::WriteFile(home_.home + "/scenario", scenario);
        window_ = std::make_unique<sguiapp_ui::ConsoleWindow>(opt_);
        started_ = window_->Start();
        ASSERT_TRUE(started_);
    }

    bool Pump(const std::function<bool()>& done, int bound_ms = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::string Record() const { return consoletest::ReadFile(home_.home + "/record"); }
    bool Recorded(const std::string& text) const {
        return Record().find("recv " + text + "\n") != std::string::npos;
    }
    bool Ready(int32_t job = 7) {
        if (!started_) return false;
        return Pump([&] { return window_->EngineReady() && window_->Book().FindJobRecord(job); });
    }
    int JobLine(int32_t id) { return window_->Lines().JobFirstLine(id); }

    // The menu of the menu bar with that title, refreshed as when it opens.
    QMenu* BarMenu(const QString& title) {
        for (QAction* a : window_->menuBar()->actions())
            if (a->text() == title && a->menu()) {
                emit a->menu()->aboutToShow();
                return a->menu();
            }
        return nullptr;
    }
    static QAction* Entry(QMenu* menu, const QString& text) {
        if (!menu) return nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Opens the menu bar's menu and chooses the entry; false when the entry
    // is missing or greyed.
    bool Choose(const QString& menu, const QString& entry) {
        QAction* a = Entry(BarMenu(menu), entry);
        if (!a || !a->isEnabled()) return false;
        a->trigger();
        return true;
    }
    // The engine's queue file with these entry lines.
    void WriteEngineQueue(const std::vector<std::string>& entries) {
        std::string text;
        for (const std::string& e : entries)
            text += e + "\r\n";
        consoletest::WriteFile(home_.home + "/queue/engine.q", text + "END OF QUEUE");
    }
    // Log-in required, each log-in answered with the next of `users` (no
    // name once they are used up).
    void RequireLogIns(std::vector<std::string> users) {
        consoletest::WriteFile(home_.home + "/Preferences.cfg", "REQUIRE_LOGIN TRUE\n");
        opt_.ask_login = [users = std::move(users)]() mutable {
            if (users.empty()) return std::string();
            const std::string u = users.front();
            users.erase(users.begin());
            return u;
        };
    }
    // Right-clicks the list line and chooses the context menu's entry (or
    // only looks when `entry` is empty); the menu's texts are returned.
    QStringList ContextMenu(int line, const QString& entry,
                            std::map<QString, bool>* enabled = nullptr) {
        QListView* list = window_->List();
        list->scrollTo(list->model()->index(line, 0));
        return ContextMenuAt(list->visualRect(list->model()->index(line, 0)).center(), entry,
                             enabled);
    }
    // The same for a right-click at a point of the list's viewport.
    QStringList ContextMenuAt(const QPoint& at, const QString& entry,
                              std::map<QString, bool>* enabled = nullptr) {
        QStringList texts;
        QListView* list = window_->List();
        // The menu runs inside the request; it is looked for until it is up,
        // however late that is, and the look ends when the request returns.
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            look.stop();
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) {
                    texts << a->text();
                    if (enabled) (*enabled)[a->text()] = a->isEnabled();
                }
            QAction* chosen = entry.isEmpty() ? nullptr : Entry(menu, entry);
            menu->close();
            if (chosen && chosen->isEnabled()) chosen->trigger();
        });
        look.start(10);
        emit list->customContextMenuRequested(at);
        look.stop();
        return texts;
    }

    // The line as the list paints it.
    QImage Painted(int line, int width = 986) {
        QImage image(width, 17, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        window_->PaintLine(p, image.rect(), line, false);
        p.end();
        return image;
    }

    // Where screenshots go: CONTROLLER_SCREENSHOTS (the screenshot run under
    // a virtual X server), else the test's home.
    std::string ShotFolder() const {
        const char* target = std::getenv("CONTROLLER_SCREENSHOTS");
        const std::string folder = target && *target ? target : home_.home;
        std::filesystem::create_directories(folder);
        return folder;
    }

    // How long the stand-in engine waits for a command it expects.
    int engine_expect_ms_ = 20000;
    consoletest::SpoolHome home_;
    consoletest::BoxCatcher boxes_;
    apptest::ScriptedUi ui_;
    std::string bin_;
    sguiapp_ui::ConsoleOptions opt_;
    std::unique_ptr<sguiapp_ui::ConsoleWindow> window_;
    bool started_ = false;
};

} // namespace windowtest
