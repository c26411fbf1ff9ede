// The calibration run against the simulated controller board; the witnesses
// are the board's EEPROM, the files and the boxes the engineer saw.
#include <filesystem>

#include "calrun_fixture.h"

using namespace calpage;
using namespace calpage::testing;
using KxErrors::KxErrorT;

TEST_F(CalRunBoardTest, LoadShowsTheEngineValuesAndNamesTheArchive) {
    ASSERT_EQ(Do(kOpLoad), 0);
    EXPECT_EQ(recorder.status, std::vector<unsigned>{kStrLoadedOk});
    EXPECT_EQ(recorder.alerts, std::vector<unsigned>{kStrLoading});
    EXPECT_EQ(working.GetNominalDrumRadiusMM(), EepromDouble(41));
    EXPECT_EQ(working.GetNominalDrumRadiusMM(), 270.0);
    EXPECT_EQ(working.GetDrumStartAngle(), 165.0);
    EXPECT_STREQ(working.GetIdentity(), "Zt");
    EXPECT_EQ(working.GetSleepTimeWord(), 20);
    EXPECT_EQ(run->HaveRevert(), 1);
    EXPECT_GE(recorder.shown, 1);
    EXPECT_EQ(run->m_OpCode.load(), kOpIdle);

    // The archive name of an identity, the host's version and the day.
    working.SetIdentity("PS-0042");
    run->m_Day = 15, run->m_Month = 3, run->m_Year = 2007;
    run->RebuildArchiveName(false);
    EXPECT_EQ(run->m_ArchivePath, dir.file("PS-0042_4_2_1_enginecal_15032007.txt"));
}

TEST_F(CalRunBoardTest, RetrieveThenSaveWritesTheEngineAndTheFrontGap) {
    LoadAndArchive();
    const std::string file = MakeFile("clamp.txt", {{"m_PlateInClampLengthMM", "12.5"}});
    run->m_RetrievePath = file;
    boxes.answers = {plat::kIdYes};
    ASSERT_EQ(Do(kOpRetrieve), 0);
    EXPECT_EQ(boxes.Ids(), std::vector<unsigned>{kStrRetrievedAskSave});
    EXPECT_EQ(recorder.status, std::vector<unsigned>{kStrSavedOk});
    EXPECT_EQ(EepromDouble(57), 12.5);
    EXPECT_EQ(run->RevertCopy().GetPlateInClampLengthMM(), 12.5);
    EngineCalibrationC registryCopy;
    registryCopy.SetGUID(working.GetGUID());
    ASSERT_EQ(registryCopy.LoadFromRegistry(), 0);
    EXPECT_EQ(registryCopy.GetPlateInClampLengthMM(), 12.5);
    EXPECT_NE(PlotterCfg().find("MIN_FRONT_GAP\t 12.5"), std::string::npos) << PlotterCfg();
    EXPECT_NE(recorder.log.find("MIN_FRONT_GAP modified from: 0, to: 12.5, in file: " +
                                dir.file("plotter.cfg")),
              std::string::npos)
        << recorder.log;
    // The retrieved file names the archive.
    EXPECT_EQ(run->m_ArchivePath, dir.file("clamp.txt"));

    // An archive writes the file and the front gap, never the engine.
    const auto eeprom = Eeprom();
    working.SetPlateInClampLengthMM(20.0);
    run->m_ArchivePath = dir.file("only-file.txt");
    ASSERT_EQ(Do(kOpArchive), 0);
    std::ifstream written(run->m_ArchivePath);
    std::stringstream text;
    text << written.rdbuf();
    EXPECT_NE(text.str().find("m_PlateInClampLengthMM = \"20\""), std::string::npos);
    EXPECT_EQ(Eeprom(), eeprom);
    EXPECT_NE(PlotterCfg().find("MIN_FRONT_GAP\t 20"), std::string::npos) << PlotterCfg();
}

