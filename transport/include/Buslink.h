#pragma once
// The device transport interfaces: the abstract transport BuslinkC (the link
// to a controller board), the provider that creates and owns the control
// objects behind one transport, the control-object bases and the EEPROM
// base. The engine library implements the pure operations; this library
// implements the reference-counted open and close, the transport check,
// waiting for a control object to become ready, the filtering of
// spontaneous errors, the defaults of the optional control-object facilities
// and the EEPROM dump.
//
// Open and close: a transport is closed (open index 0xFFFFFFFF, count 0)
// until its first Open; further opens with the same index only count; the
// last Close really closes it. Open and Close may be called from several
// threads: both run under the transport's open lock, so a Close never runs
// DoClose while another thread's first Open is still inside DoOpen. The lock
// is held while DoOpen and DoClose run; they must not call Open, Close,
// GetOpenCount or GetOpenIndex, which take the same lock.
#include <cstdint>
#include <mutex>
#include <ostream>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxLogStream.h"
#include "KxThread.h"
#include "RuntimeClass.h"

class KxControlObjectProviderC;
class VideoMemoryBufferProviderC;
class BasicEepromC;
// Firmware transfer options and progress reports of the transports that
// support firmware operations (none of this library).
struct UploadCommitT;
class FirmwareProgressListenerC;

class BuslinkC : public CObject, public KxThreadC {
    KX_DECLARE_RUNTIME_CLASS(BuslinkC)
public:
    // The thread base gets the name, no parent and the stop time-out.
    BuslinkC(const char* name, unsigned long stopTimeOutMS);
    BuslinkC(const BuslinkC&) = delete;
    BuslinkC& operator=(const BuslinkC&) = delete;
    // Warns about an unbalanced open count and stops the thread; does not
    // close the device.
    ~BuslinkC() override;

    virtual KxErrors::KxErrorT Attach(unsigned index, bool a, bool b) = 0;
    virtual KxErrors::KxErrorT Detach() = 0;
    virtual int IsReady() const = 0;
    virtual KxErrors::KxErrorT WaitForTransportReady(KxHandle abortEvent,
                                                     unsigned long timeOutMS) = 0;
    virtual KxErrors::KxErrorT ResetTransport() = 0;
    virtual KxErrors::KxErrorT ResetController() = 0;
    virtual KxErrors::KxErrorT GetDescription(Kxstrstream& out) = 0;
    virtual KxErrors::KxErrorT GetFirmwareVersion(Kxstrstream& out) = 0;
    // A new provider owned by the caller.
    virtual VideoMemoryBufferProviderC*
    GetNewVideoMemoryBufferProvider(void* (*allocate)(unsigned),
                                    int (*release)(void*, unsigned)) = 0;
    virtual unsigned long GetMinCommandTimeoutMS() = 0;
    // The base forms return 9500 (unimplemented) and do nothing.
    virtual KxErrors::KxErrorT UploadFirmware(const char* fileName, const UploadCommitT& commit,
                                              void* event, FirmwareProgressListenerC* listener);
    virtual KxErrors::KxErrorT DownloadFirmware(const char* fileName, void* event,
                                                FirmwareProgressListenerC* listener);
    virtual KxErrors::KxErrorT VerifyFirmware(const char* fileName, void* event,
                                              FirmwareProgressListenerC* listener);

    // 0 when the transport is of the class `kind` or derives from it; 2100
    // for a null transport or class, 20479 for another class (logged with
    // the caller's name `where`).
    [[nodiscard]] static KxErrors::KxErrorT
    IsValidTransport(const BuslinkC* transport, const char* where, const CRuntimeClass* kind);
    [[nodiscard]] static KxErrors::KxErrorT
    IsValidTransport(const BuslinkC& transport, const char* where, const CRuntimeClass* kind) {
        return IsValidTransport(&transport, where, kind);
    }

