// The engine transport against the simulated controller board.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/tests/engine_log_capture.h"
#include "BrakkaEeprom.h"
#include "BrakkaUsb.h"
#include "BrakkaVideoMemoryBufferProvider.h"
#include "EngineLocks.h"
#include "IntelHexMemoryImage.h"
#include "KxLogStream.h"
#include "UsbDescriptor.h"
#include "platform/error.h"
#include "sim_board.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

// A transport with short waits, attached to the board without a port reset.
struct Transport : BrakkaUsbC {
    Transport() {
        WaitsT waits;
        waits.readyAfterResetMS = 400;
        // The stall pause keeps its fifth of the flush wait.
        waits.fifoStallPauseMS = 100;
        waits.fifoFlushWaitMS = 500;
        // A sizing whose FIFO never reports its end stops after 8 MiB, not
        // 256 MiB.
        waits.sizeFifoLimitBytes = 8u << 20;
        SetWaits(waits);
    }
    explicit Transport(BrakkaGuidC& guid) : BrakkaUsbC(guid) {}
    ~Transport() override {
        while (IsReady())
            Detach();
    }
};

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(const std::vector<std::string>& knobs) {
        usb.reset();
        board = std::make_unique<SimBoard>(knobs);
        ASSERT_TRUE(board->Up()) << "the simulated board did not start";
        usb = std::make_unique<Transport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        // The board logic is ready 200 ms after power-up.
        for (int i = 0; i < 300 && usb->BrakkaIsReady() != 0; ++i)
            plat::sleep_ms(10);
        ASSERT_EQ(usb->BrakkaIsReady(), 0);
    }

    std::unique_ptr<SimBoard> board;
    std::unique_ptr<Transport> usb;
};

std::string Text(Kxstrstream& s) {
    return s.str();
}

TEST_F(BoardTest, DiscoveryByEveryTextFormFindsTheBoard) {
    EngineLogCapture capture;
    for (const char* text :
         {"{F618A337-2B7A-4115-AEAF-578A16A66677}", "F618A337-2B7A-4115-AEAF-578A16A66677",
          "f618a337-2b7a-4115-aeaf-578a16a66677"}) {
        BrakkaGuidC guid(text);
        ASSERT_TRUE(guid.IsGood()) << text;
        unsigned count = 0;
        EXPECT_EQ(guid.NumberOfInterfaces(count), 0) << text;
        EXPECT_EQ(count, 1u) << text;
        void* handle = nullptr;
        char name[256];
        ASSERT_EQ(guid.OpenInterface(0, handle, name, sizeof name), 0) << text;
        EXPECT_NE(handle, nullptr);
        EXPECT_NE(std::string(name).find("f618a337-2b7a-4115-aeaf-578a16a66677-0.sock"),
                  std::string::npos);
        plat::usb_close(handle);
        EXPECT_EQ(guid.OpenInterface(1, handle, name, sizeof name),
                  static_cast<KxErrorT>(0x20000000 | plat::kErrNoMoreItems));
        // The log names carry the GUID as the text it was built from.
        const std::string braced = std::string("GUID={") + text + "}";
        EXPECT_TRUE(
            EngineLogCapture::Contains("BrakkaGuidC::OpenInterface() " + braced + " 0: Called"))
            << text;
        EXPECT_TRUE(EngineLogCapture::Contains("BrakkaGuidC::OpenInterface() " + braced + " 1: "))
            << text;
    }
}

TEST_F(BoardTest, AttachCountsAndRefusesAnUnmatchedDetach) {
    EXPECT_EQ(usb->Attach(0, false, true), 0);
    EXPECT_EQ(usb->Attach(5, true, true), 0); // counted only
    EXPECT_EQ(usb->Detach(), 0);
    EXPECT_EQ(usb->Detach(), 0);
    EXPECT_TRUE(usb->IsReady());
    EXPECT_EQ(usb->Detach(), 0);
    EXPECT_FALSE(usb->IsReady());
    EXPECT_EQ(usb->Detach(), KxErrors::e_Transport_UnmatchedCall);
    EXPECT_EQ(usb->BrakkaIsReady(), 0); // seen ready once: cached
    unsigned char endpoints = 0;
    EXPECT_EQ(usb->GetNumberOfEndpoints(endpoints), KxErrors::e_Transport_NotReady);
    CypressStatusPageT page{};
    EXPECT_EQ(usb->GetCypressStatusPage(page), KxErrors::e_Transport_NotReady);
    EXPECT_EQ(usb->WaitForTransportReady(nullptr, 50), KxErrors::e_CommandTimedOut);
    plat::Event abort(true, true);
    EXPECT_EQ(usb->WaitForTransportReady(&abort, 5000), static_cast<KxErrorT>(33338));
    void* handle = &abort;
    EXPECT_EQ(usb->GetDeviceHandle(handle), KxErrors::e_Transport_NotReady);
    EXPECT_EQ(handle, &abort);
    // Attaching again with the port reset; the ready event comes first.
    EXPECT_EQ(usb->Attach(0, false, false), 0);
    EXPECT_EQ(usb->WaitForTransportReady(nullptr, 50), 0);
    EXPECT_EQ(usb->WaitForTransportReady(&abort, 50), 0);
}

// A wait for the transport that ends on neither of its objects nor its time
// (here an abandoned mutex given as the abort object) is a failure, logged
// with the number of objects and each of them, never the ready answer.
TEST_F(BoardTest, AWaitForReadyThatFailsLogsItsObjects) {
    EngineLogCapture capture;
    while (usb->IsReady())
        ASSERT_EQ(usb->Detach(), 0);
    plat::Mutex abandoned;
    std::thread([&] { plat::wait(abandoned, plat::kInfinite); }).join();
    const KxErrorT rc = usb->WaitForTransportReady(&abandoned, 5000);
    EXPECT_NE(rc, KxErrors::e_NoError);
    EXPECT_NE(rc, KxErrors::e_CommandTimedOut);
    EXPECT_NE(rc, static_cast<KxErrorT>(33338));
    const std::string where = " INFO: : UsbC::WaitForTransportReady()";
    EXPECT_TRUE(EngineLogCapture::Contains(" WARNING: UsbC::WaitForTransportReady(): "
                                           "WaitForMultipleObjects()"));
    EXPECT_TRUE(EngineLogCapture::Contains(where + "nObjects = 2"));
    std::ostringstream second;
    second << "aObject[1]= 0x" << std::hex << std::setw(8) << std::setfill('0')
           << reinterpret_cast<uintptr_t>(static_cast<KxHandle>(&abandoned));
    EXPECT_TRUE(EngineLogCapture::Contains(where + "aObject[0]= 0x"));
    EXPECT_TRUE(EngineLogCapture::Contains(where + second.str()));
}

