// Expose-data records: defaults, copying, printing; the listeners' default
// answers and the computer-to-plate device's refusal of the generic record.
#include <gtest/gtest.h>

#include <sstream>

#include "../../common/utils/tests/log_capture.h"
#include "KxDMAVideoDevice.h"

using namespace KxErrors;

namespace {

using ZaD = CtPDMAVideoDeviceC::ZaDExposeDataC;

class FakeVideo : public CtPDMAVideoDeviceC {
public:
    KxErrorT SetBlackHole(int) override { return e_NoError; }
    KxErrorT GetFirmwareVersion(Kxstrstream&) override { return e_NoError; }
    KxErrorT GetName(Kxstrstream&) override { return e_NoError; }
    KxErrorT StopDMA(int) override { return e_NoError; }
    KxErrorT StartVideo() override { return e_NoError; }
    using CtPDMAVideoDeviceC::SetExposeData;
    // Declaring this overload would hide the inherited ones for calls on a FakeVideo, which is why
    // the using-declaration above brings them back. The record is copied into m_ExposeData so that
    // a test can read it through Current().
    KxErrorT SetExposeData(void*, ZaD& data, DMAPreloadListenerC* const,
                           JobCompleteListenerC* const, uint32_t, uint32_t) override {
        m_ExposeData = data;
        ++zadCalls;
        return e_NoError;
    }
    KxErrorT Write(const void*, uint32_t, uint32_t*, plat::Completion*) override {
        return e_NoError;
    }
    KxErrorT GetOverlappedResult(plat::Completion*, uint32_t&) override { return e_NoError; }
    KxErrorT GetDMAProgress(double* const, int) override { return e_NoError; }
    KxErrorT GetDMALineCount(unsigned* const) override { return e_NoError; }
    KxErrorT ResetVideoControl() override { return e_NoError; }
    const VideoExposeDataC& Current() const { return m_ExposeData; }
    int zadCalls = 0;

protected:
    KxErrorT RestartDMA() override { return e_NoError; }
};

// Nothing is overridden here, so calls through either base run that interface's own default
// answer.
struct Listeners : KxDMAVideoDeviceC::DMAPreloadListenerC,
                   KxDMAVideoDeviceC::JobCompleteListenerC {};

} // namespace

TEST(ExposeData, DefaultsAndSetDefaults) {
    ZaD data;
    EXPECT_EQ(data.m_nResolutionUnit, 2u);
    EXPECT_EQ(data.m_nResolution1, 2540u);
    EXPECT_EQ(data.m_nResolution0Divisor, 1u);
    // The fast scan name and m_nResolution1 stand for the same value, as do the slow scan divisor
    // and m_nResolution0Divisor. A write through one name must show through the other.
    data.m_nFastScanResolution = 1200;
    data.m_nSlowScanDivisor = 3;
    EXPECT_EQ(data.m_nResolution1, 1200u);
    EXPECT_EQ(data.m_nResolution0Divisor, 3u);
    const ZaD copy = data;
    EXPECT_EQ(copy.m_nFastScanResolution, 1200u);
    // These fields, and two in the private part, get values other than their defaults first.
    // Otherwise the checks after SetDefaults would pass even if it did nothing.
    data.m_nPixelCount = 100;
    data.m_nResolutionUnit = 3;
    data.m_bInverseVideo = 1;
    data.GetPrivateData().m_BedWidthMM = 800.0;
    data.GetPrivateData().m_Sector = 9;
    data.SetDefaults();
    EXPECT_EQ(data.m_nPixelCount, 0u);
    EXPECT_EQ(data.m_nResolutionUnit, 2u);
    EXPECT_EQ(data.m_nResolution1, 2540u);
    EXPECT_EQ(data.m_nResolution1Divisor, 1u);
    EXPECT_EQ(data.m_nResolution0, 2540u);
    EXPECT_EQ(data.m_nResolution0Divisor, 1u);
    EXPECT_EQ(data.m_bInverseVideo, 0);
    const auto& p = data.GetPrivateData();
    EXPECT_EQ(p.m_RHSLimitToImageStartMM, 0.0);
    EXPECT_EQ(p.m_UnimageablePlateAtClampMM, 0.0);
    EXPECT_EQ(p.m_BedLengthMM, 0.0);
    EXPECT_EQ(p.m_BedWidthMM, 0.0);
    EXPECT_EQ(p.m_SlowAxisImageOffsetMM, 0.0);
    EXPECT_EQ(p.m_Sector, 0u);
    EXPECT_EQ(p.m_Offset, 0u);
}

