#pragma once
// BrakkaUsbC: the engine library's transport to the controller board. Adds
// to UsbC the board's readiness and resets, the parameter pages, the chip's
// RAM and boot EEPROM with firmware download, the FIFO and overlapped bulk
// transfers, and the self-tests.
#include <cstdint>
#include <ostream>

#include "BrakkaGuid.h"
#include "BrakkaUsbStuff.h"
#include "GenericUsbStuff.h"
#include "IntelHexMemoryImage.h"
#include "Usb.h"
#include "platform/file_io.h"

using OVERLAPPED = plat::Completion;

#pragma pack(push, 1)
// The header in front of every video memory buffer's data.
struct VideoMemoryBufferHeaderT {
    uint64_t magic;
    uint32_t size;
    SINGLE_TRANSFER transfer;
};
#pragma pack(pop)
static_assert(sizeof(VideoMemoryBufferHeaderT) == 50, "the video buffer header is 50 bytes");

// Holds the engine's GUID object ahead of the UsbC base, which keeps a
// reference to it from its construction on.
class BrakkaUsbGuidHolderC {
protected:
    explicit BrakkaUsbGuidHolderC(const char* text) : m_Guid(text) {}
    BrakkaGuidC m_Guid;
};

class BrakkaUsbC : private BrakkaUsbGuidHolderC, public UsbC {
public:
    enum MemoryTypeT : int32_t { EEPROM = 0, RAM = 1 };

    BrakkaUsbC();
    ~BrakkaUsbC() override;

    KxErrors::KxErrorT Attach(unsigned index, bool bUseLoopBack, bool bNoReset) override;
    KxErrors::KxErrorT Detach() override;
    int IsReady() const override;
    KxErrors::KxErrorT ResetTransport() override;
    KxErrors::KxErrorT ResetController() override;
    KxErrors::KxErrorT GetDescription(Kxstrstream& out) override;
    KxErrors::KxErrorT GetFirmwareVersion(Kxstrstream& out) override;
    unsigned long GetMinCommandTimeoutMS() override { return 1000; }

    // Readiness and board resets.
    KxErrors::KxErrorT BrakkaIsReady();
    KxErrors::KxErrorT ResetBrakka();
    KxErrors::KxErrorT TestAndSetSoftwareResetFlag(bool& wasSet);
    KxErrors::KxErrorT TestAndResetProtocolError(bool& wasError);

    // Video memory buffers.
    static uint64_t GetVideoMemoryBufferMagic();
    static bool IsVideoMemoryBuffer(void* data, VideoMemoryBufferHeaderT*& header);
    static bool GetVideoMemoryBufferTransfer(const void* data, SINGLE_TRANSFER*& record);

