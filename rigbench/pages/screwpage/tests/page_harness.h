#pragma once
// What the page tests share: a test page loaded by the host's loader from
// its folder beside the program (tags checked), the messages it posts to
// its host page, the warning dialogs answered as an operator would, and
// bounded waits that keep the window thread's events going.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "platetest/dialogs.h"
#include "rigbench/Rigbench.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

namespace pagetest {

// Messages of the page, kept in order.
class Collector : public CTestMessageTarget {
public:
    struct Seen {
        uint32_t code;
        unsigned id;
        std::string text;
    };
    void OnTestMessage(const CTestMessage& m) override {
        std::lock_guard<std::mutex> hold(lock);
        got.push_back({m.m_Code, RigbenchMsg::HighWord(m.m_wParam), m.m_Text});
        if (m.m_Code == RigbenchMsg::kTestEnded) ++ended;
    }
    bool Has(uint32_t code, unsigned id) {
        std::lock_guard<std::mutex> hold(lock);
        for (const Seen& s : got)
            if (s.code == code && s.id == id) return true;
        return false;
    }
    std::string TextOf(uint32_t code, unsigned id) {
        std::lock_guard<std::mutex> hold(lock);
        for (const Seen& s : got)
            if (s.code == code && s.id == id) return s.text;
        return "";
    }
    // The last progress posted (-1: none).
    int LastProgress() {
        std::lock_guard<std::mutex> hold(lock);
        int last = -1;
        for (const Seen& s : got)
            if (s.code == RigbenchMsg::kProgress) last = static_cast<int>(s.id);
        return last;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        got.clear();
        ended = 0;
    }
    std::mutex lock;
    std::vector<Seen> got;
    int ended = 0;
};

inline bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
    return platetest::WaitFor(done, ms);
}

// The plug-in `file` of the build's `folder`, copied beside this program
// and loaded by the host's loader with the table of that folder.
class LoadedPage {
public:
    LoadedPage(const char* folder, const char* file, bool system) {
        KxCString here;
        EXPECT_EQ(CKxAppUtils::GetModulePath(here, true), KxErrors::e_NoError);
        const std::string target = std::string(static_cast<const char*>(here)) + "/" + folder;
        std::filesystem::create_directories(target);
        const char* bin = std::getenv("PLATE_BIN_DIR");
        std::filesystem::copy_file(std::string(bin ? bin : ".") + "/" + folder + "/" + file,
                                   target + "/" + file,
                                   std::filesystem::copy_options::overwrite_existing);
        if (system) {
            m_System = RigbenchTables::SystemTestTable();
            m_pLoader =
                std::make_unique<TestDLLLoader>(m_System.data(), static_cast<int>(m_System.size()));
        } else {
            m_Component = RigbenchTables::ComponentTestTable();
            m_pLoader = std::make_unique<TestDLLLoader>(m_Component.data(),
                                                        static_cast<int>(m_Component.size()));
        }
        m_Result = m_pLoader->LoadDLLTests(folder);
        for (const TestDLLLoader::Entry& e : m_pLoader->GetEntries())
            if (e.fileName.find(file) != std::string::npos) m_pTest = e.test;
        if (m_pTest) {
            m_pTest->SetPostTarget(&messages);
            m_pTest->Create(nullptr);
        }
    }
    ~LoadedPage() {
        if (m_pTest) (void)m_pTest->StopTest();
        m_pLoader->UnloadAll();
    }
    KxErrors::KxErrorT LoadResult() const { return m_Result; }
    CComponentTest* Test() const { return m_pTest; }
    QWidget* Item(UINT id) const { return m_pTest ? m_pTest->GetDlgItem(id) : nullptr; }
    std::string ItemText(UINT id) const {
        auto* label = qobject_cast<QLabel*>(Item(id));
        return label ? label->text().toStdString() : std::string();
    }
    // Presses a button and waits until the run it starts has ended (the
    // host's start request is answered as the host does).
    bool PressAndRun(UINT button, int ms = 60000) {
        messages.Clear();
        auto* b = qobject_cast<QPushButton*>(Item(button));
        if (!b) return false;
        b->click();
        if (!WaitFor([&] { return messages.Has(RigbenchMsg::kStartRequest, 0) || StartAsked(); },
                     ms))
            return false;
        return Run(ms);
    }
    // Starts a run (or a poke) as the host does and waits for its end.
    bool Run(int ms = 60000, bool poke = false, bool bench = false) {
        messages.Clear();
        CComponentStart start;
        start.m_bBench = bench ? 1 : 0;
        const int started = poke ? m_pTest->PokeDevice(&start) : m_pTest->RunTest(&start);
        if (!started) return false;
        return WaitFor([&] { return messages.ended > 0; }, ms);
    }
    Collector messages;

private:
    bool StartAsked() {
        std::lock_guard<std::mutex> hold(messages.lock);
        for (const Collector::Seen& s : messages.got)
            if (s.code == RigbenchMsg::kStartRequest) return true;
        return false;
    }
    std::array<LIBRARY_CHECK_ST, RigbenchTables::kComponentTestRows> m_Component{};
    std::array<LIBRARY_CHECK_ST, RigbenchTables::kSystemTestRows> m_System{};
    std::unique_ptr<TestDLLLoader> m_pLoader;
    CComponentTest* m_pTest = nullptr;
    KxErrors::KxErrorT m_Result = KxErrors::e_NoError;
};

