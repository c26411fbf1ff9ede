#pragma once
// The video DMA device interfaces: the generic device KxDMAVideoDeviceC that
// streams image lines to the exposing head, its computer-to-plate form
// CtPDMAVideoDeviceC, the two listeners through which the device reports to
// the exposer, and the records of one exposure (VideoExposeDataC and, for
// the computer-to-plate device, ZaDExposeDataC with its PrivateDataC).
//
// Every device operation is pure and belongs to the engine's video device;
// this library implements the records' defaults, copying and printing, the
// listeners' default answers and the refusal of the generic expose-data call
// on a computer-to-plate device. The records are in-process only.
#include <cstdint>
#include <ostream>

#include "KxErrors.h"
#include "KxLogStream.h"
#include "KxPlate.h"
#include "platform/file_io.h"

class KxDMAVideoDeviceC {
public:
    class DMAPreloadListenerC {
    public:
        DMAPreloadListenerC() = default;
        DMAPreloadListenerC(const DMAPreloadListenerC&) {}
        DMAPreloadListenerC& operator=(const DMAPreloadListenerC&) { return *this; }
        virtual KxErrors::KxErrorT PreLoadComplete(KxErrors::KxErrorT result) {
            return KxErrors::e_NoError;
        }

    protected:
        ~DMAPreloadListenerC() = default;
    };

    class JobCompleteListenerC {
    public:
        JobCompleteListenerC() = default;
        JobCompleteListenerC(const JobCompleteListenerC&) {}
        JobCompleteListenerC& operator=(const JobCompleteListenerC&) { return *this; }
        virtual KxErrors::KxErrorT JobComplete(KxErrors::KxErrorT result) {
            return KxErrors::e_NoError;
        }

    protected:
        ~JobCompleteListenerC() = default;
    };

    // The geometry and bit layout of one exposure.
    class VideoExposeDataC {
    public:
        VideoExposeDataC() { VideoExposeDataC::SetDefaults(); }
        VideoExposeDataC(const VideoExposeDataC&) = default;
        VideoExposeDataC& operator=(const VideoExposeDataC&) = default;
        virtual ~VideoExposeDataC() = default;

        // Resolution unit 2, both resolutions 2540/1, everything else 0.
        virtual void SetDefaults();

        uint32_t m_nPixelCount;
        uint32_t m_nBytesPerLine;
        uint32_t m_nLineCount;
        uint64_t m_nSizeImageBytes;
        // The exposer stores a margin that places the image partly off the
        // plate as the two's complement of its pixel count and reads it back
        // as a signed value.
        uint32_t m_nTopMargin;
        uint32_t m_nBottomMargin;
        uint32_t m_nLeftMargin;
        uint32_t m_nRightMargin;
        // The resolutions have two names each: by machine axis (axis 1 is the
        // fast-scan axis, axis 0 the slow-scan axis) and by scan direction.
        union {
            uint32_t m_nResolutionUnit; // 2 per inch, 3 per centimetre
            uint32_t m_nResolutionUnits;
        };
        union {
            uint32_t m_nResolution1; // machine axis 1, numerator
            uint32_t m_nFastScanResolution;
        };
        union {
            uint32_t m_nResolution1Divisor;
            uint32_t m_nFastScanDivisor;
        };
        union {
            uint32_t m_nResolution0; // machine axis 0, numerator
            uint32_t m_nSlowScanResolution;
        };
        union {
            uint32_t m_nResolution0Divisor;
            uint32_t m_nSlowScanDivisor;
        };
        int32_t m_bBitOrder;
        int32_t m_bBigEndian;
        int32_t m_bInverseVideo;
        int32_t m_bMarginColor;
        int32_t m_bStripBytes;
    };

    KxDMAVideoDeviceC() = default;
    KxDMAVideoDeviceC(const KxDMAVideoDeviceC&) = default;
    KxDMAVideoDeviceC& operator=(const KxDMAVideoDeviceC&) = default;