    // Parameter pages.
    KxErrors::KxErrorT GetBallScrewCommandPage(BrakkaUsbStuff::BallScrewCommandPageT& p);
    KxErrors::KxErrorT SetBallScrewCommandPage(const BrakkaUsbStuff::BallScrewCommandPageT& p);
    KxErrors::KxErrorT GetBallScrewStatusPage(BrakkaUsbStuff::BallScrewStatusPageT& p);
    KxErrors::KxErrorT GetBallScrewPositionPage(BrakkaUsbStuff::BallScrewPositionPageT& p);
    KxErrors::KxErrorT GetBallScrewParametersPage(BrakkaUsbStuff::BallScrewParametersPageT& p);
    KxErrors::KxErrorT
    SetBallScrewParametersPage(const BrakkaUsbStuff::BallScrewParametersPageT& p);
    KxErrors::KxErrorT
    GetSpinnerCommandAndStatusPage(BrakkaUsbStuff::SpinnerCommandAndStatusPageT& p);
    KxErrors::KxErrorT
    SetSpinnerCommandAndStatusPage(const BrakkaUsbStuff::SpinnerCommandAndStatusPageT& p);
    KxErrors::KxErrorT GetLaserCommandAndStatusPage(BrakkaUsbStuff::LaserCommandAndStatusPageT& p);
    KxErrors::KxErrorT
    SetLaserCommandAndStatusPage(const BrakkaUsbStuff::LaserCommandAndStatusPageT& p);
    KxErrors::KxErrorT GetLaserSetUpPage(BrakkaUsbStuff::LaserSetUpPageT& p);
    KxErrors::KxErrorT SetLaserSetUpPage(const BrakkaUsbStuff::LaserSetUpPageT& p);
    KxErrors::KxErrorT GetCarriageBoardStatusPage(BrakkaUsbStuff::CarriageBoardStatusPageT& p);
    KxErrors::KxErrorT
    SetCarriageBoardStatusPage(const BrakkaUsbStuff::CarriageBoardStatusPageT& p);
    KxErrors::KxErrorT GetLineStartSetUpPage(BrakkaUsbStuff::LineStartSetUpPageT& p);
    KxErrors::KxErrorT SetLineStartSetUpPage(const BrakkaUsbStuff::LineStartSetUpPageT& p);
    KxErrors::KxErrorT GetVideoCommandAndStatusPage(BrakkaUsbStuff::VideoCommandAndStatusPageT& p);
    KxErrors::KxErrorT
    SetVideoCommandAndStatusPage(const BrakkaUsbStuff::VideoCommandAndStatusPageT& p);
    KxErrors::KxErrorT GetVideoPageFormatPage(BrakkaUsbStuff::VideoPageFormatPageT& p);
    KxErrors::KxErrorT SetVideoPageFormatPage(const BrakkaUsbStuff::VideoPageFormatPageT& p);
    KxErrors::KxErrorT GetVideoPageFormatPage(BrakkaUsbStuff::VideoPageFormatPageT& p,
                                              BrakkaUsbStuff::VideoRegisterIdT id,
                                              unsigned long timeoutMs);
    KxErrors::KxErrorT
    GetUsbBoardCommandAndStatusPage(BrakkaUsbStuff::UsbBoardCommandAndStatusPageT& p);
    KxErrors::KxErrorT
    SetUsbBoardCommandAndStatusPage(const BrakkaUsbStuff::UsbBoardCommandAndStatusPageT& p);
    KxErrors::KxErrorT GetIoPortsPage(BrakkaUsbStuff::IoPortsPageT& p);
    KxErrors::KxErrorT SetIoPortsPage(const BrakkaUsbStuff::IoPortsPageT& p);
    KxErrors::KxErrorT GetArmVideoPage(BrakkaUsbStuff::ArmVideoPageT& p);
    KxErrors::KxErrorT SetArmVideoPage(const BrakkaUsbStuff::ArmVideoPageT& p);
    KxErrors::KxErrorT GetManageEndPointPage(BrakkaUsbStuff::ManageEndPointPageT& p);
    KxErrors::KxErrorT SetManageEndPointPage(const BrakkaUsbStuff::ManageEndPointPageT& p);
    KxErrors::KxErrorT GetCypressStatusPage(BrakkaUsbStuff::CypressStatusPageT& p);
    KxErrors::KxErrorT GetCypressInstructionPage(BrakkaUsbStuff::CypressInstructionPageT& p);
    KxErrors::KxErrorT SetCypressInstructionPage(const BrakkaUsbStuff::CypressInstructionPageT& p);

    // Chip memory and firmware.
    KxErrors::KxErrorT Reset8051(bool hold);
    KxErrors::KxErrorT WriteProgramToRam(const unsigned char* memory, const unsigned char* defined);
    KxErrors::KxErrorT WriteProgramToRam(const IntelHexMemoryImageC& image,
                                         const unsigned short* serial);
    KxErrors::KxErrorT WriteProgramToEeprom(const IntelHexMemoryImageC& image,
                                            const unsigned short* serial);
    KxErrors::KxErrorT WriteIntelHexFileToMemory(const char* path, const unsigned short* serial,
                                                 MemoryTypeT type);
    // Memory reads, writes and verifies of at most 4096 bytes (the EEPROM
    // object and the self-tests use them).
    KxErrors::KxErrorT ReadMemory(unsigned short address, unsigned char* data,
                                  unsigned short length, MemoryTypeT type);
    KxErrors::KxErrorT WriteMemory(unsigned short address, const unsigned char* data,
                                   unsigned short length, MemoryTypeT type);
    KxErrors::KxErrorT VerifyMemory(unsigned short address, const unsigned char* data,
                                    unsigned short length, MemoryTypeT type);
    static KxErrors::KxErrorT PatchSerialNumber(unsigned char* memory, const unsigned char* defined,
                                                const unsigned short* serial);

