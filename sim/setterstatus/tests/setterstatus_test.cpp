// The engine-status stand-in: the error states and the state of each error
// code agree with the table the engine library relies on, and the recorder
// keeps what a listener hears in order.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "KxLibrary.h"
#include "KxMagic.h"
#include "StatusMonitorCommon.h"
#include "StatusRecorder.h"

namespace {

using SM = StatusMonitorCommonC;

TEST(StatusMonitorCommon, ErrorStatesAreExactlyTheAlertStates) {
    const std::set<int> errors = {2, 4, 7, 10, 16, 17, 19, 22, 32, 38};
    // The states the engine library sends or tests and every value around them.
    for (int value = 0; value <= 45; ++value) {
        SCOPED_TRACE(value);
        EXPECT_EQ(SM::IsErrorState(static_cast<SM::StateT>(value)), errors.count(value) ? 1 : 0);
    }
    struct {
        int value;
        SM::StateT state;
    } const named[] = {{0, SM::ENGINE_READY},
                       {11, SM::EXPOSING_0},
                       {12, SM::EXPOSING_25},
                       {13, SM::EXPOSING_50},
                       {14, SM::EXPOSING_75},
                       {15, SM::EXPOSING_100},
                       {23, SM::WAITING_CLOSE_COVER},
                       {24, SM::WAITING_USER_LOAD_PLATE},
                       {25, SM::WAITING_USER_UNLOAD_PLATE},
                       {26, SM::PLATE_LOADED},
                       {27, SM::HEAD_REFERENCING},
                       {28, SM::LASER_CALIBRATING},
                       {37, SM::PLATE_BAD_REGISTER},
                       {41, SM::ENGINE_NOT_READY}};
    for (const auto& row : named) {
        EXPECT_EQ(static_cast<int>(row.state), row.value);
        EXPECT_NE(SM::StateName(row.state), nullptr);
    }
}

TEST(StatusMonitorCommon, EveryNamedStateHasItsOwnReadableText) {
    std::set<std::string> texts;
    for (int value = -1; value <= 45; ++value) {
        const auto state = static_cast<SM::StateT>(value);
        std::ostringstream out;
        SM::GetEngineStateMessage(out, state);
        ASSERT_FALSE(out.str().empty()) << value;
        if (SM::StateName(state))
            EXPECT_TRUE(texts.insert(out.str()).second) << "shared text: " << out.str();
        else
            EXPECT_EQ(out.str(), "Unknown engine state " + std::to_string(value));
    }
    std::ostringstream ready;
    SM::GetEngineStateMessage(ready, SM::ENGINE_READY);
    EXPECT_EQ(ready.str(), "Engine ready");
}

TEST(StatusMonitorCommon, MapToStateTable) {
    struct {
        int32_t code;
        SM::StateT state;
    } const table[] = {
        {0, SM::ENGINE_READY},
        {20516, SM::ENGINE_NOT_READY},      // the engine is not ready yet
        {20483, SM::ERROR_COVER},           // cover monitor signalled
        {2013, SM::ERROR_GENERAL},          // command timed out
        {2001, SM::ERROR_GENERAL},          // allocation
        {0x20000005, SM::ERROR_GENERAL},    // a system error
        {20736, SM::ERROR_PLATE_CLAMP},     // arm clamp
        {21013, SM::ERROR_BALL_SCREW},      // ball screw busy
        {21020, SM::ERROR_BALL_SCREW},      // ball screw position not known
        {21260, SM::ERROR_PLATE_CLAMP},     // clamp
        {21760, SM::ERROR_LASER},           // laser
        {22019, SM::ERROR_SPINNER},         // offset timer
        {22300, SM::ERROR_PLATE_TRANSPORT}, // pressure roller
        {22784, SM::ERROR_LASER},           // shutter
        {23040, SM::ERROR_SPINNER},         // spinner
        {23552, SM::ERROR_VACUUM},          // vacuum
        {23808, SM::ERROR_VACUUM},          // vacuum sequencer
        {24064, SM::ERROR_CALIBRATION},     // beam power meter
        {24320, SM::ERROR_COMMUNICATION},   // video device
        {32768, SM::ERROR_COMMUNICATION},   // EEPROM
        {32816, SM::ERROR_COMMUNICATION},   // call-back checks
        {33338, SM::ERROR_GENERAL},         // the device was told to die
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.code);
        const SM::StateT state = SM::MapToState(static_cast<KxErrors::KxErrorT>(row.code));
        EXPECT_EQ(state, row.state);
        // Every failure other than "not ready" shows as a fault.
        const bool fault = row.code != 0 && row.code != 20516;
        EXPECT_EQ(SM::IsErrorState(state), fault ? 1 : 0);
    }
}

TEST(StatusRecorder, KeepsWhatTheListenerHearsInOrder) {
    StatusRecorderC recorder;
    SM::StatusNotificationListenerC& listener = recorder; // called as the sender does
    EXPECT_EQ(listener.NotifyStateChange(SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError), 0);
    EXPECT_EQ(listener.NotifyStateProgress(25.0), 0);
    EXPECT_EQ(listener.NotifyInfo(SM::MSG_ENGINE_IDENTITY, "ZAD-1"), 0);
    EXPECT_EQ(listener.NotifyPlateInfo(SM::EngineAreaC(0, 0, 500, 400), 0.3, 1, 80.0, "m", "c"), 0);
    recorder.SetAnswer(KxErrors::e_CommandTimedOut);
    EXPECT_EQ(listener.NotifyStateChange(SM::ERROR_LASER, KxErrors::e_CommandTimedOut),
              KxErrors::e_CommandTimedOut);

    EXPECT_EQ(recorder.States(),
              (std::vector<SM::StateT>{SM::WAITING_USER_LOAD_PLATE, SM::ERROR_LASER}));
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].kind, StatusRecorderC::EventT::Progress);
    EXPECT_DOUBLE_EQ(events[1].value, 25.0);
    EXPECT_EQ(events[2].code, 90u);
    EXPECT_EQ(events[2].text, "ZAD-1");
    EXPECT_DOUBLE_EQ(events[3].area.m_X1, 500.0);
    EXPECT_EQ(events[4].error, KxErrors::e_CommandTimedOut);
    recorder.Clear();
    EXPECT_TRUE(recorder.States().empty());
}

TEST(StatusRecorder, ManyThreadsLoseNothing) {
    StatusRecorderC recorder;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                (void)recorder.NotifyStateChange(SM::PLATE_LOADED, KxErrors::e_NoError);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(recorder.States().size(), 1000u);
}

TEST(SetterStatusLibrary, ReportsItsOwnTagToTheStartUpCheck) {
    // The library links the foundation, which has a KxGetMagic of its own:
    // the check must find the one inside this library.
    plat::Module library;
    ASSERT_TRUE(KxLoadSuiteLibrary(library, "setterstatus.dll")) << library.error();
    auto magic = library.own_function<KxGetMagicFnT>("KxGetMagic");
    ASSERT_NE(magic, nullptr);
    uint64_t tag = 0;
    EXPECT_EQ(magic(nullptr, &tag), KxErrors::e_NoError);
    EXPECT_EQ(tag, KxMagic::kSetterStatus);
    EXPECT_EQ(magic("any", nullptr), KxErrors::e_BadCommandLineArguments);

    LIBRARY_CHECK_ST rows[] = {
        {"setterstatus.dll", nullptr, KxMagic::kSetterStatus, 0, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(KxDLLTestMagic(nullptr, rows, 1), KxErrors::e_NoError);
    EXPECT_EQ(rows[0].verified, 1u);
}

} // namespace