// With no board every load and save fails with the transport's error and
// changes nothing: not the working calibration, not the archive file, not
// "plotter.cfg". A failed load still names the archive afresh.
TEST_F(CalRunBoardTest, WithNoBoardLoadsAndSavesFailAndChangeNothing) {
    LoadAndArchive();
    const std::string file = MakeFile("other.txt", {{"m_NominalDrumRadiusMM", "250"}});
    const std::string cfg = PlotterCfg();
    board.reset();
    const struct {
        const char* what;
        int code;
    } cases[] = {{"retrieve", kOpRetrieve},
                 {"defaults", kOpDefaults},
                 {"revert", kOpRevert},
                 {"archive", kOpArchive},
                 {"load", kOpLoad}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder = RecordingHost();
        KxErrorC::ClearStack();
        run->m_RetrievePath = file;
        run->m_ArchivePath = dir.file("never.txt");
        EXPECT_NE(Do(c.code), 0);
        EXPECT_EQ(working.GetNominalDrumRadiusMM(), 270.0);
        EXPECT_EQ(working.IsDefaultValues(), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("never.txt")));
        EXPECT_TRUE(recorder.status.empty());
        ASSERT_EQ(recorder.errors.size(), 1u);
        EXPECT_EQ(recorder.errors[0], c.code == kOpArchive ? kStrSaveError : kStrLoadError);
        KxErrorC* top = KxErrorC::GetStack();
        std::unique_ptr<char[]> stack(top ? top->ToString(false, false) : nullptr);
        EXPECT_NE(std::string(stack ? stack.get() : "").find("CcalpageFrame::GetControlDevices()"),
                  std::string::npos);
    }
    // A save without a board ends with the device start's error; the text
    // the operator sees is the run's own failure, not a save error.
    recorder = RecordingHost();
    EXPECT_NE(Do(kOpSave), 0);
    EXPECT_TRUE(recorder.errors.empty());
    // The failed retrieve named the archive after the file.
    recorder = RecordingHost();
    run->m_RetrievePath = file;
    EXPECT_NE(Do(kOpRetrieve), 0);
    EXPECT_EQ(run->m_ArchivePath, dir.file("other.txt"));
    EXPECT_EQ(PlotterCfg(), cfg);
}

// "plotter.cfg" that cannot be opened: the engine holds the saved values,
// and the run fails as a save failure with the file named on the stack.
TEST_F(CalRunBoardTest, ASaveWhoseFrontGapCannotBeWrittenIsASaveFailure) {
    ASSERT_EQ(Do(kOpLoad), 0);
    std::filesystem::remove(dir.file("plotter.cfg"));
    working.SetPlateInClampLengthMM(14.5);
    recorder.status.clear();
    const KxErrorT rc = Do(kOpSave);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(EepromDouble(57), 14.5);
    EXPECT_EQ(recorder.errors, std::vector<unsigned>{kStrSaveError});
    EXPECT_TRUE(recorder.status.empty());
    KxErrorC* top = KxErrorC::GetStack();
    char* stack = top ? top->ToString(false, false) : nullptr;
    EXPECT_NE(std::string(stack ? stack : "").find("while saving to: plotter.cfg"),
              std::string::npos);
    delete[] stack;
}

struct WriteCountCase {
    uint32_t writes;
    bool warns;
};
class CalRunWriteCount : public CalRunBoardTest,
                         public ::testing::WithParamInterface<WriteCountCase> {
protected:
    void SetUp() override { StartBoard({"eeprom_writes=" + std::to_string(GetParam().writes)}); }
};

TEST_P(CalRunWriteCount, WarnsWhenFewerThanTenWritesRemain) {
    ASSERT_EQ(Do(kOpLoad), 0);
    ASSERT_EQ(EepromWrites(), GetParam().writes);
    ASSERT_EQ(Do(kOpSave), 0);
    if (GetParam().warns)
        EXPECT_EQ(boxes.Ids(), std::vector<unsigned>{kStrWriteLimit});
    else
        EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(recorder.status.back(), kStrSavedOk);
    EXPECT_EQ(EepromWrites(), GetParam().writes + 1);
}
INSTANTIATE_TEST_SUITE_P(Counts, CalRunWriteCount,
                         ::testing::Values(WriteCountCase{99991, true},
                                           WriteCountCase{99990, false}));

