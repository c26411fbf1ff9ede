#pragma once
// A spool home for the console core's tests: Applications.cfg with two
// programs and a series group of both, Queues.cfg with "Proof" (queue 0,
// the first program) and "Plate" (queue 1, the group; errors pop up), and
// the small functions that capture message boxes and read files.
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify.h"
#include "platetest/temp.h"
#include "sgui/ConsoleLog.h"
#include "sgui/Records.h"
#include "sgui/Tables.h"

namespace consoletest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An entry line of 32 fields; the fields not given are "0".
inline std::string EntryLine(int id, int queue, const std::string& name, int state, int process = 0,
                             int priority = 4, int copies = 2, int done = 1) {
    std::vector<std::string> f(32, "0");
    f[0] = std::to_string(id);
    f[1] = std::to_string(queue);
    f[2] = name;
    f[3] = std::to_string(priority);
    f[4] = std::to_string(copies);
    f[5] = std::to_string(state);
    f[6] = "Status of " + name;
    f[10] = std::to_string(process);
    f[22] = std::to_string(done);
    f[23] = name;
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    return line;
}

// A Queues.cfg output queue line of 41 fields.
inline std::string QueueLine(const std::string& name, const std::string& hot, int app,
                             bool alert = false) {
    std::vector<std::string> f(41, " ");
    f[0] = name;
    f[1] = "0";
    f[2] = hot;
    f[3] = std::to_string(app);
    f[5] = "-3";
    f[6] = "4";
    f[7] = "1";
    for (int i = 9; i <= 13; ++i)
        f[std::size_t(i)] = "0";
    f[11] = alert ? "1" : "0";
    f[29] = "0";
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    return line;
}

// Collects message boxes for the life of the object.
class BoxCatcher {
public:
    BoxCatcher() {
        previous_ = plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned flags) {
                std::function<void(const std::string&)> on_box;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    texts_.push_back(text);
                    titles_.push_back(title);
                    flags_.push_back(flags);
                    threads_.push_back(std::this_thread::get_id());
                    on_box = on_box_;
                }
                // Not under the lock: what runs while a box is up may show
                // another box.
                if (on_box) on_box(text);
                return plat::default_answer(flags);
            });
    }
    ~BoxCatcher() { plat::set_message_box_handler(previous_); }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> g(lock_);
        return texts_;
    }
    bool Saw(const std::string& part) const {
        for (const auto& t : Texts())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    // The flags of the first box holding `part` (0 when none did).
    unsigned FlagsOf(const std::string& part) const {
        std::lock_guard<std::mutex> g(lock_);
        for (std::size_t i = 0; i < texts_.size(); ++i)
            if (texts_[i].find(part) != std::string::npos) return flags_[i];
        return 0;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock_);
        texts_.clear();
        titles_.clear();
        flags_.clear();
        threads_.clear();
    }
    // The title of the first box holding `part` ("" when none did).
    std::string TitleOf(const std::string& part) const {
        std::lock_guard<std::mutex> g(lock_);
        for (std::size_t i = 0; i < texts_.size(); ++i)
            if (texts_[i].find(part) != std::string::npos) return titles_[i];
        return "";
    }
    // The thread that showed the first box holding `part`.
    std::thread::id ThreadOf(const std::string& part) const {
        std::lock_guard<std::mutex> g(lock_);
        for (std::size_t i = 0; i < texts_.size(); ++i)
            if (texts_[i].find(part) != std::string::npos) return threads_[i];
        return {};
    }
    // Runs for every box, on the thread that shows it, while it is up.
    void OnBox(std::function<void(const std::string&)> f) {
        std::lock_guard<std::mutex> g(lock_);
        on_box_ = std::move(f);
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
    std::vector<std::string> titles_;
    std::vector<unsigned> flags_;
    std::vector<std::thread::id> threads_;
    std::function<void(const std::string&)> on_box_;
    plat::MessageBoxHandler previous_;
};

// The spool home of the tests.
struct SpoolHome {
    std::string home = platetest::MakeTempFolder("spoolhome");

    SpoolHome() {
        std::filesystem::create_directories(home + "/bin");
        std::filesystem::create_directories(home + "/hot/proof");
        std::filesystem::create_directories(home + "/hot/plate");
        std::filesystem::create_directories(home + "/logs");
        std::filesystem::create_directories(home + "/queue");
        WriteFile(home + "/bin/proofer.exe", "x");
        WriteFile(home + "/bin/imager.exe", "x");
        WriteFile(home + "/Applications.cfg",
                  "\"" + home + "/bin/proofer.exe\"::P::N::1::0::0::0::0\n" + "\"" + home +
                      "/bin/imager.exe\" -x::A::N::1::0::0::0::0\n" + "0,,1:0::A::N\n");
        WriteFile(home + "/Queues.cfg", QueueLine("Proof", "hot/proof", 0) + "\n" +
                                            QueueLine("Plate", "hot/plate", 2, true) + "\n");
        sgui::SetEngineLogPath(home + "/logs/Engine_MON.log");
    }

    std::string MoreLog() const { return ReadFile(home + "/logs/Engine_More.log"); }

    // Builds the tables; true when InitialliseQ succeeded.
    bool Load(sgui::QueueBook& book) const {
        book.settings.home = home;
        return sgui::InitialliseQ(book) == 1;
    }
};

} // namespace consoletest