TEST_F(BoardTest, FactoryMakesAnEngineTransport) {
    std::unique_ptr<BuslinkC> transport(GetNewTransportObject());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(BuslinkC::IsValidTransport(*transport, "test", RUNTIME_CLASS(UsbC)), 0);
    EXPECT_EQ(transport->GetMinCommandTimeoutMS(), 1000u);
    ASSERT_EQ(transport->Attach(0, false, true), 0);
    Kxstrstream version;
    EXPECT_EQ(transport->GetFirmwareVersion(version), 0);
    // Deleted while attached: detached and closed by the destructor.
}

// The chip counts the setup packets it sees (page 131, byte 59).
unsigned SetupCount(BrakkaUsbC& usb) {
    CypressStatusPageT page{};
    EXPECT_EQ(usb.GetCypressStatusPage(page), 0);
    return page.b[59];
}

TEST_F(BoardTest, ReadyBoardIsAskedOnce) {
    const unsigned a = SetupCount(*usb);
    const unsigned b = SetupCount(*usb);
    const unsigned step = (b - a) & 0xFF; // what one status read adds
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(usb->BrakkaIsReady(), 0);
    const unsigned c = SetupCount(*usb);
    EXPECT_EQ((c - b) & 0xFF, step);
}

TEST_F(BoardTest, NoDeviceOfAnotherClass) {
    BrakkaGuidC other("{01234567-89ab-cdef-0123-456789abcdef}");
    Transport t(other);
    EXPECT_EQ(t.Attach(0, false, true), KxErrors::e_Transport_NoDevices);
    EXPECT_FALSE(t.IsReady());
    EXPECT_EQ(t.Detach(), KxErrors::e_Transport_UnmatchedCall);
}

TEST_F(BoardTest, DescriptionFirmwareVersionAndDescriptors) {
    Kxstrstream description;
    EXPECT_EQ(usb->GetDescription(description), 0);
    const std::string text = Text(description);
    EXPECT_NE(text.find(", CyUSB_Driver=0x10000, USB_Host_Controller_Driver_Version=10000, "
                        "API_Version=0.1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.rfind("Unknown", 0), 0u);

    Kxstrstream version;
    EXPECT_EQ(usb->GetFirmwareVersion(version), 0);
    EXPECT_EQ(Text(version), "v2.01,  1, Mon Dec 14 10:30:00 2026");

    UsbDescriptorC descriptor;
    ASSERT_EQ(descriptor.Build(*usb), 0);
    EXPECT_EQ(descriptor.GetStringCount(), 4u);
    GenericUsbStuff::EndpointT endpoint{};
    ASSERT_EQ(
        descriptor.FindBulkEndpoint(endpoint, GenericUsbStuff::HighSpeed, GenericUsbStuff::Out), 0);
    EXPECT_EQ(endpoint.bEndpointAddress, 0x02);
    EXPECT_EQ(endpoint.wMaxPacketSize, 512);
    ASSERT_EQ(
        descriptor.FindBulkEndpoint(endpoint, GenericUsbStuff::FullSpeed, GenericUsbStuff::In), 0);
    EXPECT_EQ(endpoint.bEndpointAddress, 0x86);
    EXPECT_EQ(endpoint.wMaxPacketSize, 64);

    unsigned short vendor = 0, product = 0, serial[127] = {};
    ASSERT_EQ(usb->GetDeviceIdentity(vendor, product, serial), 0);
    std::string s;
    for (unsigned i = 0; serial[i]; ++i)
        s += static_cast<char>(serial[i]);
    EXPECT_EQ(s, "ZD00000001");

    // The descriptor read is dumped with the addresses of the caller's buffer.
    {
        EngineLogCapture capture;
        unsigned char buffer[64] = {};
        unsigned short length = sizeof buffer;
        ASSERT_EQ(usb->GetDescriptor(buffer, length, GenericUsbStuff::Device, 0, 0), 0);
        char address[16];
        std::snprintf(address, sizeof address, "\n%08X ",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)));
        EXPECT_TRUE(
            EngineLogCapture::Contains(std::string("UsbC::GetDescriptor(): Descriptor:") + address))
            << address;
    }

    unsigned char configuration = 0;
    EXPECT_EQ(usb->GetConfiguration(configuration), 0);
    EXPECT_EQ(usb->SetConfiguration(configuration), 0);
    unsigned char power = 0;
    EXPECT_EQ(usb->GetDevicePowerState(power), 0);
    EXPECT_EQ(usb->SetDevicePowerState(power), 0);
    usb->Exercise(); // walks everything; only logs
}

// The self-test logs each driver query under its name, the power state and
// configuration it sets again among them, in the order they are made.
TEST_F(BoardTest, ExerciseLogsEveryDriverQuery) {
    EngineLogCapture capture;
    usb->Exercise();
    const char* const names[] = {
        "GetNumberOfEndpoints", "GetDriverVersion",    "GetHostControllerDriverVersion",
        "GetDevicePowerState",  "SetDevicePowerState", "GetDeviceName",
        "GetFriendlyName",      "GetConfiguration",    "SetConfiguration"};
    std::vector<std::string> logged;
    for (const auto& line : EngineLogCapture::Take())
        for (const char* name : names)
            if (line.text.find(std::string(" INFO: BrakkaUsbC::Exercise(): ") + name + ": ") !=
                std::string::npos)
                logged.push_back(name);
    EXPECT_EQ(logged, std::vector<std::string>(std::begin(names), std::end(names)));
}

// Whether the transport is open is asked under the transport lock: while
// another thread holds it, the question waits (and says so in the log).
TEST_F(BoardTest, IsReadyWaitsForTheTransportLock) {
    EngineLogCapture capture;
    const unsigned long previous = SetLockWarningSliceMS(10);
    std::atomic<bool> answered{false};
    std::thread asker;
    {
        KX_CRITICAL_SECTION(held, usb->GetTransportMutex(), 0xFFFFFFFFul);
        ASSERT_TRUE(held.IsGood());
        asker = std::thread([&] {
            EXPECT_NE(usb->IsReady(), 0);
            answered = true;
        });
        // Either the asker answers while the lock is held (it took no lock)
        // or its wait shows in the log.
        while (!answered && !EngineLogCapture::Contains(" is waiting for "))
            plat::sleep_ms(5);
        EXPECT_FALSE(answered);
    }
    asker.join();
    SetLockWarningSliceMS(previous);
    EXPECT_TRUE(answered);
}

