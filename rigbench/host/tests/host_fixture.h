#pragma once
// The host's windows in the test's process: its log lines and message boxes
// caught (boxes answered in the order the test sets, then as by default),
// its start-up steps run as an engineer at the bench sets them, and its
// pages found by title.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "RigbenchUi.h"
#include "platform/notify.h"

namespace hosttest {

struct Captured {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> boxes;
    std::vector<int> answers; // in order; default answer after
};
inline Captured& Capture() {
    static Captured c;
    return c;
}
inline void WriteHook(unsigned, int, char* text) {
    std::lock_guard<std::mutex> g(Capture().lock);
    Capture().lines.emplace_back(text ? text : "");
}
inline unsigned LevelHook() {
    return 100;
}
inline bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(Capture().lock);
    for (const auto& l : Capture().lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}
inline bool Boxed(const std::string& text) {
    std::lock_guard<std::mutex> g(Capture().lock);
    for (const auto& b : Capture().boxes)
        if (b.find(text) != std::string::npos) return true;
    return false;
}
inline std::string LogText() {
    std::lock_guard<std::mutex> g(Capture().lock);
    std::string all;
    for (const auto& l : Capture().lines)
        all += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return all;
}

inline std::string ProgramFolder() {
    KxCString folder;
    CKxAppUtils::GetModulePath(folder, true);
    return static_cast<const char*>(folder);
}

// The lowest and the highest carriage position of a board's trace file
// ("time position" lines).
inline std::pair<double, double> TraceSpan(const std::string& trace) {
    std::ifstream in(trace);
    double lowest = 1e9, highest = -1e9;
    for (std::string line; std::getline(in, line);) {
        double t = 0, x = 0;
        std::istringstream fields(line);
        if (!(fields >> t >> x)) continue;
        lowest = std::min(lowest, x);
        highest = std::max(highest, x);
    }
    return {lowest, highest};
}

// Where screenshots go: RIGBENCH_SCREENSHOTS (the screenshot run under a
// virtual X server), else `fallback`; made when missing.
inline std::filesystem::path ShotFolder(const std::string& fallback) {
    const char* target = std::getenv("RIGBENCH_SCREENSHOTS");
    const std::filesystem::path folder =
        target && *target ? std::filesystem::path(target) : std::filesystem::path(fallback);
    std::filesystem::create_directories(folder);
    return folder;
}

// The widget as shown, saved as <folder>/<name>.png.
inline void SaveShot(const std::filesystem::path& folder, QWidget* w, const std::string& name) {
    QApplication::processEvents();
    const QPixmap shot = w->grab();
    ASSERT_FALSE(shot.isNull());
    const std::string path = (folder / (name + ".png")).string();
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

class HostFixture : public testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> g(Capture().lock);
            Capture().lines.clear();
            Capture().boxes.clear();
            Capture().answers.clear();
        }
        plat::set_message_box_handler(
            [](const std::string& text, const std::string&, unsigned flags) {
                std::lock_guard<std::mutex> g(Capture().lock);
                Capture().boxes.push_back(text);
                if (!Capture().answers.empty()) {
                    const int a = Capture().answers.front();
                    Capture().answers.erase(Capture().answers.begin());
                    return a;
                }
                return plat::default_answer(flags);
            });
    }
    void TearDown() override {
        app_.reset();
        plat::set_message_box_handler({});
        KxErrorC::ClearStack();
    }

    CKxPrefs Prefs(const char* section) {
        version_ = static_cast<const char*>(app_->GetVersion());
        return CKxPrefs(app_->GetProgramName(), version_.c_str(), section);
    }

    // The host's start-up steps and its window, engineer mode forced or
    // not, the error report off; `more` sets further preferences of the
    // main dialog and the preferences before the start.
    CRigbenchDlg* StartHost(bool engineerForced,
                            const std::function<void(CKxPrefs& main, CKxPrefs& prefs)>& more = {}) {
        app_ = std::make_unique<CRigbenchApp>();
        // The host's log lines come here too (the hooks are the process's).
        KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
        {
            CKxPrefs main = Prefs("Main Dialog");
            main.SaveAppParam("NoCheckEngineer", engineerForced ? 1ul : 0ul);
            CKxPrefs prefs = Prefs("Preferences");
            prefs.SaveUsrParam("AlwaysShowError", 0, 0);
            if (more) more(main, prefs);
        }
        app_->SetLibraryCheck([](std::string&) { return KxErrors::e_NoError; });
        EXPECT_EQ(app_->InitInstance(), 0);
        CRigbenchDlg* dlg = app_->MakeMainWindow();
        dlg->show();
        return dlg;
    }

    CComponentTestsPage* Page(const char* title) {
        return dynamic_cast<CComponentTestsPage*>(app_->GetMainWindow()->FindPage(title));
    }

    std::string version_;
    std::unique_ptr<CRigbenchApp> app_;
};

} // namespace hosttest
