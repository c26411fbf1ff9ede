#pragma once
// UsbC: the bottom of the engine's USB road. Turns the generic transport of
// BuslinkC into a device handle on the controller board (found through its
// device-interface GUID), keeps a counted attachment, signals readiness
// through an event, and offers the driver's I/O controls: standard requests
// on endpoint 0, driver versions, endpoint count, power state, device name,
// pipe reset and abort, port reset.
//
// Every endpoint-0 transfer is built in the one transfer buffer of the
// object, under the object's recursive mutex (Allocate, DoDeviceIoControl);
// bulk transfers use buffers of their own and take no lock.
#include <cstdint>

#include "Buslink.h"
#include "BrakkaGuid.h"
#include "GenericUsbStuff.h"
#include "KxErrors.h"
#include "KxLogStream.h"
#include "platform/usb.h"

class UsbC : public BuslinkC {
    KX_DECLARE_RUNTIME_CLASS(UsbC)
public:
    explicit UsbC(BrakkaGuidC& guid);
    ~UsbC() override;

    KxErrors::KxErrorT Attach(unsigned index, bool bUseLoopBack, bool bNoReset) override;
    KxErrors::KxErrorT Detach() override;
    int IsReady() const override;
    KxErrors::KxErrorT WaitForTransportReady(KxHandle hAbortEvent,
                                             unsigned long timeoutMs) override;
    VideoMemoryBufferProviderC* GetNewVideoMemoryBufferProvider(void* (*allocate)(unsigned),
                                                                int (*release)(void*,
                                                                               unsigned)) override;

    KxErrors::KxErrorT GetName(Kxstrstream& out);
    KxErrors::KxErrorT GetDeviceHandle(void*& handle) const;

    // Caller holds the transport lock (GetTransportMutex).
    SINGLE_TRANSFER* Allocate(unsigned size);
    KxErrors::KxErrorT DoDeviceIoControl(SINGLE_TRANSFER* header, unsigned size,
                                         unsigned long& returned) const;
    KxErrors::KxErrorT DoDeviceIoControl(SINGLE_TRANSFER* header, unsigned size) const;

    KxErrors::KxErrorT GetNumberOfEndpoints(unsigned char& count) const;
    KxErrors::KxErrorT GetDeviceName(unsigned char* buffer, unsigned size) const;
    KxErrors::KxErrorT GetFriendlyName(unsigned char* buffer, unsigned size) const;
    KxErrors::KxErrorT GetDriverVersion(unsigned long& version) const;
    KxErrors::KxErrorT GetHostControllerDriverVersion(unsigned long& version) const;
    KxErrors::KxErrorT GetDevicePowerState(unsigned char& state) const;
    KxErrors::KxErrorT SetDevicePowerState(unsigned char state) const;
    KxErrors::KxErrorT ResetEndpoint(unsigned char address) const;
    KxErrors::KxErrorT AbortEndpoint(unsigned char address) const;
    KxErrors::KxErrorT ResetParentPort() const;

    KxErrors::KxErrorT GetConfiguration(unsigned char& value);
    KxErrors::KxErrorT SetConfiguration(unsigned char value);
    KxErrors::KxErrorT GetDescriptor(unsigned char* buffer, unsigned short& length,
                                     GenericUsbStuff::DescriptorTypeT type, unsigned char index,
                                     unsigned char language);
    KxErrors::KxErrorT GetDeviceIdentity(unsigned short& vendorId, unsigned short& productId,
                                         unsigned short* serialNumber);
    KxErrors::KxErrorT CancelIo();

    // The recursive transport mutex guarding the transfer buffer.
    KxHandle GetTransportMutex() const { return m_hMutex; }

    static constexpr unsigned kTransferDataSize = 4096;

protected:
    KxErrors::KxErrorT DoOpen(unsigned index) override;
    KxErrors::KxErrorT DoClose() override;

    plat::UsbHandle GetHandle() const { return m_hDevice; }

private:
    // One I/O control without completion record on the open device.
    KxErrors::KxErrorT Query(const char* where, uint32_t code, void* in, uint32_t inSize, void* out,
                             uint32_t outSize, uint32_t& returned) const;

#pragma pack(push, 1)
    struct TransferBufferT {
        SINGLE_TRANSFER header;
        uint8_t data[kTransferDataSize];
    };
#pragma pack(pop)
    static_assert(sizeof(TransferBufferT) == 38 + 4096);

    BrakkaGuidC& m_InterfaceGuid;
    plat::UsbHandle m_hDevice = nullptr;
    char m_DeviceName[256] = {};
    uint32_t m_AttachCount = 0;
    KxHandle m_hReadyEvent = nullptr;
    TransferBufferT m_TransferBuffer = {};
    KxHandle m_hMutex = nullptr;
};

// A completion record with an event of its own, bound to a device handle.
// Unless marked completed, the destructor cancels the calling thread's
// transfers on the handle and waits for the record's transfer to end before
// its event goes.
class OverlappedObjectC {
public:
    explicit OverlappedObjectC(plat::UsbHandle file);
    ~OverlappedObjectC();
    OverlappedObjectC(const OverlappedObjectC&) = delete;
    OverlappedObjectC& operator=(const OverlappedObjectC&) = delete;
    void SetCompleted() { m_Completed = true; }

    bool m_Completed = false;
    plat::UsbHandle m_hFile;
    plat::Completion m_Overlapped{};

private:
    KxHandle m_hEvent = nullptr;
};

// A heap copy of a transfer block for the log.
class DumpInfoBlockC {
public:
    DumpInfoBlockC(const SINGLE_TRANSFER* block, unsigned size);
    ~DumpInfoBlockC();
    DumpInfoBlockC(const DumpInfoBlockC&) = delete;
    DumpInfoBlockC& operator=(const DumpInfoBlockC&) = delete;
    friend std::ostream& operator<<(std::ostream& os, const DumpInfoBlockC& block);

private:
    uint8_t* m_pCopy;
    unsigned m_Size;
};
std::ostream& operator<<(std::ostream& os, const DumpInfoBlockC& block);