TEST_F(BoardTest, PagesTravelBigEndianAndWritablePagesReadBack) {
    BallScrewCommandPageT command{};
    command.SetU16(0, 0x1234);
    command.b[2] = 0x81;
    command.b[3] = 0x45;
    ASSERT_EQ(usb->SetBallScrewCommandPage(command), 0);
    EXPECT_EQ(board->Get("page.32"), "12348145");
    BallScrewCommandPageT back{};
    ASSERT_EQ(usb->GetBallScrewCommandPage(back), 0);
    EXPECT_EQ(back.U16(0), 0x1234);
    EXPECT_EQ(std::memcmp(back.b + 2, command.b + 2, 2), 0);

    SpinnerCommandAndStatusPageT spinner{};
    spinner.b[1] = 0xC0;
    spinner.SetU16(2, 0x6B00);
    ASSERT_EQ(usb->SetSpinnerCommandAndStatusPage(spinner), 0);
    SpinnerCommandAndStatusPageT spinnerBack{};
    ASSERT_EQ(usb->GetSpinnerCommandAndStatusPage(spinnerBack), 0);
    EXPECT_EQ(spinnerBack.U16(2), 0x6B00);

    // Pages written with values within their fields read back the fields.
    BallScrewParametersPageT parameters{};
    parameters.b[0] = 0x11;
    parameters.b[1] = 0x22;
    parameters.b[2] = 0x33;
    parameters.b[3] = 0x44;
    ASSERT_EQ(usb->SetBallScrewParametersPage(parameters), 0);
    BallScrewParametersPageT parametersBack{};
    ASSERT_EQ(usb->GetBallScrewParametersPage(parametersBack), 0);
    EXPECT_EQ(std::memcmp(parametersBack.b, parameters.b, 4), 0);

    LaserSetUpPageT setUp{};
    setUp.b[0] = 0x25; // calibration pulse
    setUp.b[1] = 0x0A; // video precompensation
    setUp.b[2] = 0x0D; // pixel balance -3
    setUp.b[3] = 0x05; // diode discharge
    ASSERT_EQ(usb->SetLaserSetUpPage(setUp), 0);
    LaserSetUpPageT setUpBack{};
    ASSERT_EQ(usb->GetLaserSetUpPage(setUpBack), 0);
    EXPECT_EQ(setUpBack.b[0] & 0x7F, 0x25);
    EXPECT_EQ(setUpBack.b[1] & 0x1F, 0x0A);
    EXPECT_EQ(setUpBack.b[2] & 0x0F, 0x0D);
    EXPECT_EQ(setUpBack.b[3] & 0x07, 0x05);

    LineStartSetUpPageT lineStart{};
    lineStart.b[0] = 0x12;
    lineStart.b[2] = 0x03;
    lineStart.b[3] = 0x45;
    ASSERT_EQ(usb->SetLineStartSetUpPage(lineStart), 0);
    LineStartSetUpPageT lineStartBack{};
    ASSERT_EQ(usb->GetLineStartSetUpPage(lineStartBack), 0);
    EXPECT_EQ(lineStartBack.b[0] & 0x7F, 0x12);
    EXPECT_EQ(((lineStartBack.b[2] & 7) << 8) | lineStartBack.b[3], 0x345);

    // Command pages with everything off.
    LaserCommandAndStatusPageT laser{};
    EXPECT_EQ(usb->SetLaserCommandAndStatusPage(laser), 0);
    EXPECT_EQ(usb->GetLaserCommandAndStatusPage(laser), 0);
    ArmVideoPageT arm{};
    EXPECT_EQ(usb->SetArmVideoPage(arm), 0);
    EXPECT_EQ(usb->GetArmVideoPage(arm), 0);
    CypressInstructionPageT program{}; // a program that stops at once
    EXPECT_EQ(usb->SetCypressInstructionPage(program), 0);
    EXPECT_EQ(usb->GetCypressInstructionPage(program), 0);

    // Read-only and status pages answer.
    BallScrewStatusPageT status{};
    EXPECT_EQ(usb->GetBallScrewStatusPage(status), 0);
    BallScrewPositionPageT position{};
    EXPECT_EQ(usb->GetBallScrewPositionPage(position), 0);
    CarriageBoardStatusPageT carriage{};
    EXPECT_EQ(usb->GetCarriageBoardStatusPage(carriage), 0);
    EXPECT_EQ(usb->SetCarriageBoardStatusPage(carriage), 0);

    // The video registers through their window.
    VideoPageFormatPageT format{};
    format.b[0] = vri_TopMarginLines;
    format.b[1] = 0x01;
    format.SetU16(2, 0x2345);
    ASSERT_EQ(usb->SetVideoPageFormatPage(format), 0);
    VideoPageFormatPageT read{};
    ASSERT_EQ(usb->GetVideoPageFormatPage(read, vri_TopMarginLines, 1000), 0);
    EXPECT_EQ(read.b[0] & 0xF, vri_TopMarginLines);
    EXPECT_EQ(read.b[1], 0x01);
    EXPECT_EQ(read.U16(2), 0x2345);
    format.b[0] = 12;
    EXPECT_EQ(usb->SetVideoPageFormatPage(format), KxErrors::e_UnknownParameterId);

    // The I/O ports: outputs as written, the ready bit from the board.
    IoPortsPageT io{};
    io.b[1] = 0x40; // user lamp 1
    ASSERT_EQ(usb->SetIoPortsPage(io), 0);
    ASSERT_EQ(usb->GetIoPortsPage(io), 0);
    EXPECT_TRUE(io.Bit(1, 6));
    EXPECT_TRUE(io.Bit(2, 2));
    EXPECT_TRUE(io.Bit(0, 7)); // cover closed

    CypressStatusPageT chip{};
    ASSERT_EQ(usb->GetCypressStatusPage(chip), 0);
    EXPECT_EQ(chip.b[10], 0x12);
    EXPECT_EQ(chip.b[11], 1);
    EXPECT_EQ(static_cast<int16_t>(chip.U16(37)), 50);
    UsbBoardCommandAndStatusPageT usbBoard{};
    EXPECT_EQ(usb->GetUsbBoardCommandAndStatusPage(usbBoard), 0);
    EXPECT_EQ(usb->FlushFifoToCypress(true), 0);
    EXPECT_EQ(usb->FlushCypressToFifo(true), 0);
}

TEST_F(BoardTest, ResetSequenceHoldsReleasesAndSetsTheSoftwareFlag) {
    ASSERT_EQ(usb->ResetBrakka(), 0);
    EXPECT_EQ(board->Get("ready"), "1");
    EXPECT_EQ(board->Get("reset_flag"), "1");
    bool wasSet = false;
    EXPECT_EQ(usb->TestAndSetSoftwareResetFlag(wasSet), 0);
    EXPECT_TRUE(wasSet);
    bool wasError = true;
    EXPECT_EQ(usb->TestAndResetProtocolError(wasError), 0);
    EXPECT_FALSE(wasError);
    EXPECT_EQ(usb->ResetController(), 0);
    EXPECT_EQ(usb->ResetTransport(), 0);
}