// Answers the next warning dialogs: each answer is OK (true) or Cancel; the
// texts shown are kept.
class WarningOperator : public QObject {
public:
    explicit WarningOperator(std::vector<bool> answers) : m_Answers(std::move(answers)) {
        m_Timer.setInterval(10);
        QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { Poll(); });
        m_Timer.start();
    }
    std::vector<std::string> shown;

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (!dialog || !dialog->isVisible() || dialog == m_pLast) return;
        m_pLast = dialog;
        std::string text;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            if (label->text().size() > static_cast<int>(text.size()))
                text = label->text().toStdString();
        shown.push_back(text);
        const bool ok = m_Next < m_Answers.size() ? m_Answers[m_Next++] : false;
        if (ok)
            dialog->accept();
        else
            dialog->reject();
    }
    std::vector<bool> m_Answers;
    std::size_t m_Next = 0;
    QTimer m_Timer;
    QPointer<QDialog> m_pLast;
};

} // namespace pagetest

namespace pagetest {

// Saves a picture of the widget where PAGE_SCREENSHOTS says (the screenshot
// run under a virtual X server), else into the temporary folder; the path.
inline std::string SaveScreenshot(QWidget* widget, const char* name) {
    const char* target = std::getenv("PAGE_SCREENSHOTS");
    const char* temp = std::getenv("TMPDIR");
    const std::string folder = target && *target ? target : (temp && *temp ? temp : "/tmp");
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name;
    widget->resize(widget->sizeHint().expandedTo(QSize(560, 320)));
    widget->show();
    QApplication::processEvents();
    const QPixmap shot = widget->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    return path;
}

} // namespace pagetest

namespace pagetest {

// The process's log lines, kept while a test runs: install a KxLogStreamC
// with WriteHook and LevelHook. OnLine is called with each line on the
// thread that logs it, before that thread goes on.
struct LogLines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> onLine;
};
inline LogLines& Logged() {
    static LogLines lines;
    return lines;
}
inline void WriteHook(unsigned, int, char* text) {
    const std::string line = text ? text : "";
    std::function<void(const std::string&)> call;
    {
        std::lock_guard<std::mutex> hold(Logged().lock);
        Logged().lines.push_back(line);
        call = Logged().onLine;
    }
    if (call) call(line);
}
inline unsigned LevelHook() {
    return 100;
}
inline bool WasLogged(const std::string& part) {
    std::lock_guard<std::mutex> hold(Logged().lock);
    for (const std::string& line : Logged().lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}
inline void ClearLogged() {
    std::lock_guard<std::mutex> hold(Logged().lock);
    Logged().lines.clear();
    Logged().onLine = nullptr;
}
inline void OnLogged(std::function<void(const std::string&)> call) {
    std::lock_guard<std::mutex> hold(Logged().lock);
    Logged().onLine = std::move(call);
}

} // namespace pagetest