TEST(ExposeData, PrintsEveryLineInOrder) {
    ZaD data;
    data.SetDefaults();
    data.m_nBytesPerLine = 0x1F4;
    // This is 2 to the power 32, one more than a 32-bit field can hold, so a printer that narrowed
    // the size would show 0. Its nine hex digits also exceed the usual padding to eight.
    data.m_nSizeImageBytes = 0x100000000ULL;
    data.m_bBitOrder = 1;
    data.GetPrivateData().m_Sector = 0x2A;
    data.GetPrivateData().m_BedWidthMM = 812.5;
    std::ostringstream os;
    // Octal is set beforehand to show that the printer picks hex and decimal itself and then puts
    // the caller's base back.
    os << std::oct;
    os << data;
    // Integers appear as hex padded with spaces to eight places, then as decimal in brackets:
    // 0x1F4 gives five spaces, 1f4 and (500). The private part follows the closing brace of the
    // main record, and its heading shares a line with m_Sector.
    EXPECT_EQ(os.str(), "KxDeviceC::VideoExposeDataC = {\n"
                        "m_nBytesPerLine = 0x     1f4, (500)\n"
                        "m_nPixelCount = 0x       0, (0)\n"
                        "m_nLineCount = 0x       0, (0)\n"
                        "m_nSizeImageBytes = 0x100000000, (4294967296)\n"
                        "m_nTopMargin = 0x       0, (0)\n"
                        "m_nBottomMargin = 0x       0, (0)\n"
                        "m_nLeftMargin = 0x       0, (0)\n"
                        "m_nRightMargin = 0x       0, (0)\n"
                        "m_bBitOrder = TRUE\n"
                        "m_bBigEndian = FALSE\n"
                        "m_bInverseVideo = FALSE\n"
                        "m_bMarginColor = FALSE\n"
                        "m_bStripBytes = FALSE\n"
                        "}\n"
                        "KxDeviceC::VideoExposeDataC::PrivateDataC = {m_Sector = 0x      2a, (42)\n"
                        "m_Offset = 0x       0, (0)\n"
                        "m_BedWidthMM = 812.5\n"
                        "m_SlowAxisImageOffsetMM = 0\n"
                        "m_BedLengthMM = 0\n"
                        "m_RHSLimitToImageStartMM = 0\n"
                        "m_UnimageablePlateAtClampMM = 0\n"
                        "}\n");
    // The stream's own format state survives.
    EXPECT_TRUE((os.flags() & std::ios::basefield) == std::ios::oct);
}

TEST(ExposeData, LogStreamFormFollowsTheLevelRule) {
    LogCapture capture;
    ZaD data;
    data.SetDefaults();
    {
        // The inner scope destroys the log stream before the captured entries are taken.
        KxLogStreamC log;
        KxSetMessageLevel(log, 6) << data;
    }
    // One entry is expected per printed line: 15 for the main record, braces included, and 8 for
    // the private part.
    EXPECT_EQ(LogCapture::Take().size(), 23u);
    // With the level at 3, a message of level 6 must leave no entry at all.
    LogCapture::SetLevel(3);
    {
        KxLogStreamC log;
        KxSetMessageLevel(log, 6) << data;
    }
    EXPECT_TRUE(LogCapture::Take().empty());
    // Level 3 would keep dropping messages such as the one above, so the test doesn't leave it in
    // force.
    LogCapture::SetLevel(100);
}

TEST(VideoDevice, GenericRecordRefusedOnAComputerToPlateDevice) {
    FakeVideo device;
    KxDMAVideoDeviceC::VideoExposeDataC generic;
    generic.m_nPixelCount = 77;
    KxDMAVideoDeviceC& base = device;
    // The call goes through the base reference with the generic record type, so it reaches the
    // generic overload and not the one FakeVideo overrides. It must fail and leave the stored
    // record alone: the pixel count stays 0 and doesn't become 77.
    EXPECT_EQ(base.SetExposeData(nullptr, generic, nullptr, nullptr, 1000, 1000), e_UnknownError);
    EXPECT_EQ(device.Current().m_nPixelCount, 0u);
    ZaD zad;
    zad.SetDefaults();
    zad.m_nPixelCount = 88;
    // The ZaD argument selects the FakeVideo override, which stores the record, so 88 can be read
    // back.
    EXPECT_EQ(device.SetExposeData(nullptr, zad, nullptr, nullptr, 1000, 1000), e_NoError);
    EXPECT_EQ(device.Current().m_nPixelCount, 88u);
    device.SetImageName("plate-1");
    EXPECT_STREQ(device.GetImageName(), "plate-1");
    // Addresses are compared, not contents: repeated calls must return a reference to one lasting
    // object.
    EXPECT_EQ(&device.GetMachineTransform(), &device.GetMachineTransform());
}

TEST(VideoDevice, ListenersAnswerZeroByDefault) {
    Listeners listeners;
    KxDMAVideoDeviceC::DMAPreloadListenerC& preload = listeners;
    KxDMAVideoDeviceC::JobCompleteListenerC& complete = listeners;
    // Both listeners are handed error codes on purpose. The default answer is e_NoError whatever
    // the reported result, so it doesn't pass the failure back.
    EXPECT_EQ(preload.PreLoadComplete(e_CommandTimedOut), e_NoError);
    EXPECT_EQ(complete.JobComplete(e_Transport_BusError), e_NoError);
}