// A program with code below and above its descriptors: device descriptor at
// 0x0100, a configuration, and string descriptors 0 to 3 (3 is the serial
// number of ten characters).
std::vector<std::pair<unsigned, unsigned char>> ProgramBytes() {
    std::vector<std::pair<unsigned, unsigned char>> bytes;
    for (unsigned a = 0; a < 0x100; ++a)
        bytes.emplace_back(a, static_cast<unsigned char>(a * 7 + 1));
    const unsigned char descriptors[] = {
        18,   1,   0x00, 0x02, 0,   0,   0,  64,   0x58, 0x4B, 0x02, 0x00, 0x03, 0x00, 1,
        2,    3,   1,    9,    2,   32,  0,  1,    1,    0,    0x80, 50,   9,    4,    0,
        0,    2,   0xFF, 0,    0,   0,   7,  5,    0x02, 2,    0x00, 0x02, 0,    7,    5,
        0x86, 2,   0x00, 0x02, 0,   4,   3,  0x09, 0x04, 6,    3,    'K',  0,    'X',  0,
        6,    3,   'P',  0,    'S', 0,   22, 3,    '0',  0,    '0',  0,    '0',  0,    '0',
        0,    '0', 0,    '0',  0,   '0', 0,  '0',  0,    '0',  0,    '0',  0,
    };
    for (unsigned i = 0; i < sizeof descriptors; ++i)
        bytes.emplace_back(0x100 + i, descriptors[i]);
    for (unsigned a = 0x200; a < 0x2200; ++a)
        bytes.emplace_back(a, static_cast<unsigned char>((a >> 3) ^ a));
    return bytes;
}

std::string WriteHexFile(const std::string& dir,
                         const std::vector<std::pair<unsigned, unsigned char>>& bytes) {
    std::vector<unsigned char> memory(65536), defined(65536);
    for (auto [a, b] : bytes) {
        memory[a] = b;
        defined[a] = 1;
    }
    IntelHexMemoryImageC image(memory.data(), defined.data());
    const std::string path = dir + "/program.hex";
    std::ofstream file(path);
    image.HexFile(file);
    file << "\n";
    return path;
}

const unsigned short kSerial[10] = {'Z', 'D', '1', '2', '3', '4', '5', '6', '7', '8'};

TEST_F(BoardTest, RamDownloadFromAnIntelHexFile) {
    auto bytes = ProgramBytes();
    const std::string path = WriteHexFile(board->Dir(), bytes);
    const std::string starts = board->Get("ipl_count");
    ASSERT_EQ(usb->WriteIntelHexFileToMemory(path.c_str(), kSerial, BrakkaUsbC::RAM), 0);
    EXPECT_EQ(board->Get("cpucs"), "0");
    EXPECT_EQ(board->Get("held"), "0");
    // Held once and released once: the firmware started once more.
    EXPECT_EQ(std::stoul(board->Get("ipl_count")), std::stoul(starts) + 1);

    // The serial number is patched into the 22-byte string descriptor.
    const unsigned serialAt = 0x100 + 18 + 9 + 9 + 7 + 7 + 4 + 6 + 6;
    for (unsigned i = 0; i < 10; ++i) {
        for (auto& [a, b] : bytes) {
            if (a == serialAt + 2 + 2 * i) b = static_cast<unsigned char>(kSerial[i]);
        }
    }
    const std::vector<unsigned char> ram = board->Dump("ram", 0, 0x2200);
    ASSERT_EQ(ram.size(), 0x2200u);
    for (auto [a, b] : bytes)
        ASSERT_EQ(ram[a], b) << "address " << a;

    // A program whose serial descriptor has another size is refused.
    for (auto& [a, b] : bytes)
        if (a == serialAt) b = 26;
    const std::string bad = WriteHexFile(board->Dir(), bytes);
    EXPECT_EQ(usb->WriteIntelHexFileToMemory(bad.c_str(), kSerial, BrakkaUsbC::RAM),
              KxErrors::e_DescriptorStringSizeError);

    // Files that are not Intel-hex images are refused before anything is sent.
    const std::string junk = board->Dir() + "/junk.hex";
    std::ofstream(junk) << ":0400000001020304F2\n";
    EXPECT_EQ(usb->WriteIntelHexFileToMemory(junk.c_str(), kSerial, BrakkaUsbC::RAM),
              static_cast<KxErrorT>(2015));
    EXPECT_EQ(usb->WriteIntelHexFileToMemory((board->Dir() + "/none.hex").c_str(), kSerial,
                                             BrakkaUsbC::RAM),
              KxErrors::e_UnableToFindFile);
}

// The reader over EEPROM contents as they stand: an identity image, an
// erased one, and C2 images whose records never end.
TEST_F(BoardTest, BootImageReaderRecognisesIdentityImagesAndRefusesOthers) {
    const KxErrorT kFormat = static_cast<KxErrorT>(2015);
    std::vector<unsigned char> identity(65536, 0xFF), erased(65536, 0xFF), endless(65536, 0),
        big(65536, 0);
    for (unsigned i = 0; i < 8; ++i)
        identity[i] = static_cast<unsigned char>(i ? i : 0xC0);
    endless[0] = 0xC2;
    // Full-length records without the last record: the walk must stop at the
    // end of the 64 KB EEPROM.
    big[0] = 0xC2;
    for (unsigned pos = 8; pos + 4 <= 65536; pos += 4 + 1023) {
        big[pos] = 0x03;
        big[pos + 1] = 0xFF;
    }
    const struct {
        const char* name;
        const std::vector<unsigned char>& content;
        KxErrorT expected;
        unsigned used;
    } cases[] = {
        {"identity", identity, KxErrors::e_NoError, 8},
        {"erased", erased, kFormat, 0},
        {"C2 without its last record", endless, kFormat, 0},
        {"full-length records to the end", big, kFormat, 0},
    };
    BrakkaEepromC eeprom(*usb, "whole", 0, 65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(eeprom.Write(0, c.content.data(), 65536, nullptr), 0);
        auto image = std::make_unique<Fx2EepromImageC>(eeprom);
        EXPECT_EQ(image->Error(), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(image->UsedBytes(), c.used);
        } else if (&c.content == &big) {
            IntelHexMemoryImageC converted(*image);
            EXPECT_EQ(converted.LastError(), kFormat);
            // The walk stops at the record that passes the end, and the
            // image holds what the records before it defined (1023 zeros
            // from 0), then the end record.
            unsigned short low = 1, high = 0;
            EXPECT_EQ(converted.Limits(low, high), 1023u);
            EXPECT_EQ(low, 0);
            EXPECT_EQ(high, 1022);
            std::ostringstream hex;
            converted.HexFile(hex);
            EXPECT_TRUE(hex.str().starts_with(":10000000000")) << hex.str();
            EXPECT_TRUE(hex.str().ends_with("\n:00000001ff")) << hex.str();
        }
    }
}

