// The exposer's tables and records without a board: the error code sets,
// the device error map, the call-back error map, the progress states and
// the job record's defaults and printer; and an exposer whose transport is
// refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../common/utils/tests/log_capture.h"
#include "../../calibration/tests/idle_transport.h"
#include "KxExposer.h"

namespace {

using E = KxErrors::KxErrorT;

TEST(ExposerCodeSets, ZeroAndTheirMembers) {
    struct {
        int32_t code;
        int notError, stopped, signalled, timeOut;
    } rows[] = {
        {0, 1, 1, 0, 0},     {21025, 1, 1, 0, 0}, {21026, 1, 0, 0, 0}, {21007, 0, 1, 0, 0},
        {36893, 0, 1, 0, 0}, {23049, 0, 1, 0, 0}, {20483, 0, 0, 1, 0}, {33338, 0, 0, 1, 0},
        {40988, 0, 0, 1, 0}, {2013, 0, 0, 0, 1},  {39438, 0, 0, 0, 1}, {37389, 0, 0, 0, 1},
        {20482, 0, 0, 0, 0}, {149, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(KxExposerC::WasNotAnError(E(r.code)), r.notError);
        EXPECT_EQ(KxExposerC::WasDeviceStopped(E(r.code)), r.stopped);
        EXPECT_EQ(KxExposerC::WasDeviceSignalled(E(r.code)), r.signalled);
        EXPECT_EQ(KxExposerC::IsTimeOut(E(r.code)), r.timeOut);
    }
}

TEST(ExposerMapError, DeviceTimeOutsAndMissingStatus) {
    LogCapture log;
    struct {
        int32_t err;
        unsigned device;
        int32_t mapped;
    } rows[] = {
        {2013, 0x2, 37389},    {20482, 0x2, 21002},    {2013, 0x10, 38160},    {20482, 0x10, 21775},
        {2013, 0x40, 39183},   {20482, 0x80, 23057},   {2013, 0x400, 38695},   {2013, 0x800, 38417},
        {20482, 0x800, 20482}, {2013, 0x40000, 38167}, {2013, 0x80000, 36907}, {0, 0x10, 0},
        {2013, 0x10000, 2013}, {555, 0x2, 555},
    };
    for (const auto& r : rows)
        EXPECT_EQ(KxExposerC::MapError(E(r.err), r.device), E(r.mapped))
            << r.err << " " << r.device;
    EXPECT_TRUE(LogCapture::Contains("No map for device: "));
    EXPECT_TRUE(LogCapture::Contains("Bad error for: OffsetTimer"));
    EXPECT_EQ(KxExposerC::CreateError(KxExposerC::EXPOSE, KxErrors::e_CommandTimedOut),
              KxErrors::e_KxExposer_ExposeTimedOut);
    EXPECT_EQ(KxExposerC::CreateError(KxExposerC::LASER_CALIBRATE, KxErrors::e_CommandTimedOut),
              KxErrors::e_KxExposer_LaserCalibrate_TimedOut);
    EXPECT_EQ(KxExposerC::CreateError(KxExposerC::UNWIND_ENGINE, KxErrors::e_CommandTimedOut),
              KxErrors::e_CommandTimedOut);
}

TEST(ExposerProgress, QuartersOfThePage) {
    struct {
        double percent;
        int state;
    } rows[] = {{0.0, 11},  {24.9, 11}, {25.0, 12},  {49.9, 12},  {50.0, 13},
                {75.0, 14}, {99.9, 14}, {100.0, 15}, {250.0, 15}, {-3.0, 11}};
    for (const auto& r : rows)
        EXPECT_EQ(KxExposerC::ProgressState(r.percent), r.state) << r.percent;
}

TEST(ExposeData, DefaultsAndTheRecordPrinter) {
    KxExposerC::ExposeDataC d;
    EXPECT_EQ(d.m_PlateThicknessMM, 0.2);
    EXPECT_EQ(d.m_LaserPower_Percent, 100.0);
    EXPECT_EQ(d.m_LaserCalibrateTimeoutMS, 20000u);
    EXPECT_EQ(d.m_ExtraScrubDistanceMM, 2.0);
    EXPECT_EQ(d.m_nReservedCount, 1);
    EXPECT_EQ(d.m_ReservedLength, 26.0);
    EXPECT_EQ(d.m_nResolutionUnits, 2u);
    EXPECT_EQ(d.m_nFastScanResolution, 2540u);
    EXPECT_EQ(d.m_pImageName, nullptr);

    LogCapture log;
    LogCapture::SetLevel(100);
    {
        KxLogStreamC stream;
        KxSetMessageLevel(stream, 6);
        stream << d;
    }
    const auto lines = LogCapture::Take();
    int fields = 0, falses = 0;
    for (const std::string& line : lines) {
        if (line.find("KxExposerC::ExposeData: m_") != std::string::npos) ++fields;
        if (line.find(" = FALSE") != std::string::npos &&
            line.find("ExposeData: m_") != std::string::npos)
            ++falses;
    }
    EXPECT_EQ(fields, 26);
    EXPECT_EQ(falses, 21);
    std::string all;
    for (const std::string& line : lines)
        all += line;
    EXPECT_NE(all.find("m_PlateThicknessMM = 0.2"), std::string::npos);
    EXPECT_NE(all.find("m_LaserPower_Percent = 100"), std::string::npos);
    EXPECT_NE(all.find("KxDeviceC::VideoExposeDataC = {"), std::string::npos);
}

TEST(ExposeData, CopiesAreIndependent) {
    KxExposerC::ExposeDataC a;
    a.m_nTopMargin = 7;
    a.GetPrivateData().m_Sector = 3;
    KxExposerC::ExposeDataC b = a;
    a.m_nTopMargin = 9;
    a.GetPrivateData().m_Sector = 4;
    EXPECT_EQ(b.m_nTopMargin, 7u);
    EXPECT_EQ(b.GetPrivateData().m_Sector, 3u);
}

// A start or an initialise on a transport that the exposer refuses ends
// with the transport check's code. A refused start is ended by its own
// error; a refused initialise is not ended there, so the exposer's
// destruction ends it with an abort. Either end finds no worker event to
// signal and refuses the unwind, and the exposer goes away cleanly.
TEST(ExposerRefusedTransport, StartAndInitialiseEndWithTheTransportsCode) {
    IdleTransportC notUsb;
    const struct {
        const char* name;
        BuslinkC* transport;
        E expected;
    } transports[] = {{"none", nullptr, KxErrors::e_NullObjectProvided},
                      {"not a USB transport", &notUsb, KxErrors::e_Transport_InvalidObject}};
    for (const auto& t : transports) {
        SCOPED_TRACE(t.name);
        {
            LogCapture capture;
            auto exposer = std::make_unique<KxExposerC>(t.transport, nullptr, nullptr, nullptr);
            KxExposerC::ExposeDataC job;
            EXPECT_EQ(exposer->StartExpose(job, nullptr), t.expected);
            EXPECT_TRUE(LogCapture::Contains("m_hOperateEvt not created"));
            // The refused start's end is over (no unwind can run): a later
            // stop ends at once rather than wait minutes for it and answer
            // 36906.
            EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
            EXPECT_NE(exposer->StopExpose(1), KxErrors::e_KxExposer_TimedOut_AlreadyStopping);
            exposer.reset();
        }
        {
            LogCapture capture;
            auto exposer = std::make_unique<KxExposerC>(t.transport, nullptr, nullptr, nullptr);
            EXPECT_EQ(exposer->Initialise(0, 0, nullptr, nullptr), t.expected);
            EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_NONE);
            EXPECT_FALSE(LogCapture::Contains("m_hOperateEvt not created"));
            exposer.reset();
            // The destructor's abort ran: its unwind was refused.
            EXPECT_TRUE(LogCapture::Contains("m_hOperateEvt not created"));
        }
    }
}

} // namespace
