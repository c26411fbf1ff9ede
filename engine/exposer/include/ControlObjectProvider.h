#pragma once
// ZADControlObjectProviderC: the owner of the engine's device objects.
//
// Init creates, over one transport, the devices that its flags name (video,
// ball screw, laser, offset timer, shutter, spinner, manual register,
// vacuum) plus the objects every engine has (cover switch, thermometers,
// plate registration), keeps the devices with a state of their own in a list
// (in the order they were made) and waits until the transport and every
// listed device are ready. Every wait of Init is bounded (the defaults are
// 30000 ms for the transport and for the devices; SetReadyTimeOuts shortens
// them) and ends early when the caller's event is signalled.
//
// Life cycle: empty after construction; Init fills it (callers call it once:
// a second Init replaces the members without deleting the objects the first
// made); DestroyObjects (and the destructor) stops every listed device before
// any object is deleted, then deletes them all.
// A provider owns its devices and is never copied.
//
// Threads: Init, StopDevices, RestartDevices and DestroyObjects run on their
// caller's thread; the provider has no lock of its own, so its owner makes
// sure that nobody uses a device while DestroyObjects runs.
#include <cstdint>
#include <ostream>

#include "Buslink.h"
#include "KxErrors.h"
#include "KxLogStream.h"

class BrakkaVideoC;
class KxBallScrewC;
class LaserC;
class OffsetTimerC;
class ShutterC;
class SpinnerC;
class BrakkaManualRegisterC;
class KxVacuumC;
class KxBrakkaThermometersC;
class CoverSwitchC;
class KxPlateRegistrationC;

class ZADControlObjectProviderC : public KxControlObjectProviderC {
public:
    using FlagsT = KxControlObjectProviderC::FlagsT;

    // One entry of the device list: the device's flag and the provider member
    // that holds it. Deleting an entry deletes its device and nulls the member.
    class BaseDeviceMapC {
    public:
        BaseDeviceMapC(FlagsT flag) : m_Flag(flag) {}
        BaseDeviceMapC(const BaseDeviceMapC&) = delete;
        BaseDeviceMapC& operator=(const BaseDeviceMapC&) = delete;
        virtual ~BaseDeviceMapC() = default;

        // The same object twice; null while the member is null.
        virtual BasicControlObjectC* GetBasicControlObject() const = 0;
        virtual BaseControlObjectC* GetBaseControlObject() const = 0;

        BaseDeviceMapC* m_pNext = nullptr;
        BaseDeviceMapC* m_pPrev = nullptr;
        FlagsT m_Flag;
    };

    ZADControlObjectProviderC();
    ZADControlObjectProviderC(const ZADControlObjectProviderC&) = delete;
    ZADControlObjectProviderC& operator=(const ZADControlObjectProviderC&) = delete;
    ~ZADControlObjectProviderC() override;

    // The transport must be the engine USB transport (BrakkaUsbC) whenever a
    // device is asked for. 2001 when an object cannot be made; the
    // transport's or a device's error when it does not become ready; 2100
    // for a transport of another kind. On failure nothing made stays.
    KxErrors::KxErrorT Init(BuslinkC& transport, unsigned flags, void* hEvent) override;
    // The form for an owner without a transport: only the objects that need
    // none are made (plate registration); any device bit gives 2100.
    KxErrors::KxErrorT Init(BuslinkC* transport, unsigned flags, void* hEvent);
    FlagsT DevicesInitialised() override;
    KxErrors::KxErrorT DestroyObjects() override;
    // Stops every listed device (both arguments are not used).
    KxErrors::KxErrorT StopDevices(FlagsT devices, unsigned long timeOutMS) override;
    // Waits until every listed device is ready again (hEvent ends it early).
    KxErrors::KxErrorT RestartDevices(void* hEvent, FlagsT devices,
                                      unsigned long timeOutMS) override;

    // The listed device whose flag shares a bit with id (out untouched and 0
    // when none does); 2006 when id names several devices.
    KxErrors::KxErrorT GetControlObject(FlagsT id, BasicControlObjectC** out);
    void DumpDeviceList();

    // The bounds of Init's waits for the transport and for the devices.
    void SetReadyTimeOuts(unsigned long transportMS, unsigned long devicesMS) {
        m_TransportReadyTimeOutMS = transportMS;
        m_DevicesReadyTimeOutMS = devicesMS;
    }

    KxVacuumC* m_pVacuum = nullptr;
    KxBallScrewC* m_pBallScrew = nullptr;
    LaserC* m_pLaser = nullptr;
    OffsetTimerC* m_pOffsetTimer = nullptr;
    ShutterC* m_pShutter = nullptr;
    SpinnerC* m_pSpinner = nullptr;
    BrakkaVideoC* m_pVideo = nullptr;
    BrakkaManualRegisterC* m_pRegister = nullptr;
    KxBrakkaThermometersC* m_pThermometers = nullptr;
    CoverSwitchC* m_pCoverSwitch = nullptr;
    KxPlateRegistrationC* m_pPlateRegistration = nullptr;
    BaseDeviceMapC* m_pDeviceList = nullptr;

private:
    KxErrors::KxErrorT WaitDevicesReady(FlagsT flags, void* hEvent, unsigned long timeOutMS);
    KxErrors::KxErrorT GetDeviceList(BaseDeviceMapC** out);
    template <typename T> KxErrors::KxErrorT Add(FlagsT flag, T** member);
    KxErrors::KxErrorT Fail(const char* text, KxErrors::KxErrorT code);

    unsigned long m_TransportReadyTimeOutMS = 30000;
    unsigned long m_DevicesReadyTimeOutMS = 30000;
};

// "ZADControlObjectProviderC::FlagsT = { " the names of the set bits, each
// followed by " | ", then "}".
std::ostream& operator<<(std::ostream& os, const KxControlObjectProviderC::FlagsT& flags);
KxLogStreamC& operator<<(KxLogStreamC& log, const KxControlObjectProviderC::FlagsT& flags);