TEST_F(BoardTest, BootImageWrittenToTheEepromReadsBackByteIdentical) {
    auto bytes = ProgramBytes();
    std::vector<unsigned char> memory(65536), defined(65536);
    for (auto [a, b] : bytes) {
        memory[a] = b;
        defined[a] = 1;
    }
    IntelHexMemoryImageC program(memory.data(), defined.data());
    ASSERT_EQ(usb->WriteProgramToEeprom(program, kSerial), 0);

    BrakkaEepromC eeprom(*usb, "whole", 0, 65536);
    auto image = std::make_unique<Fx2EepromImageC>(eeprom);
    ASSERT_EQ(image->Error(), 0);
    const unsigned used = image->UsedBytes();
    const unsigned char* e = image->Image();
    const unsigned char header[8] = {0xC2, 0x58, 0x4B, 0x02, 0x00, 0x03, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(e, header, 8), 0);
    const unsigned char last[5] = {0x80, 0x01, 0xE6, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(e + used - 5, last, 5), 0);
    EXPECT_EQ(board->Get("eeprom.free_begin"), std::to_string(used));
    uint32_t freeBegin = 0;
    EXPECT_EQ(eeprom.GetEepromFreeBegin(freeBegin), 0);
    EXPECT_EQ(freeBegin, used);

    // Byte-identical with the layout built here.
    auto serialPatched = memory;
    const unsigned serialAt = 0x100 + 18 + 9 + 9 + 7 + 7 + 4 + 6 + 6;
    for (unsigned i = 0; i < 10; ++i)
        serialPatched[serialAt + 2 + 2 * i] = static_cast<unsigned char>(kSerial[i]);
    IntelHexMemoryImageC patched(serialPatched.data(), defined.data());
    auto expected = std::make_unique<Fx2EepromImageC>(patched, 0x4B58, 0x0002, 0x0003, 1, true);
    ASSERT_EQ(expected->UsedBytes(), used);
    EXPECT_EQ(std::memcmp(expected->Image(), e, used), 0);
    EXPECT_EQ(board->Dump("eeprom", 0, used), std::vector<unsigned char>(e, e + used));
    EXPECT_EQ(eeprom.Verify(0, e, used, nullptr), 0);

    // Converted back to a program: the bytes written, the serial number
    // patched in, and the run record's CPUCS byte.
    IntelHexMemoryImageC again(*image);
    ASSERT_EQ(again.LastError(), 0);
    std::vector<unsigned char> backMemory(65536), backDefined(65536);
    again.MakeMap(backMemory.data(), backDefined.data());
    for (auto [a, b] : bytes) {
        EXPECT_EQ(backDefined[a], 1) << a;
        EXPECT_EQ(backMemory[a], serialPatched[a]) << a;
    }
    EXPECT_EQ(backDefined[0xE600], 1);

    // The identity-only image writes its 8 bytes and nothing else.
    ASSERT_EQ(usb->WriteProgramToEeprom(Fx2_C0, kSerial), 0);
    const auto identity = board->Dump("eeprom", 0, 16);
    EXPECT_EQ(identity[0], 0xC0);
    EXPECT_EQ(identity[1], 0xB4);
    EXPECT_EQ(std::vector<unsigned char>(identity.begin() + 8, identity.end()),
              std::vector<unsigned char>(e + 8, e + 16));

    // Memory requests beyond 4096 bytes or past the top of the address space.
    std::vector<unsigned char> big(4097);
    EXPECT_EQ(usb->ReadMemory(0, big.data(), 4097, BrakkaUsbC::RAM), KxErrors::e_Memory_BadSize);
    EXPECT_EQ(usb->ReadMemory(0xFFFF, big.data(), 2, BrakkaUsbC::EEPROM),
              KxErrors::e_Memory_BadSize);
    EXPECT_EQ(usb->ReadMemory(0, big.data(), 1, static_cast<BrakkaUsbC::MemoryTypeT>(2)),
              KxErrors::e_Memory_BadType);

    // Range checks of the EEPROM window.
    BrakkaEepromC window(*usb, "window", 0xFF00, 256);
    unsigned char buffer[300];
    EXPECT_EQ(window.Read(0, buffer, 0, nullptr), 0);
    EXPECT_EQ(window.Read(0, buffer, 257, nullptr), static_cast<KxErrorT>(32783));
    BrakkaEepromC none(*usb, "none", 0xFC80, 0);
    EXPECT_EQ(none.Read(0, buffer, 1, nullptr), KxErrors::e_NoEeprom);
}

// The FIFO exercise and sizing give each megabyte a fixed time (209 and
// 1209 ms) to cross the bus, which a board process starved by a loaded
// machine can miss: a pass is a pass, a failure is tried again up to three
// times. A failed try can leave a bulk transfer open on the board (the
// sizing leaves its transfers open when a pass fails), which would take the
// next try's first bytes and fail its check of the data read back: both
// endpoints are aborted and reset before each new try.
template <typename Step> KxErrorT WithinThreeTries(BrakkaUsbC& usb, Step step) {
    KxErrorT rc = KxErrors::e_NoError;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) (void)usb.ResetController();
        if ((rc = step()) == KxErrors::e_NoError) break;
    }
    return rc;
}

TEST_F(BoardTest, FifoExerciseAndSize) {
    for (unsigned long bytes : {0ul, 3ul << 20, 1000003ul})
        EXPECT_EQ(WithinThreeTries(*usb, [&] { return usb->ExerciseFifo(bytes); }), 0) << bytes;
    unsigned int size = 0;
    ASSERT_EQ(WithinThreeTries(*usb, [&] { return usb->SizeFifo(size); }), 0);
    EXPECT_EQ(std::to_string(size), board->Get("fifo.size"));
}

