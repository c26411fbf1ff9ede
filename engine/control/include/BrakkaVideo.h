#pragma once
// BrakkaVideoC: the video DMA device of the controller board. For each
// exposure it programs the board's video registers from the expose record,
// passes the raster blocks to the board's FIFO as bulk transfers, and
// watches the board while the page is output, reporting the completion of
// the pre-load and of the job to the exposer's listeners.
//
// Watching runs on the watchdog's timer thread with the device's lock held:
//   idle -> (SetExposeData) waiting for pre-load, polled every 100 ms
//        -> (FIFO more than half full, or the whole image written)
//           page running, polled every 1000 ms
//        -> (StopDMA(0) with a job-complete listener) waiting for the page
//           end, polled every 100 ms -> (page ended, underrun, time-out or
//           read error) idle.
// The listeners are called on that thread with the lock held: a listener
// may call back into the device (the lock is recursive) but must never wait
// for another thread that needs this device's lock. No operation of the
// device holds the lock while it waits for a transfer or another thread.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "BrakkaUsb.h"
#include "Buslink.h"
#include "KxDMAVideoDevice.h"
#include "KxTime.h"
#include "WatchDog.h"

class BrakkaVideoC : public CtPDMAVideoDeviceC, public BasicControlObjectC {
public:
    enum FsmStateT : int32_t {
        fsm_Broken = 0,
        fsm_Constructing = 1,
        fsm_Ready = 2,
        fsm_Initialising = 4096,
    };
    enum WatchDogStateT : int32_t {
        wds_Idle = 0,
        wds_WaitingForPreload = 1,
        wds_DMARunning = 2,
        wds_WaitingForJobComplete = 3,
    };
    static const double m_SupportedResolutions[];
    static const unsigned m_nSupportedResolutions;

    explicit BrakkaVideoC(BrakkaUsbC& transport);
    ~BrakkaVideoC() override;
    BrakkaVideoC(const BrakkaVideoC&) = delete;
    BrakkaVideoC& operator=(const BrakkaVideoC&) = delete;

    // CtPDMAVideoDeviceC
    KxErrors::KxErrorT SetBlackHole(int enable) override;
    KxErrors::KxErrorT GetFirmwareVersion(Kxstrstream& out) override;
    KxErrors::KxErrorT GetName(Kxstrstream& out) override;
    KxErrors::KxErrorT StopDMA(int abandon) override;
    KxErrors::KxErrorT StartVideo() override;
    using CtPDMAVideoDeviceC::SetExposeData;
    KxErrors::KxErrorT SetExposeData(void* killEvent, ZaDExposeDataC& data,
                                     DMAPreloadListenerC* const preload,
                                     JobCompleteListenerC* const jobComplete, uint32_t dmaTimeOutMS,
                                     uint32_t jobCompleteTimeOutMS) override;
    KxErrors::KxErrorT Write(const void* buffer, uint32_t length, uint32_t* written,
                             plat::Completion* completion) override;
    KxErrors::KxErrorT GetOverlappedResult(plat::Completion* completion, uint32_t& done) override;
    KxErrors::KxErrorT GetDMAProgress(double* const progress, int warnUnderflow) override;
    KxErrors::KxErrorT GetDMALineCount(unsigned* const lines) override;
    KxErrors::KxErrorT ResetVideoControl() override;
    KxErrors::KxErrorT RestartDMA() override;

    // BasicControlObjectC
    using BasicControlObjectC::GetFirmwareVersion;
    KxErrors::KxErrorT Stop() override { return KxErrors::e_NoError; }
    int IsReady() const override;
    KxErrors::KxErrorT GetStatus(unsigned long what, void* context) override;
    KxErrors::KxErrorT GetStatusStr(void* context, std::ostream& out) override;

    FsmStateT GetState() const { return m_State; }
    // Diagnostics for tests and logs.
    int32_t GetWatchDogState() const { return m_WatchDogState.load(); }
    uint64_t GetBytesWritten() const { return m_BytesWritten.load(); }
    bool IsPreloadComplete() const { return m_bPreloadComplete.load(); }

    // The page registers that SetExposeData derives from a record (also
    // used by tests).
    struct GeometryT {
        uint32_t imageOffset;
        uint32_t preImageLines;
        uint32_t sector;
        uint32_t sectorOffset;
        uint32_t leftMarginBytes;
        uint32_t rightMarginBytes;
        uint32_t neededBytes;
    };
    static GeometryT ComputeGeometry(const MachineTransformC& transform,
                                     const ZaDExposeDataC& data);
    // Whether the board can put the record's page on the plate: the line
    // (image and right margin) within the bed, every page register's value
    // within the register's width. 0, or 130 (across the drum) / 166 (along
    // the carriage) with `why` naming the limit and both numbers.
    static KxErrors::KxErrorT CheckGeometry(const MachineTransformC& transform,
                                            const ZaDExposeDataC& data, std::string& why);

private:
    KxErrors::KxErrorT GoodAndReady(const char* caller);
    void PreLoadComplete(KxErrors::KxErrorT result);
    void JobComplete(KxErrors::KxErrorT result);
    void WatchDogExpired(bool bTotalTimeExpired);
    static void WatchDogCallBack(const void* context, bool bTotalTimeExpired);
    void SetTickle(unsigned long ms);
    void LogArming(const ZaDExposeDataC& data, const GeometryT& geometry);
    // The steps of SetExposeData: the record and listeners kept, the video
    // mode page, the record's line layout checked, the page registers
    // written, the line start written and the video started.
    KxErrors::KxErrorT StoreExposeData(const ZaDExposeDataC& data, DMAPreloadListenerC* preload,
                                       JobCompleteListenerC* jobComplete, uint32_t dmaTimeOutMS,
                                       uint32_t jobCompleteTimeOutMS, void* killEvent);
    KxErrors::KxErrorT WriteVideoMode();
    void CheckLineLayout(const GeometryT& geometry);
    KxErrors::KxErrorT WriteVideoRegisters(const GeometryT& geometry);
    KxErrors::KxErrorT ArmPage(const GeometryT& geometry);

    FsmStateT m_State = fsm_Constructing;
    bool m_bBlackHole = false;
    BrakkaUsbC& m_BrakkaUsb;
    KxHandle m_hKillEvent = nullptr;
    std::atomic<uint64_t> m_BytesWritten{0};
    BrakkaUsbStuff::VideoCommandAndStatusPageT m_VideoCommandAndStatus{};
    KxHandle m_hMutex = nullptr;
    WatchDogC m_WatchDog;
    std::atomic<int32_t> m_WatchDogState{wds_Idle};
    RealSecondsC m_DMATimer;
    RealSecondsC m_JobCompleteTimer;

    // The fields of the generic device that this class keeps.
    std::atomic<bool> m_bPreloadComplete{false};
    bool m_bJobCompleteListenerGiven = false;
    JobCompleteListenerC* m_pJobCompleteListener = nullptr;
    DMAPreloadListenerC* m_pPreloadListener = nullptr;
    uint32_t m_DMATimeoutMS = 0;
    uint32_t m_JobCompleteTimeoutMS = 0;
};
