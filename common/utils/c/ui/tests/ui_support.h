#pragma once
// Helpers of the window-side tests: a temporary folder, files of a given
// content, waiting on the event loop, and answering a modal dialog.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace ui_test {

inline const std::string& TempDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TEST_TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kxsupport_ui.XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

inline std::string Fresh(const std::string& name) {
    const std::string dir = TempDir() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the event loop until the condition holds (or a generous bound).
inline bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Hands the next modal dialog to `act` once it is shown. Keep the object
// alive across the call that opens the dialog.
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(QWidget*)> act) : act_(std::move(act)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible()) return;
            timer_.stop();
            seen_ = true;
            act_(modal);
        });
        timer_.start();
    }
    bool seen() const { return seen_; }

private:
    std::function<void(QWidget*)> act_;
    QTimer timer_;
    bool seen_ = false;
};

} // namespace ui_test