TEST_F(BoardTest, BulkBuffersMustComeFromTheProvider) {
    unsigned char plain[64] = {};
    unsigned long n = 0;
    OVERLAPPED ov{};
    EXPECT_EQ(usb->Write(plain + 50, 8, n, &ov), KxErrors::e_Video_BadBufferPointer);
    std::unique_ptr<VideoMemoryBufferProviderC> provider(
        usb->GetNewVideoMemoryBufferProvider(nullptr, nullptr));
    void* buffer = nullptr;
    ASSERT_EQ(provider->AllocateBuffer(buffer, 64), 0);
    EXPECT_EQ(usb->Write(buffer, 65, n, &ov), KxErrors::e_Video_BadBufferPointer);
    // A read longer than the driver takes is the driver's refusal, flagged.
    void* big = nullptr;
    const unsigned long bigSize = (1ul << 20) + 1;
    ASSERT_EQ(provider->AllocateBuffer(big, bigSize), 0);
    EXPECT_EQ(usb->Read(big, bigSize, n, &ov),
              static_cast<KxErrorT>(0x20000000u | plat::kErrInvalidParameter));
    EXPECT_EQ(n, 0ul);
    EXPECT_EQ(provider->FreeBuffer(big, bigSize), 0);
    // A wrong size is refused and forgets the caller's pointer, releasing
    // nothing.
    void* wrong = buffer;
    EXPECT_EQ(provider->FreeBuffer(wrong, 63), KxErrors::e_Video_BadBufferPointer);
    EXPECT_EQ(wrong, nullptr);
    EXPECT_EQ(provider->FreeBuffer(buffer, 64), 0);
}

struct PendingWrite {
    explicit PendingWrite(BrakkaUsbC& usb, unsigned size = 1u << 20)
        : provider(usb.GetNewVideoMemoryBufferProvider(nullptr, nullptr)), bytes(size) {
        provider->AllocateBuffer(buffer, size);
        std::memset(buffer, 0x5A, size);
        ov.event = &event;
    }
    ~PendingWrite() { provider->FreeBuffer(buffer, bytes); }
    std::unique_ptr<VideoMemoryBufferProviderC> provider;
    unsigned bytes;
    void* buffer = nullptr;
    plat::Event event{true, false};
    OVERLAPPED ov{};
};

TEST_F(BoardTest, CancelIoEndsAPendingWrite) {
    // The FIFO does not run after a reset: a large write stays pending.
    ASSERT_EQ(usb->ResetFifo(), 0);
    PendingWrite w(*usb);
    unsigned long n = 0;
    ASSERT_EQ(usb->Write(w.buffer, w.bytes, n, &w.ov),
              static_cast<KxErrorT>(0x20000000 | plat::kErrIoPending));
    EXPECT_EQ(usb->WaitForOverlappedResult(&w.ov, n, 100), KxErrors::e_CommandTimedOut);
    EXPECT_EQ(usb->CancelIo(), 0);
    EXPECT_EQ(usb->WaitForOverlappedResult(&w.ov, n, 5000),
              static_cast<KxErrorT>(0x20000000 | plat::kErrOperationAborted));
    EXPECT_EQ(w.ov.status, plat::kErrOperationAborted);
}

TEST_F(BoardTest, OverlappedObjectCancelsItsTransferWhenDestroyed) {
    ASSERT_EQ(usb->ResetFifo(), 0);
    PendingWrite w(*usb);
    void* handle = nullptr;
    ASSERT_EQ(usb->GetDeviceHandle(handle), 0);
    {
        OverlappedObjectC overlapped(handle);
        unsigned long n = 0;
        ASSERT_EQ(usb->Write(w.buffer, w.bytes, n, &overlapped.m_Overlapped),
                  static_cast<KxErrorT>(0x20000000 | plat::kErrIoPending));
    }
    // The transfer has ended: the buffer may go (ASan would see a late write).
}

TEST_F(BoardTest, DetachWithAWritePendingIsSafe) {
    ASSERT_EQ(usb->ResetFifo(), 0);
    PendingWrite w(*usb);
    unsigned long n = 0;
    ASSERT_EQ(usb->Write(w.buffer, w.bytes, n, &w.ov),
              static_cast<KxErrorT>(0x20000000 | plat::kErrIoPending));
    EXPECT_EQ(usb->Detach(), 0);
    EXPECT_EQ(std::atomic_ref<uint32_t>(w.ov.status).load(), plat::kErrOperationAborted);
    EXPECT_EQ(usb->GetOverlappedResult(&w.ov, n), KxErrors::e_Transport_NotReady);
}

TEST_F(BoardTest, CheckForSuccessfulOutputAfterAnEmptyFifo) {
    ASSERT_EQ(usb->ResetFifo(), 0);
    EXPECT_EQ(usb->ChangeFifoMode(static_cast<FifoModeT>(4)), KxErrors::e_Video_BadFifoMode);
    ASSERT_EQ(usb->ChangeFifoMode(fm_EmptyIntoUSB), 0);
    VideoCommandAndStatusPageT page{};
    ASSERT_EQ(usb->GetVideoCommandAndStatusPage(page), 0);
    EXPECT_EQ((page.b[2] >> 1) & 3, 2);
    EXPECT_EQ((page.b[2] >> 5) & 3, fm_EmptyIntoUSB);
    EXPECT_FALSE(page.Bit(2, 7));
    EXPECT_EQ(usb->SetRunFifo(true), 0);
    EXPECT_EQ(board->Get("fifo.run"), "1");
    // No page ran: the board reports too many lines.
    EXPECT_EQ(usb->CheckForSuccessfulOutput(), static_cast<KxErrorT>(16651));
}

// Fault knobs of the board and the codes they give.

class BoardFaultTest : public BoardTest {
protected:
    void SetUp() override {}
};

