/*
 * Replaces both ends of the command code with recorders, so a test can run a command without an
 * engine or a dialog. A test fills the script queues, runs the command, then compares the recorded
 * strings, questions, boxes and launches. Records pile up until the test clears them, so one that
 * runs several commands clears between them.
 */
#pragma once
// The console program's test fixture: the core's spool home ("Proof" queue
// 0 with one program, "Plate" queue 1 with a series group of two), a book
// with jobs, a sender that records what reaches the engine, and a scripted
// command UI.
#include <deque>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "sgui/Records.h"
#include "sguiapp/JobCommands.h"

namespace apptest {

using consoletest::EntryLine;

struct Sent {
    std::vector<std::string> texts; // "3;10;7;;" as class;code;value;s1;s2
    sgui::EngineSender Sender() {
        // The lambda holds a pointer to this object, so the Sent must outlive each sender made
        // from it and must not be moved meanwhile.
        return [this](int c, int code, int v, const std::string& s1, const std::string& s2) {
            texts.push_back(std::to_string(c) + ";" + std::to_string(code) + ";" +
                            std::to_string(v) + ";" + s1 + ";" + s2);
            return 1;
        };
    }
};

// Answers in order; when the script has run out, Cancel.
class ScriptedUi : public sguiapp::CommandUi {
public:
    std::deque<int> answers;
    std::deque<uint32_t> numbers;
    std::deque<int> priorities;
    std::vector<std::string> questions;
    // Grows in step with questions: entry i tells whether question i offered its to-all button.
    std::vector<bool> to_all_enabled;
    std::vector<std::string> boxes;
    std::vector<std::vector<std::string>> launched;
    bool launch_result = true;
    bool ctrl = false;
    int abort_scope = 0;
    int process_choice = 0;

    int Next() {
        if (answers.empty()) return sguiapp::kAnswerCancel;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    int YesToAll(const std::string&, const std::string& text, bool to_all) override {
        questions.push_back(text);
        to_all_enabled.push_back(to_all);
        return Next();
    }
    int OkToAllNumber(const std::string&, const std::string& text, bool to_all,
                      uint32_t& number) override {
        questions.push_back(text);
        to_all_enabled.push_back(to_all);
        // With no number scripted, the caller's value is left as it was. A scripted one is used up
        // even when the answer is Cancel.
        if (!numbers.empty()) {
            number = numbers.front();
            numbers.pop_front();
        }
        return Next();
    }
    int OkToAllList(const std::string&, const std::string& text, bool to_all,
                    int& priority) override {
        questions.push_back(text);
        to_all_enabled.push_back(to_all);
        if (!priorities.empty()) {
            priority = priorities.front();
            priorities.pop_front();
        }
        return Next();
    }
    // Unlike the queued answers, this value is not used up and the call is not recorded.
    int AbortScope() override { return abort_scope; }
    int ChooseProcess(const sgui::QEntry&, int) override { return process_choice; }
    int Box(const std::string& text, unsigned) override {
        boxes.push_back(text);
        return 1;
    }
    bool LeftCtrlDown() override { return ctrl; }
    bool Launch(const std::vector<std::string>& argv) override {
        // Recorded before the result is given, so a start scripted to fail still shows up in
        // launched.
        launched.push_back(argv);
        return launch_result;
    }
};

struct Console {
    consoletest::SpoolHome home;
    sgui::QueueBook book;
    Sent sent;
    ScriptedUi ui;

    std::string c_home() const { return home.home; }

    explicit Console(const std::vector<std::string>& lines = {}) {
        home.Load(book);
        for (const auto& l : lines)
            book.AddQEntry(0, l);
    }
};

} // namespace apptest