    virtual KxErrors::KxErrorT SetBlackHole(int enable) = 0;
    virtual KxErrors::KxErrorT GetFirmwareVersion(Kxstrstream& out) = 0;
    virtual KxErrors::KxErrorT GetName(Kxstrstream& out) = 0;
    virtual KxErrors::KxErrorT StopDMA(int how) = 0;
    virtual KxErrors::KxErrorT StartVideo() = 0;
    virtual KxErrors::KxErrorT SetExposeData(void* event, VideoExposeDataC& data,
                                             DMAPreloadListenerC* const preload,
                                             JobCompleteListenerC* const jobComplete,
                                             uint32_t dmaTimeOutMS,
                                             uint32_t jobCompleteTimeOutMS) = 0;
    virtual KxErrors::KxErrorT Write(const void* buffer, uint32_t length, uint32_t* written,
                                     plat::Completion* completion) = 0;
    virtual KxErrors::KxErrorT GetOverlappedResult(plat::Completion* completion,
                                                   uint32_t& done) = 0;
    virtual KxErrors::KxErrorT GetDMAProgress(double* const progress, int which) = 0;
    virtual KxErrors::KxErrorT GetDMALineCount(unsigned* const lines) = 0;
    virtual KxErrors::KxErrorT ResetVideoControl() = 0;

    MachineTransformC& GetMachineTransform() { return m_MachineTransform; }

protected:
    // Not virtual: a device is destroyed through its own class.
    ~KxDMAVideoDeviceC() = default;
    virtual KxErrors::KxErrorT RestartDMA() = 0;

    VideoExposeDataC m_ExposeData;
    // Words that the derived device keeps (not set here).
    uint32_t m_DeviceWords[6] = {};
    MachineTransformC m_MachineTransform;
};

class CtPDMAVideoDeviceC : public KxDMAVideoDeviceC {
public:
    // The computer-to-plate exposure record: the video part and the plate
    // and bed geometry.
    class ZaDExposeDataC : public VideoExposeDataC {
    public:
        struct PrivateDataC {
            double m_RHSLimitToImageStartMM;
            double m_UnimageablePlateAtClampMM;
            double m_BedLengthMM;
            double m_BedWidthMM;
            double m_SlowAxisImageOffsetMM;
            uint32_t m_Sector;
            uint32_t m_Offset;
        };

        // Sets the video defaults only; users call SetDefaults before
        // filling a record.
        ZaDExposeDataC() : m_PrivateData{} {}
        ZaDExposeDataC(const ZaDExposeDataC&) = default;
        ZaDExposeDataC& operator=(const ZaDExposeDataC&) = default;

        // The video defaults, a zeroed private part, then SetPrivateDefaults.
        void SetDefaults() override;
        virtual void SetPrivateDefaults() {}
        PrivateDataC& GetPrivateData() { return m_PrivateData; }
        const PrivateDataC& GetPrivateData() const { return m_PrivateData; }

    private:
        PrivateDataC m_PrivateData;
    };

    CtPDMAVideoDeviceC() = default;
    CtPDMAVideoDeviceC(const CtPDMAVideoDeviceC&) = default;
    CtPDMAVideoDeviceC& operator=(const CtPDMAVideoDeviceC&) = default;

    // A computer-to-plate device accepts only its own record: returns 20 and
    // changes nothing.
    KxErrors::KxErrorT SetExposeData(void* event, VideoExposeDataC& data,
                                     DMAPreloadListenerC* const preload,
                                     JobCompleteListenerC* const jobComplete, uint32_t dmaTimeOutMS,
                                     uint32_t jobCompleteTimeOutMS) override;
    virtual KxErrors::KxErrorT SetExposeData(void* event, ZaDExposeDataC& data,
                                             DMAPreloadListenerC* const preload,
                                             JobCompleteListenerC* const jobComplete,
                                             uint32_t dmaTimeOutMS,
                                             uint32_t jobCompleteTimeOutMS) = 0;

    // Stores the pointer, not a copy.
    void SetImageName(const char* name) { m_pImageName = name; }
    const char* GetImageName() const { return m_pImageName; }

protected:
    ~CtPDMAVideoDeviceC() = default;

private:
    const char* m_pImageName = nullptr;
};

// Printers; the log-stream forms write only when the statement's level
// passes. Each restores the stream's format state.
std::ostream& operator<<(std::ostream& os, const KxDMAVideoDeviceC::VideoExposeDataC& data);
std::ostream& operator<<(std::ostream& os, const CtPDMAVideoDeviceC::ZaDExposeDataC& data);
std::ostream& operator<<(std::ostream& os,
                         const CtPDMAVideoDeviceC::ZaDExposeDataC::PrivateDataC& data);
KxLogStreamC& operator<<(KxLogStreamC& log, const CtPDMAVideoDeviceC::ZaDExposeDataC& data);
KxLogStreamC& operator<<(KxLogStreamC& log,
                         const CtPDMAVideoDeviceC::ZaDExposeDataC::PrivateDataC& data);