// The self-test logs the serial number in UTF-8; only a surrogate without
// its other half has no character, is replaced and is warned about.
TEST_F(BoardFaultTest, ExerciseLogsTheSerialNumberInUtf8) {
    const struct {
        const char* units;
        const char* logged;
        bool replaced;
    } cases[] = {
        {"5A,44,30,30,30,30,30,30,30,31", "ZD00000001", false},
        // e acute, the euro sign and a character beyond the first plane.
        {"5A,44,E9,20AC,D83D,DE00,30,30,30,31",
         "ZD\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
         "0001",
         false},
        // A high half before a digit, a low half alone, halves in the wrong
        // order, a high half at the end.
        {"5A,44,D800,30,DC00,DE00,D83D,30,30,D83D",
         "ZD?0???00? (unmapped characters replaced by '?')", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        usb.reset();
        board = std::make_unique<SimBoard>(std::vector<std::string>{},
                                           std::vector<std::string>{"--serial-units", c.units});
        ASSERT_TRUE(board->Up());
        usb = std::make_unique<Transport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        EngineLogCapture capture;
        usb->Exercise();
        const bool warned = EngineLogCapture::Contains(
            " WARNING: BrakkaUsbC::Exercise(): There were unmappable characters in the serial "
            "number");
        std::string logged;
        for (const auto& line : EngineLogCapture::Take()) {
            const std::size_t at = line.text.find("SerialNumber=");
            if (at != std::string::npos &&
                line.text.find(" INFO: BrakkaUsbC::Exercise(): VendorId=5a44, ProductId=301, ") !=
                    std::string::npos)
                logged = line.text.substr(at + 13);
        }
        while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r'))
            logged.pop_back();
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(warned, c.replaced);
    }
}

TEST_F(BoardFaultTest, ShortEndpointZeroAnswers) {
    Start({});
    ASSERT_TRUE(board->Knob("short_ep0", "0"));
    CypressStatusPageT page{};
    EXPECT_EQ(usb->GetCypressStatusPage(page), KxErrors::e_Transport_NoBytes);
    ASSERT_TRUE(board->Knob("short_ep0", "10"));
    EXPECT_EQ(usb->GetCypressStatusPage(page), KxErrors::e_Transport_WrongByteCount);
    unsigned char configuration = 0;
    ASSERT_TRUE(board->Knob("short_ep0", "0"));
    EXPECT_EQ(usb->GetConfiguration(configuration), KxErrors::e_Transport_NoBytes);

    // A non-local page answering no data makes the transport ask whether the
    // board went not ready; it has not, so the code stays.
    ASSERT_TRUE(board->Knob("short_ep0", "0"));
    ASSERT_TRUE(board->Knob("short_ep0_page", "33"));
    BallScrewStatusPageT status{};
    EXPECT_EQ(usb->GetBallScrewStatusPage(status), KxErrors::e_Transport_NoBytes);
    ASSERT_TRUE(board->Knob("short_ep0", "-1"));
    EXPECT_EQ(usb->GetBallScrewStatusPage(status), 0);
}

TEST_F(BoardFaultTest, BoardNeverReady) {
    board = std::make_unique<SimBoard>(std::vector<std::string>{"never_ready=1"});
    ASSERT_TRUE(board->Up());
    usb = std::make_unique<Transport>();
    ASSERT_EQ(usb->Attach(0, false, true), 0);
    EXPECT_EQ(usb->BrakkaIsReady(), KxErrors::e_Engine_NotReady);
    // A board that is not ready is asked on every call.
    const unsigned a = SetupCount(*usb);
    const unsigned b = SetupCount(*usb);
    const unsigned step = (b - a) & 0xFF;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(usb->BrakkaIsReady(), KxErrors::e_Engine_NotReady);
    EXPECT_EQ((SetupCount(*usb) - b) & 0xFF, step + 10);
    BallScrewStatusPageT status{};
    EXPECT_EQ(usb->GetBallScrewStatusPage(status), KxErrors::e_Engine_NotReady);
    CypressStatusPageT chip{};
    EXPECT_EQ(usb->GetCypressStatusPage(chip), 0); // chip-local
    // The reset's two writes, then the I/O-ports page read about every
    // 100 ms until the 400 ms ready wait has run out: a busy machine only
    // makes the reads fewer.
    const unsigned before = SetupCount(*usb);
    EXPECT_EQ(usb->ResetBrakka(), static_cast<KxErrorT>(72));
    const unsigned reads = ((SetupCount(*usb) - before) & 0xFF) - step - 2;
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, 400u / 100 + 2);

    // A wait shorter than one poll: the page is read, the 100 ms sleep uses
    // the wait up and the reset gives up without reading the page again.
    BrakkaUsbC::WaitsT waits = usb->SetWaits({});
    waits.readyAfterResetMS = 60;
    usb->SetWaits(waits);
    const unsigned start = SetupCount(*usb);
    EXPECT_EQ(usb->ResetBrakka(), static_cast<KxErrorT>(72));
    EXPECT_EQ(((SetupCount(*usb) - start) & 0xFF) - step - 2, 1u);
}

TEST_F(BoardFaultTest, ProtocolErrorIsClearedOrReportedStuck) {
    Start({"protocol_error=1"});
    bool wasError = false;
    EXPECT_EQ(usb->TestAndResetProtocolError(wasError), 0);
    EXPECT_TRUE(wasError);
    EXPECT_EQ(board->Get("protocol_error"), "0");
    ASSERT_TRUE(board->Knob("protocol_error", "2"));
    EXPECT_EQ(usb->TestAndResetProtocolError(wasError), 0);
    EXPECT_TRUE(wasError);
    EXPECT_NE(board->Get("protocol_error"), "0");
}

TEST_F(BoardFaultTest, EepromVerifyMismatch) {
    Start({"eeprom_verify_mismatch=1"});
    unsigned char data[16];
    for (unsigned i = 0; i < 16; ++i)
        data[i] = static_cast<unsigned char>(i);
    BrakkaEepromC eeprom(*usb, "area", 0x8000, 16);
    ASSERT_EQ(eeprom.Write(0, data, 16, nullptr), 0);
    EXPECT_EQ(eeprom.Verify(0, data, 16, nullptr), KxErrors::e_Memory_VerificationFailed);
    EXPECT_EQ(board->Dump("eeprom", 0x8000, 16), std::vector<unsigned char>(data, data + 16));
}

TEST_F(BoardFaultTest, FifoThatNeverFillsEndsSizing) {
    Start({"fifo_never_fills=1"});
    // Each block's wait polls once a second: two blocks are enough to pass
    // the limit.
    BrakkaUsbC::WaitsT waits = usb->SetWaits({});
    waits.sizeFifoLimitBytes = 2u << 20;
    usb->SetWaits(waits);
    EngineLogCapture capture;
    unsigned int size = 12345;
    EXPECT_EQ(usb->SizeFifo(size), KxErrors::e_Video_DidNotEndWritingProperly);
    EXPECT_EQ(size, 12345u);
    EXPECT_TRUE(EngineLogCapture::Contains(" ERROR: BrakkaUsbC::SizeFifo(): Wrote too much!"));
    // A failed pass still ends with the result and the cancel advice.
    EXPECT_TRUE(EngineLogCapture::Contains(" WARNING: BrakkaUsbC::SizeFifo(): Result"));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" ERROR: BrakkaUsbC::SizeFifo(): Should call CancelIo()"));
}