TEST_F(CalRunBoardTest, SavePromptsForAnotherGuidAndAnOlderVersion) {
    LoadAndArchive();
    const auto eeprom = Eeprom();

    // Another engine's file: asked, No cancels, nothing written.
    run->m_RetrievePath =
        MakeFile("other.txt", {{"m_GUID", "{11111111-2222-4333-8444-555555555555}"}});
    boxes.answers = {plat::kIdYes, plat::kIdNo};
    ASSERT_EQ(Do(kOpRetrieve), 0);
    EXPECT_EQ(boxes.Ids(), (std::vector<unsigned>{kStrRetrievedAskSave, kStrGuidMismatch}));
    EXPECT_EQ(recorder.status.back(), kStrSaveCancelled);
    EXPECT_EQ(Eeprom(), eeprom);

    // A sub-class 7 file: Yes transforms and saves.
    boxes.texts.clear();
    run->m_RetrievePath = MakeFile("seven.txt", {{"m_SubClassVersion", "7"}});
    boxes.answers = {plat::kIdYes, plat::kIdYes};
    ASSERT_EQ(Do(kOpRetrieve), 0);
    EXPECT_EQ(boxes.Ids(), (std::vector<unsigned>{kStrRetrievedAskSave, kStrNotLatestSave}));
    EXPECT_EQ(working.GetSubClassVersion(), 8u);
    EXPECT_EQ(recorder.status.back(), kStrSavedOk);

    // No keeps version 7, which differs from the engine's: asked again.
    boxes.texts.clear();
    boxes.answers = {plat::kIdYes, plat::kIdNo, plat::kIdNo};
    ASSERT_EQ(Do(kOpRetrieve), 0);
    EXPECT_EQ(boxes.Ids(), (std::vector<unsigned>{kStrRetrievedAskSave, kStrNotLatestSave,
                                                  kStrVersionMismatch}));
    EXPECT_EQ(recorder.status.back(), kStrSaveCancelled);
}

TEST_F(CalRunBoardTest, AWrongTypeFileKeepsTheWorkingCalibration) {
    LoadAndArchive();
    working.SetNominalDrumRadiusMM(271.5);
    run->m_RetrievePath =
        MakeFile("plate.txt", {{"m_Type", "2"}, {"m_NominalDrumRadiusMM", "250"}});
    // The engine library refuses a record of another sub-class (9302): a
    // load failure like any other, with the library's text on the stack.
    EXPECT_EQ(Do(kOpRetrieve), KxErrors::KxErrorT(9302));
    EXPECT_TRUE(boxes.Ids().empty());
    EXPECT_EQ(recorder.errors, std::vector<unsigned>{kStrLoadError});
    KxErrorC* top = KxErrorC::GetStack();
    std::unique_ptr<char[]> stack(top ? top->ToString(false, false) : nullptr);
    EXPECT_NE(std::string(stack ? stack.get() : "").find("sub-class type"), std::string::npos);
    EXPECT_EQ(working.GetNominalDrumRadiusMM(), 271.5);
    EXPECT_EQ(run->RevertCopy().GetNominalDrumRadiusMM(), 270.0);
}

class CalRunBlankHeader : public CalRunBoardTest {
protected:
    void SetUp() override {
        imageKind = "3";
        StartBoard({});
    }
};