    KxControlObjectProviderC*& GetControlObjectProvider() { return m_pControlObjectProvider; }

protected:
    [[nodiscard]] KxErrors::KxErrorT Open(unsigned index);
    KxErrors::KxErrorT Close();
    long GetOpenCount() const;
    unsigned long GetOpenIndex() const;

    virtual KxErrors::KxErrorT DoOpen(unsigned index) = 0;
    virtual KxErrors::KxErrorT DoClose() = 0;

    uint32_t m_Reserved = 0;

private:
    KxControlObjectProviderC* m_pControlObjectProvider = nullptr;
    mutable std::mutex m_OpenLock; // guards the two words below and DoOpen / DoClose
    int32_t m_OpenCount = 0;
    uint32_t m_OpenIndex = 0xFFFFFFFFu;
};

// The provider of the control objects that live behind one transport.
class KxControlObjectProviderC {
public:
    // One bit per device, as the engine's provider uses them.
    enum FlagsT : uint32_t {
        BALL_SCREW = 0x2,
        LASER = 0x10,
        SHUTTER = 0x40,
        SPINNER = 0x80,
        VACUUM = 0x200,
        OFFSET_TIMER = 0x800,
        VIDEO = 0x8000,
        EXPOSER = 0x10000,
        MANUAL_REGISTER = 0x20000,
        LASER_CALIBRATE = 0x40000,
        INITIALISE_ENGINE = 0x80000,
        UNWIND_ENGINE = 0x100000,
    };

    KxControlObjectProviderC() = default;
    KxControlObjectProviderC(const KxControlObjectProviderC&) = default;
    KxControlObjectProviderC& operator=(const KxControlObjectProviderC&) = default;
    virtual ~KxControlObjectProviderC() = default;

    virtual KxErrors::KxErrorT Init(BuslinkC& transport, unsigned flags, void* event) = 0;
    virtual FlagsT DevicesInitialised() = 0;
    virtual KxErrors::KxErrorT DestroyObjects() = 0;
    virtual KxErrors::KxErrorT StopDevices(FlagsT devices, unsigned long timeOutMS) = 0;
    virtual KxErrors::KxErrorT RestartDevices(void* event, FlagsT devices,
                                              unsigned long timeOutMS) = 0;

    BuslinkC*& GetTransport() { return m_pTransport; }

protected:
    void SetTransport(BuslinkC* transport) { m_pTransport = transport; }

private:
    BuslinkC* m_pTransport = nullptr;
};

// A source of DMA-capable video buffers over two caller functions.
class VideoMemoryBufferProviderC {
public:
    using AllocateFnT = void* (*)(unsigned size);
    using ReleaseFnT = int (*)(void* buffer, unsigned size);

    VideoMemoryBufferProviderC(AllocateFnT allocate, ReleaseFnT release)
        : m_pRelease(release), m_pAllocate(allocate) {}
    VideoMemoryBufferProviderC(const VideoMemoryBufferProviderC&) = default;
    VideoMemoryBufferProviderC& operator=(const VideoMemoryBufferProviderC&) = default;
    virtual ~VideoMemoryBufferProviderC() = default;

    virtual KxErrors::KxErrorT AllocateBuffer(void*& buffer, unsigned size) = 0;
    virtual KxErrors::KxErrorT FreeBuffer(void*& buffer, unsigned size) = 0;

protected:
    ReleaseFnT m_pRelease;
    AllocateFnT m_pAllocate;
};

// Root of every control object. The two names are kept as pointers, not
// copied: they must outlive the object.
class BaseControlObjectC : public CObject {
    KX_DECLARE_RUNTIME_CLASS(BaseControlObjectC)
public:
    BaseControlObjectC(const char* name, const char* hardwareLocationName)
        : m_pName(name), m_pHardwareLocationName(hardwareLocationName) {}
    ~BaseControlObjectC() override = default;

    virtual KxErrors::KxErrorT Stop() = 0;
    virtual int IsReady() const = 0;