// A board that takes the filling transfer too slowly to finish it and never
// reports the FIFO full: the pass ends after a few time-outs in a row
// instead of waiting for ever.
TEST_F(BoardFaultTest, TransferThatStaysPendingEndsSizing) {
    // At 1000 bytes a second the first 1 MiB block takes over a quarter of an
    // hour, and the 2 MiB FIFO would take more than half an hour to fill.
    Start({"usb_rate=1000"});
    EngineLogCapture capture;
    unsigned int size = 12345;
    EXPECT_EQ(usb->SizeFifo(size), KxErrors::e_Video_DidNotEndWritingProperly);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(EngineLogCapture::Count(" ERROR: BrakkaUsbC::SizeFifo(): Write timed out"), 5);
    EXPECT_TRUE(
        EngineLogCapture::Contains(" ERROR: BrakkaUsbC::SizeFifo(): Did not end writing properly"));
    EXPECT_FALSE(EngineLogCapture::Contains("Fifo filling done: "));
    // The transfer is stopped before the pass ends: nothing is left pending
    // and no buffer is kept for a transfer that never ends.
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: BrakkaUsbC::SizeFifo(): Cancelling IO"));
    EXPECT_FALSE(EngineLogCapture::Contains("m_Pending is true"));
    EXPECT_FALSE(EngineLogCapture::Contains("buffer kept"));
    EXPECT_TRUE(EngineLogCapture::Contains(" WARNING: BrakkaUsbC::SizeFifo(): Result"));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" ERROR: BrakkaUsbC::SizeFifo(): Should call CancelIo()"));
}

// A board whose bulk transfers end having moved nothing: the sizing ends at
// the first such block, while filling or while emptying, with 816.
TEST_F(BoardFaultTest, BlocksThatMoveNothingEndSizing) {
    const struct {
        const char* knob;
        const char* transfer;
        bool filled;
    } cases[] = {
        {"empty_bulk=1", "Write", false},
        {"empty_bulk=2", "Read", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob);
        Start({c.knob});
        EngineLogCapture capture;
        unsigned int size = 12345;
        EXPECT_EQ(usb->SizeFifo(size), static_cast<KxErrorT>(816));
        EXPECT_EQ(size, 12345u);
        EXPECT_TRUE(EngineLogCapture::Contains(std::string(" WARNING: BrakkaUsbC::SizeFifo(): "
                                                           "ShortTransfer(): ") +
                                               c.transfer +
                                               " BytesToTransfer=1048576 BytesTransferred=0"));
        EXPECT_EQ(EngineLogCapture::Contains("Fifo filling done: "), c.filled);
        EXPECT_TRUE(EngineLogCapture::Contains(" WARNING: BrakkaUsbC::SizeFifo(): Result"));
        EXPECT_TRUE(
            EngineLogCapture::Contains(" ERROR: BrakkaUsbC::SizeFifo(): Should call CancelIo()"));
        EXPECT_FALSE(EngineLogCapture::Contains("FIFO sizing problem"));
    }
}

// A FIFO smaller than the exercise's write block: no transfer ends in the
// first rounds (the FIFO fills and the write waits; the read gets what the
// FIFO held and waits for the rest), which is no stall. The flushes are kept
// for the end, when everything is written and the read back waits on bytes
// left in the chip or in a packet that is not full.
TEST_F(BoardFaultTest, FifoSmallerThanAWriteBlockExercisesToTheEnd) {
    Start({"fifo_size=262144"});
    for (unsigned long bytes : {3ul << 20, 1000003ul}) {
        SCOPED_TRACE(bytes);
        EngineLogCapture capture;
        EXPECT_EQ(WithinThreeTries(*usb, [&] { return usb->ExerciseFifo(bytes); }), 0);
        // The first round moved nothing either way.
        const std::vector<std::string> lines = EngineLogCapture::Texts();
        auto first = [&](const std::string& part) {
            for (const std::string& line : lines)
                if (line.find(part) != std::string::npos) return line;
            return std::string();
        };
        EXPECT_NE(first("IOW.m_BytesTransferred").find(": 0\n"), std::string::npos)
            << first("IOW.m_BytesTransferred");
        EXPECT_NE(first("IOR.m_BytesTransferred").find(": 0\n"), std::string::npos)
            << first("IOR.m_BytesTransferred");
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("Unable to complete the transfer"), std::string::npos) << line;
    }
}

// A FIFO of 8 KiB: a write block needs many rounds to pass through, and no
// transfer ends in them, yet each round fills the FIFO and empties it. Such
// rounds are progress, so a bound of rounds below what the data needs does
// not fail a healthy board.
TEST_F(BoardFaultTest, SmallFifoIsNotTakenForABoardThatMovesNothing) {
    Start({"fifo_size=8192"});
    BrakkaUsbC::WaitsT waits = usb->SetWaits({});
    waits.fifoIdleRounds = 8;
    usb->SetWaits(waits);
    EngineLogCapture capture;
    const unsigned long bytes = 256ul << 10;
    EXPECT_EQ(usb->ExerciseFifo(bytes), 0);
    // More rounds than the bound ended no write.
    EXPECT_GT(EngineLogCapture::Count("IOW.m_BytesTransferred: 0"), 8);
    EXPECT_FALSE(EngineLogCapture::Contains("Nothing moved"));
}

// A board that takes and gives nothing in time (its bus moves 1000 bytes a
// second, so that a write block would take over a quarter of an hour): the
// exercise ends after its bound of rounds in a row that moved nothing, with
// its own failure, and the stall flushes, which are for the end of the data,
// are not used on the way.
TEST_F(BoardFaultTest, ExerciseOfABoardThatMovesNothingEnds) {
    Start({"usb_rate=1000"});
    BrakkaUsbC::WaitsT waits = usb->SetWaits({});
    waits.fifoIdleRounds = 4;
    usb->SetWaits(waits);
    EngineLogCapture capture;
    EXPECT_EQ(usb->ExerciseFifo(3ul << 20), KxErrors::e_CommandTimedOut);
    EXPECT_EQ(EngineLogCapture::Count("IOW.m_BytesTransferred: 0"), 4);
    EXPECT_TRUE(EngineLogCapture::Contains(
        " ERROR: BrakkaUsbC::ExerciseFifo(Size): Nothing moved; rounds in a row: 4"));
    EXPECT_FALSE(EngineLogCapture::Contains("Unable to complete the transfer"));
    // The only flush is the FIFO reset's, before the first round.
    EXPECT_EQ(EngineLogCapture::Count("BrakkaUsbC::FlushCypressToFifo(): Called"), 1);
    EXPECT_EQ(EngineLogCapture::Count("BrakkaUsbC::FlushFifoToCypress(): Called"), 0);
    // Both transfers were open: they are reported and cancelled.
    EXPECT_TRUE(EngineLogCapture::Contains(
        " WARNING: BrakkaUsbC::ExerciseFifo(Size): IOW.m_Pending is true"));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" ERROR: BrakkaUsbC::ExerciseFifo(Size): Calling CancelIo()"));
}

} // namespace