TEST_F(CalRunBlankHeader, OffersTheHeaderDialogAndAsksBeforeSavingDefaults) {
    recorder.headerAnswer = kHeaderDefaults;
    ASSERT_EQ(Do(kOpLoad), 0);
    EXPECT_EQ(recorder.headerDialogs, 1);
    EXPECT_EQ(working.IsDefaultValues(), 1);
    EXPECT_EQ(recorder.status.back(), kStrLoadedOk);

    const auto blank = Eeprom();
    // The engine's record cannot be read: its GUID and version count as the
    // working record's, so only the defaults are asked about.
    boxes.answers = {plat::kIdNo};
    ASSERT_EQ(Do(kOpSave), 0);
    EXPECT_EQ(boxes.Ids(), std::vector<unsigned>{kStrSaveDefaults});
    EXPECT_EQ(recorder.status.back(), kStrSaveCancelled);
    EXPECT_EQ(Eeprom(), blank);

    boxes.texts.clear();
    boxes.answers = {plat::kIdYes};
    ASSERT_EQ(Do(kOpSave), 0);
    EXPECT_EQ(boxes.Ids(), std::vector<unsigned>{kStrSaveDefaults});
    EXPECT_EQ(recorder.status.back(), kStrSavedOk);
    EXPECT_EQ(EepromDouble(41), 270.0);
    EXPECT_EQ(Eeprom(kImage + 16, 4), (std::vector<unsigned char>{2, 0, 0, 0}));
    EXPECT_NE(recorder.log.find("User elected to save default values to engine"),
              std::string::npos);
}

TEST_F(CalRunBoardTest, AFailingBoardIsListedInTheProblemText) {
    ASSERT_EQ(Do(kOpLoad), 0);
    ASSERT_TRUE(board->Knob("eeprom_verify_mismatch", "1"));
    EXPECT_NE(Do(kOpSave), 0);
    EXPECT_EQ(recorder.errors.back(), kStrSaveError);
    const std::string& problem = run->LastProblemText();
    EXPECT_EQ(
        problem.rfind(std::string("A problem was encountered saving to the following boards:"), 0),
        0u)
        << problem;
    EXPECT_NE(problem.find("ShutterC..........."), std::string::npos) << problem;
    EXPECT_NE(problem.find(CalString(kStrSavedTail)), std::string::npos);
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_EQ(boxes.texts.back(), problem);
}

TEST(CalListenerText, DotsFillToColumnNineteen) {
    const struct {
        const char* name;
        std::size_t dots;
    } cases[] = {{"ShutterC", 11},
                 {"ABCDEFGHIJKLMNOPQR", 1},
                 {"ABCDEFGHIJKLMNOPQRSTUVWXY", 2},
                 {nullptr, 12}};
    for (const auto& c : cases) {
        const std::string line = CalListener::ProblemLine(c.name, KxErrors::KxErrorT(2013));
        const std::string name = c.name ? c.name : "Unknown";
        EXPECT_EQ(line.substr(0, name.size() + c.dots), name + std::string(c.dots, '.'));
        EXPECT_NE(line[name.size() + c.dots], '.');
        EXPECT_EQ(line.back(), '\n');
    }
}

// A record whose load reports the EEPROM status time-out the library never
// gives on this board: the run keeps what it read.
class TimeOutRun : public CalRun {
public:
    using CalRun::CalRun;

protected:
    KxErrorT LoadRecord(EngineCalibrationC& cal, const char* path) override {
        const KxErrorT r = CalRun::LoadRecord(cal, path);
        if (r) return r;
        cal.SetNominalDrumRadiusMM(268.0);
        return kEepromStatusTimeOut;
    }
};

TEST_F(CalRunBoardTest, AnEepromStatusTimeOutStillReplacesTheWorkingCalibration) {
    TimeOutRun timeOut(working, recorder);
    timeOut.m_OpCode = kOpLoad;
    EXPECT_EQ(timeOut.Run(), kEepromStatusTimeOut);
    EXPECT_EQ(working.GetNominalDrumRadiusMM(), 268.0);
    EXPECT_EQ(timeOut.HaveRevert(), 1);
    EXPECT_EQ(recorder.errors, std::vector<unsigned>{kStrLoadError});
}