    // Bulk transfers and the FIFO.
    KxErrors::KxErrorT Write(const void* data, unsigned long bytes, unsigned long& written,
                             OVERLAPPED* overlapped);
    KxErrors::KxErrorT Read(const void* data, unsigned long bytes, unsigned long& read,
                            OVERLAPPED* overlapped);
    KxErrors::KxErrorT GetOverlappedResult(OVERLAPPED* overlapped, unsigned long& bytes);
    KxErrors::KxErrorT WaitForOverlappedResult(OVERLAPPED* overlapped, unsigned long& bytes,
                                               unsigned long timeoutMs);
    KxErrors::KxErrorT ResetFifo();
    KxErrors::KxErrorT SetRunFifo(bool run);
    KxErrors::KxErrorT ChangeFifoMode(BrakkaUsbStuff::FifoModeT mode);
    KxErrors::KxErrorT CheckForSuccessfulOutput();
    KxErrors::KxErrorT FlushFifoToCypress(bool skip);
    KxErrors::KxErrorT FlushCypressToFifo(bool skip);

    // Self-tests.
    KxErrors::KxErrorT ExerciseFifo(unsigned long size);
    KxErrors::KxErrorT SizeFifo(unsigned int& fifoSize);
    void Exercise();

    // Shortens, for tests, the waits of seconds: the ready wait after a
    // hardware reset (1000 ms; its poll stays 100 ms), the stall pause of
    // ExerciseFifo, of SizeFifo's flush and after Exercise's transport reset
    // (1000 ms) and the flush wait of
    // SizeFifo (5000 ms), with the FIFO size limit of SizeFifo (256 MiB), which
    // bounds how long a sizing runs, and the number of rounds in a row that
    // may move nothing in ExerciseFifo (64), which bounds how long it waits on
    // a board that takes and gives nothing. The defaults below are those
    // constants, which nothing else changes. Returns the previous values.
    struct WaitsT {
        unsigned long readyAfterResetMS = 1000;
        unsigned long fifoStallPauseMS = 1000;
        unsigned long fifoFlushWaitMS = 5000;
        unsigned long sizeFifoLimitBytes = 0x10000000;
        unsigned long fifoIdleRounds = 64;
    };
    WaitsT SetWaits(const WaitsT& waits);

protected:
    explicit BrakkaUsbC(BrakkaGuidC& guid);

private:
    void CommonConstruct() {}
    static KxErrors::KxErrorT GetParameterPageSize(BrakkaUsbStuff::BrakkaPageIdT id,
                                                   unsigned short& size);
    static bool CypressLocalPage(BrakkaUsbStuff::BrakkaPageIdT id);
    KxErrors::KxErrorT GetParameterPage(BrakkaUsbStuff::BrakkaPageIdT id, void* page);
    KxErrors::KxErrorT SetParameterPage(BrakkaUsbStuff::BrakkaPageIdT id, const void* page);
    KxErrors::KxErrorT CheckPageRequest(const char* where, BrakkaUsbStuff::BrakkaPageIdT id,
                                        const char* notReady, unsigned short& size);
    KxErrors::KxErrorT TransferPage(BrakkaUsbStuff::BrakkaPageIdT id, bool read, void* page,
                                    unsigned short size);
    // A page read or written with its multi-byte fields converted by the
    // page's layout.
    template <typename PageT>
    KxErrors::KxErrorT ReadPage(BrakkaUsbStuff::BrakkaPageIdT id, PageT& page);
    template <typename PageT>
    KxErrors::KxErrorT WritePage(BrakkaUsbStuff::BrakkaPageIdT id, const PageT& page);
    KxErrors::KxErrorT MemoryOperation(GenericUsbStuff::DirectionT direction,
                                       unsigned short address, unsigned char* data,
                                       unsigned short length, MemoryTypeT type);
    KxErrors::KxErrorT StartBulk(const char* where, uint8_t endpoint, const void* data,
                                 unsigned long bytes, unsigned long& moved, OVERLAPPED* overlapped);
    void SleepMS(unsigned long ms);

    bool m_IsReadyKnown = false;
    bool m_IsReady = false;
    WaitsT m_Waits;
};

std::ostream& operator<<(std::ostream& os, const BrakkaUsbC::MemoryTypeT& type);

// The factory by which the engine personality obtains its transport.
extern "C" BuslinkC* GetNewTransportObject();
