#pragma once
// A spool home for the editor's tests: the configuration files made from
// templates with the home filled in, a recorder for message boxes and a
// picture of every file below the home to compare after a save.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platetest/temp.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "spool/textfile.h"

namespace editor_test {

inline std::string Fill(std::string text, const std::string& home) {
    for (std::size_t at; (at = text.find("@HOME@")) != std::string::npos;)
        text.replace(at, 6, home);
    return text;
}

// One Spreader input queue ("Input") balancing over "Proof" and "Plate";
// "Proof" runs two programs in series and passes its jobs to "Plate".
inline const char* const kQueuesTemplate =
    "Input::0::@HOME@/In::201:: ::-3::4::1\r\n"
    "Proof::0::@HOME@/Proof::2:: ::2::4::1::@HOME@/Done::0::1::0::0::5:: :: ::0::0::0::1::1::0::"
    "-1::300::@HOME@/Timed Out Waiting::0::2:: ::0::0::0::10::0::0:: :: ::0:: ::1:: :: ::0\r\n"
    "Plate::1::@HOME@/Plate::202:: ::-3::3::2::@HOME@/Done::0::1::0::0::5:: :: ::0::0::0::1::1::0::"
    "-1::300::@HOME@/Timed Out Waiting::0::2:: ::0::0::0::10::0::0:: :: ::0:: ::1:: :: ::0\r\n";

inline const char* const kAppsTemplate = "\"@HOME@/bin/rip.exe\" -fast::A::H::1::0::0::0::0\r\n"
                                         "\"@HOME@/bin/plate\"::A::H::1::0::0::0::0\r\n"
                                         "0,,1:0::A::H";

inline const char* const kSpreaderTemplate =
    "# Spreader Configuration File\r\n\r\n# Input\r\nQUEUE_GROUP 0\r\nINPUT_QUEUE 0\r\n"
    "QUEUE_GROUP_ENABLED 1\r\nFILE_GROUP_RULE NONE\r\nJOB_REASSIGNMENT_RULE NONUSERMOVE\r\n"
    "TIME_PRIORITY_VALUE 50\r\nFILE_GROUP_PURGE_MINUTES 10\r\nMINIMUM_COPIES_SPLIT_SIZE 0\r\n"
    "MINIMUM_PAGES_SPLIT_SIZE 0\r\nOUTPUT_QUEUE 1\r\nOUTPUT_QUEUE 2\r\n\r\nDEBUG_LEVEL 0\r\n";

inline const char* const kAssociationsTemplate =
    "ProofKey : @HOME@/bin/rip.exe\r\nPlateKey : @HOME@/bin/plate\r\n";

// Job 7 waits in "Proof" (queue 1), job 8 runs in "Plate" (queue 2).
inline const char* const kEngineQueueTemplate =
    "7::1::job7.tif::4::1::0::0::1::x::y\r\n8::2::job8.tif::3::2::2::1::0::z\r\nEND OF QUEUE";

// Every file below a folder with its content.
using Picture = std::map<std::string, std::string>;
inline Picture Take(const std::string& root) {
    Picture picture;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            picture[std::filesystem::relative(entry.path(), root).string()] =
                platetest::ReadFile(entry.path().string());
    return picture;
}

// Records every box and answers with `answer`.
class Boxes {
public:
    explicit Boxes(int answer = plat::kIdNo) : answer_(answer) {
        previous_ = plat::set_message_box_handler(
            [this](const std::string& text, const std::string& caption, unsigned style) {
                texts.push_back(text);
                captions.push_back(caption);
                styles.push_back(style);
                return answer_;
            });
    }
    ~Boxes() { plat::set_message_box_handler(previous_); }
    void Answer(int answer) { answer_ = answer; }
    bool Saw(const std::string& wanted) const {
        for (const std::string& text : texts)
            if (text.find(wanted) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> texts;
    std::vector<std::string> captions; // each box's caption, in step with `texts`
    std::vector<unsigned> styles;      // each box's buttons, icon and modality

private:
    int answer_;
    plat::MessageBoxHandler previous_;
};

// Keeps beeps off the sound card while it lives, and counts them.
class QuietSound {
public:
    QuietSound()
        : sound_(std::make_shared<plat::RecordingSoundBackend>()),
          previous_(plat::set_sound_backend(sound_)) {}
    ~QuietSound() { plat::set_sound_backend(previous_); }
    std::size_t Beeps() const { return sound_->count(plat::RecordingSoundBackend::Kind::Alert); }
    void Clear() { sound_->clear(); }

private:
    std::shared_ptr<plat::RecordingSoundBackend> sound_;
    std::shared_ptr<plat::SoundBackend> previous_;
};

class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.path();
        std::filesystem::create_directories(home + "/bin");
        std::filesystem::create_directories(home + "/queue");
        std::filesystem::create_directories(home + "/state");
        platetest::WriteFile(home + "/bin/rip.exe", "");
        platetest::WriteFile(home + "/bin/plate", "");
        Write("Queues.cfg", kQueuesTemplate);
        Write("Applications.cfg", kAppsTemplate);
        Write("SPPrefs.cfg", kSpreaderTemplate);
        Write("OEMApps.cfg", kAssociationsTemplate);
        Write("queue/engine.q", kEngineQueueTemplate);
        Write("state/queues.sta", "1\r\n");
    }
    void TearDown() override { spool::SetReplaceHooksForTesting({}); }

    void Write(const std::string& name, const std::string& text) {
        platetest::WriteFile(home + "/" + name, Fill(text, home));
    }
    std::string Read(const std::string& name) const {
        return platetest::ReadFile(home + "/" + name);
    }
    std::string Expected(const char* text) const { return Fill(text, home); }

    platetest::TempDir dir{"home"};
    std::string home;
};

} // namespace editor_test
