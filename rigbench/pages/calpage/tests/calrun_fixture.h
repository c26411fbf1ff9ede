/*
 * Lets a test drive a calibration run from start to end without hardware, dialogs or waiting.
 * StartBoard() brings up a simulated board, builds the run on the shared working record and
 * recorder, and points its files into a temporary folder. A test then scripts the box answers,
 * calls Do() with an operation code, and compares the recorder, the boxes, the files and the
 * EEPROM with what it expects. MakeFile() edits text that LoadAndArchive() has captured, so that
 * call has to come first.
 */
#pragma once
// The calibration run against the simulated controller board: a host that
// records what the run reports, the notifier's boxes answered from a script,
// and helpers that read the board's EEPROM.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../engine/usb/tests/sim_board.h"
#include "CalRun.h"
#include "CalStrings.h"
#include "KxErrorC.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "rigbench/RigbenchParams.h"

namespace calpage::testing {

// Base address for the EEPROM helpers, which add a field's offset to it: offset 41 is read from
// 0xFCC9.
constexpr unsigned kImage = 0xFCA0;

class RecordingHost : public CalRunHostI {
public:
    void Status(unsigned id) override { status.push_back(id); }
    void AlertStatus(unsigned id) override { alerts.push_back(id); }
    void ErrorStatus(unsigned id) override { errors.push_back(id); }
    // The path is written only for the retrieve answer; with another answer the caller's string
    // stays as it was.
    int HeaderDialog(std::string& path) override {
        ++headerDialogs;
        if (headerAnswer == kHeaderRetrieve) path = headerPath;
        return headerAnswer;
    }
    void ShowCalibration() override { ++shown; }
    void Log(const char* kind, const std::string& text) override { log += kind + text + "\n"; }
    // Returns at once, so the run's waits cost a test no time.
    void Pause(unsigned long) override {}

    std::vector<unsigned> status, alerts, errors;
    int headerDialogs = 0;
    int headerAnswer = kHeaderCancel;
    std::string headerPath;
    int shown = 0;
    std::string log;
};

// Boxes: each text is recorded; answers come from the script in order, then
// the box's default.
class ScriptedBoxes {
public:
    // The handler captures this, so the object must stay where it is until the destructor puts the
    // previous handler back.
    ScriptedBoxes() {
        previous_ = plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned flags) {
                texts.push_back(text);
                if (answers.empty()) return plat::default_answer(flags);
                const int answer = answers.front();
                answers.pop_front();
                return answer;
            });
    }
    ~ScriptedBoxes() { plat::set_message_box_handler(previous_); }
    // The ids of the string table whose texts were shown, in order (0 for a
    // text of no id).
    std::vector<unsigned> Ids() const {
        std::vector<unsigned> ids;
        for (const std::string& text : texts) {
            unsigned found = 0;
            // The lowest matching id wins, so two ids with the same text are both reported as the
            // lower one.
            for (unsigned id = 1; id < 140 && !found; ++id)
                if (text == CalString(id)) found = id;
            ids.push_back(found);
        }
        return ids;
    }
    std::deque<int> answers;
    std::vector<std::string> texts;

private:
    plat::MessageBoxHandler previous_;
};

class CalRunBoardTest : public ::testing::Test {
protected:
    void SetUp() override { StartBoard({}); }

    // The old run goes before its board, and the new run is built only once the board is ready.
    // The working record is not reset here.
    void StartBoard(std::vector<std::string> knobs) {
        run.reset();
        board.reset();
        board = std::make_unique<SimBoard>(knobs);
        ASSERT_TRUE(board->Up());
        ASSERT_TRUE(board->Knob("speed", "20"));
        ASSERT_TRUE(board->Knob("eeprom_image", imageKind));
        ASSERT_TRUE(board->WaitReady());
        host = std::make_unique<CRigbenchParams>();
        run = std::make_unique<CalRun>(working, recorder);
        run->m_PlotterFolder = dir.path();
        // The host's plotter configuration, without the front gap yet.
        std::ofstream(dir.file("plotter.cfg")) << "DRUM_SPEED\t 400\r\n";
        run->m_ArchivePath = dir.file("engine.txt");
        run->m_RetrievePath = run->m_ArchivePath;
        run->m_Version = "4.2.1";
        // The error stack is static, so entries of an earlier test would otherwise show up in this
        // one's.
        KxErrorC::ClearStack();
    }
    void TearDown() override {
        run.reset();
        host.reset();
        board.reset();
    }

    KxErrors::KxErrorT Do(int code) {
        run->m_OpCode = code;
        return run->Run();
    }

    std::vector<unsigned char> Eeprom(unsigned address = kImage, unsigned length = 222) const {
        return board->Dump("eeprom", address, length);
    }
    // Gives 0 when the dump comes back short, so a failed read looks like a stored zero.
    double EepromDouble(unsigned offset) const {
        const auto bytes = Eeprom(kImage + offset, 8);
        double d = 0;
        if (bytes.size() == 8) std::memcpy(&d, bytes.data(), 8);
        return d;
    }
    // The counter is stored low byte first: 97 86 01 00 in hex gives 0x18697, which is 99991. The
    // top byte is widened to unsigned before the shift to keep it out of the sign bit.
    uint32_t EepromWrites() const {
        const auto b = Eeprom(kImage + 37, 4);
        return b.size() == 4 ? b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24
                             : 0;
    }

    // A calibration file: the archive of what the board holds, with some
    // values replaced ("m_Name" = "value").
    std::string MakeFile(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& values) {
        // A key the archive lacks changes nothing and raises no error. The value serves as a regex
        // replacement, where a dollar sign has a special meaning.
        const std::string path = dir.file(name);
        std::string text = archiveText;
        for (const auto& [key, value] : values)
            text = std::regex_replace(text, std::regex(key + " = \"[^\"]*\""),
                                      key + " = \"" + value + "\"");
        std::ofstream(path) << text;
        return path;
    }
    // Loads the board's calibration and archives it (the text MakeFile edits).
    void LoadAndArchive() {
        ASSERT_EQ(Do(kOpLoad), 0);
        run->m_ArchivePath = dir.file("archived.txt");
        ASSERT_EQ(Do(kOpArchive), 0);
        std::ifstream in(run->m_ArchivePath);
        std::stringstream all;
        all << in.rdbuf();
        archiveText = all.str();
        ASSERT_NE(archiveText.find("m_PlateInClampLengthMM"), std::string::npos);
        // Assigned in place, because the run keeps reporting to this same object.
        recorder = RecordingHost();
    }
    std::string PlotterCfg() const {
        std::ifstream in(dir.file("plotter.cfg"));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // StartBoard() reads this, so a derived fixture sets it before that call.
    std::string imageKind = "2";
    platetest::TempDir dir{"calrun"};
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<CRigbenchParams> host;
    EngineCalibrationC working;
    RecordingHost recorder;
    ScriptedBoxes boxes;
    std::unique_ptr<CalRun> run;
    std::string archiveText;
};

} // namespace calpage::testing