    // The name, or "BaseControlObjectC::GetName(): Unamed Object!".
    const char* GetName() const;
    const char* GetHardwareLocationName() const { return m_pHardwareLocationName; }

    // Polls IsReady every 10 ms: 0 when ready, 33338 when quitEvent is
    // signalled first, 2013 when timeOutMS has passed (0xFFFFFFFF: no limit).
    [[nodiscard]] KxErrors::KxErrorT WaitReady(KxHandle quitEvent, unsigned long timeOutMS);

private:
    const char* m_pName;
    const char* m_pHardwareLocationName;
};

// A control object behind a transport, with the optional facilities
// (versions, EEPROM) answered as absent by default.
class BasicControlObjectC : public BaseControlObjectC {
    KX_DECLARE_RUNTIME_CLASS(BasicControlObjectC)
public:
    BasicControlObjectC(BuslinkC& transport, const char* name, const char* hardwareLocationName)
        : BaseControlObjectC(name, hardwareLocationName), m_pTransport(&transport) {}
    ~BasicControlObjectC() override = default;

    virtual KxErrors::KxErrorT GetSoftwareVersion(unsigned char* buffer, void* event,
                                                  unsigned long timeOutMS);
    virtual KxErrors::KxErrorT GetFirmwareVersion(unsigned char* buffer, void* event,
                                                  unsigned long timeOutMS);
    virtual KxErrors::KxErrorT GetEeprom(unsigned char*& buffer, int kind, uint32_t offset,
                                         uint32_t length, void* event, unsigned long timeOutMS);
    virtual KxErrors::KxErrorT SetEeprom(const unsigned char* buffer, uint32_t offset,
                                         uint32_t length, void* event, unsigned long timeOutMS);
    virtual int HasEEprom();
    virtual uint32_t GetSoftwareVersionOffset();
    virtual uint32_t GetFirmwareVersionOffset();
    virtual operator BasicEepromC*();
    virtual operator BasicEepromC&();
    virtual std::ostream& DumpEEprom(const unsigned char* buffer, std::ostream& out);
    virtual KxErrors::KxErrorT GetStatus(unsigned long what, void* out) = 0;
    virtual KxErrors::KxErrorT GetStatusStr(void* what, std::ostream& out) = 0;

    // Stores the setting and returns the previous one.
    bool EnableSpontaneousErrors(bool enable) const;
    // False when spontaneous errors are enabled (the caller reports the
    // error); otherwise logs the warning and answers true.
    bool bIgnoreSpontaneousError(const char* where, KxErrors::KxErrorT error) const;

    BuslinkC& GetTransport() const { return *m_pTransport; }

private:
    BuslinkC* m_pTransport;
    mutable bool m_bSpontaneousErrorsEnabled = false;
};

// The EEPROM of a control object. The name is kept as a pointer.
class BasicEepromC {
public:
    explicit BasicEepromC(const char* name) : m_pName(name) {}
    BasicEepromC(const BasicEepromC&) = default;
    BasicEepromC& operator=(const BasicEepromC&) = default;

    virtual KxErrors::KxErrorT Read(uint32_t address, unsigned char* buffer, uint32_t length,
                                    void* event) = 0;
    virtual KxErrors::KxErrorT Write(uint32_t address, const unsigned char* buffer, uint32_t length,
                                     void* event) = 0;
    virtual KxErrors::KxErrorT Verify(uint32_t address, const unsigned char* buffer,
                                      uint32_t length, void* event) = 0;
    virtual uint32_t GetMaxTotalEepromSizeBytes() = 0;

    const char* GetName() const { return m_pName; }
    // A hexadecimal dump of the whole EEPROM to the log at information level;
    // 0 or the first read error.
    KxErrors::KxErrorT Dump();

protected:
    ~BasicEepromC() = default;

private:
    const char* m_pName;
};

// The module handle that the library's entry object received at load.
void* BuslinkGetModuleHandle();
