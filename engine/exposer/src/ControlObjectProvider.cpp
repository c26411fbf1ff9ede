/*
 * Builds the engine's control devices on one transport, waits until they are ready, and stops and
 * deletes them again. Init makes the devices its flag bits ask for and appends each to a linked
 * list, whose entry owns the device through the address of the provider's member pointer. Waiting,
 * stopping and lookup all walk that list; the cover switch, thermometers, vacuum and plate
 * registration are kept outside it. An error once creation has begun ends in DestroyObjects, so a
 * failed Init leaves no half-built set behind. DestroyObjects stops the devices before it deletes
 * any of them.
 */
#include "ControlObjectProvider.h"

#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include "BrakkaManualRegister.h"
#include "BrakkaUsb.h"
#include "BrakkaVideo.h"
#include "CoverMonitor.h"
#include "KxBallScrew.h"
#include "KxErrorC.h"
#include "Laser.h"
#include "LogMod.h"
#include "PlateRegistration.h"
#include "Shutter.h"
#include "Spinner.h"
#include "Thermometers.h"
#include "Usb.h"

using KxErrors::KxErrorT;
using namespace KxErrors;

namespace {

using FlagsT = KxControlObjectProviderC::FlagsT;

// The devices that need the board, and the bits Init looks at.
constexpr unsigned kDeviceBits =
    KxControlObjectProviderC::VIDEO | KxControlObjectProviderC::BALL_SCREW |
    KxControlObjectProviderC::LASER | KxControlObjectProviderC::OFFSET_TIMER |
    KxControlObjectProviderC::SHUTTER | KxControlObjectProviderC::SPINNER |
    KxControlObjectProviderC::MANUAL_REGISTER | KxControlObjectProviderC::VACUUM;
// The low sixteen bits without 0x2000, so flags of 0x2000 alone do not count as asking for a real
// device when Init decides whether a missing transport matters.
constexpr unsigned kRealDeviceBits = 0xDFFF;

// Holds the address of the provider's member, not a copy of the device pointer, so the entry and
// the provider see the same value and the member is null once the entry is gone.
template <typename T> class DeviceMapC : public ZADControlObjectProviderC::BaseDeviceMapC {
public:
    DeviceMapC(FlagsT flag, T** member) : BaseDeviceMapC(flag), m_pMember(member) {}
    ~DeviceMapC() override {
        // Nulling the member as well matters for m_pRegister, which DestroyObjects deletes again
        // by name after the list is empty.
        delete *m_pMember;
        *m_pMember = nullptr;
    }
    // Decided at compile time: a device type not derived from BasicControlObjectC gives null here,
    // although GetBaseControlObject still returns it.
    BasicControlObjectC* GetBasicControlObject() const override {
        if constexpr (std::is_base_of_v<BasicControlObjectC, T>)
            return *m_pMember;
        else
            return nullptr;
    }
    BaseControlObjectC* GetBaseControlObject() const override { return *m_pMember; }

private:
    T** m_pMember;
};

// Allocation failure comes back as null instead of an exception, which lets Init clean up and
// return an error code.
template <typename T> T* Make(BrakkaUsbC& usb) {
    return new (std::nothrow) T(usb);
}

} // namespace

ZADControlObjectProviderC::ZADControlObjectProviderC() = default;

ZADControlObjectProviderC::~ZADControlObjectProviderC() {
    DestroyObjects();
}

// Returns the code it was given, so Init can record the error, tear everything down and leave in
// one return statement. No device pointer may be used after it.
KxErrorT ZADControlObjectProviderC::Fail(const char* text, KxErrorT code) {
    KxErrorC::Stack("ZADControlObjectProviderC::Init(): ", code, text);
    DestroyObjects();
    return code;
}

// Appends at the tail, so the list keeps the order of creation. On success the entry owns the
// device; on failure nothing is linked and the caller still has to dispose of it.
template <typename T> KxErrorT ZADControlObjectProviderC::Add(FlagsT flag, T** member) {
    BaseDeviceMapC* entry = new (std::nothrow) DeviceMapC<T>(flag, member);
    if (!entry) return e_MemoryAllocationFailed;
    if (!m_pDeviceList) {
        m_pDeviceList = entry;
        return e_NoError;
    }
    BaseDeviceMapC* tail = m_pDeviceList;
    while (tail->m_pNext)
        tail = tail->m_pNext;
    tail->m_pNext = entry;
    entry->m_pPrev = tail;
    return e_NoError;
}

KxErrorT ZADControlObjectProviderC::Init(BuslinkC& transport, unsigned flags, void* hEvent) {
    return Init(&transport, flags, hEvent);
}

KxErrorT ZADControlObjectProviderC::Init(BuslinkC* transport, unsigned flags, void* hEvent) {
    static const char fn[] = "ZADControlObjectProviderC::Init()";
    SetTransport(transport);
    const KxHandle event = static_cast<KxHandle>(hEvent);

    // The devices are built on the engine's USB transport: asked for on
    // another transport, or on none, they are refused here instead of being
    // built on a null transport.
    BrakkaUsbC* usb = transport ? dynamic_cast<BrakkaUsbC*>(transport) : nullptr;
    if ((flags & kDeviceBits) != 0 && usb == nullptr) {
        KxErrorT r = e_NullObjectProvided;
        if (transport) {
            // Gives the more exact error for a transport of the wrong kind. One that passes this
            // test but is still no BrakkaUsbC gets e_NullObjectProvided, so this branch cannot
            // return success.
            r = BuslinkC::IsValidTransport(transport, fn, RUNTIME_CLASS(UsbC));
            if (r == e_NoError) r = e_NullObjectProvided;
        }
        // This call has created nothing yet, so only the transport has to be given back.
        SetTransport(nullptr);
        return r;
    }

    // Each device in the order of creation.
    auto make = [&](auto member, unsigned flag, const char* allocating,
                    const char* adding) -> KxErrorT {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(*member)>>;
        // A device not asked for counts as success. Each flag passed to make is among kDeviceBits,
        // so the check above has already ruled out a null usb when it is dereferenced below.
        if (!(flags & flag)) return e_NoError;
        *member = Make<T>(*usb);
        if (!*member) return Fail(allocating, e_MemoryAllocationFailed);
        // Without an entry nothing else would delete this device, since DestroyObjects reaches it
        // only through the list. It must therefore go before Fail runs.
        if (Add(static_cast<FlagsT>(flag), member) != e_NoError) {
            delete *member;
            *member = nullptr;
            return Fail(adding, e_MemoryAllocationFailed);
        }
        return e_NoError;
    };
    KxErrorT r;
    // Any error returned by make has already been through Fail, so returning at once is enough
    // here and for the devices below.
    if ((r = make(&m_pVideo, VIDEO, "while allocating: m_pVideo", "while adding: m_pVideo")))
        return r;
    if ((r = make(&m_pBallScrew, BALL_SCREW, "while allocating: m_pBallScrew",
                  "while adding: m_pBallScrew")))
        return r;
    if ((r = make(&m_pLaser, LASER, "while allocating: m_pLaser", "while adding: m_pLaser")))
        return r;
    if ((r = make(&m_pOffsetTimer, OFFSET_TIMER, "while allocating: m_pOffsetTimer",
                  "while adding: m_pOffsetTimer")))
        return r;
    if ((r = make(&m_pShutter, SHUTTER, "while allocating: m_pShutter",
                  "while adding: m_pShutter")))
        return r;
    if ((r = make(&m_pSpinner, SPINNER, "while allocating: m_pSpinner",
                  "while adding: m_pSpinner")))
        return r;

    // The transport.
    if ((flags & kRealDeviceBits) == 0 && transport == nullptr) {
        LogModNS::LogWarning(fn, "No real control devices and no transport bus so not waiting for "
                                 "it to come ready");
    } else if (transport == nullptr) {
        // Real devices without a transport: refused, not waited for on a null
        // transport.
        return Fail("no transport to wait for", e_NullObjectProvided);
    } else {
        r = transport->WaitForTransportReady(event, m_TransportReadyTimeOutMS);
        if (r) {
            // The devices were created before this wait, so a transport that does not come ready
            // means deleting them again.
            DestroyObjects();
            return r;
        }
    }

    // The objects every engine has.
    m_pCoverSwitch = transport ? new (std::nothrow) CoverSwitchC(*transport, m_pLaser)
                               : new (std::nothrow) CoverSwitchC(m_pLaser);
    // The switch is handed m_pLaser, so the laser has to be created before it.
    if (!m_pCoverSwitch) return Fail("while allocating: m_pCoverSwitch", e_MemoryAllocationFailed);
    m_pThermometers = new (std::nothrow) KxBrakkaThermometersC(*this);
    if (!m_pThermometers) return Fail(nullptr, e_MemoryAllocationFailed);

    // The vacuum is switched through the manual register, so VACUUM alone creates the register
    // too. It is listed as MANUAL_REGISTER; the vacuum object itself gets no entry.
    if (flags & (MANUAL_REGISTER | VACUUM)) {
        m_pRegister = new (std::nothrow) BrakkaManualRegisterC(*usb, false);
        if (!m_pRegister) return Fail("while allocating: m_pRegister", e_MemoryAllocationFailed);
        // If adding fails, m_pRegister stays set and DestroyObjects deletes it by name, so no
        // delete is needed here.
        if (Add(MANUAL_REGISTER, &m_pRegister) != e_NoError)
            return Fail("while adding: m_pRegister", e_MemoryAllocationFailed);
    }
    if (flags & VACUUM) {
        m_pVacuum = new (std::nothrow) KxVacuumC(*this);
        if (!m_pVacuum) return Fail("while allocating: m_pVacuum", e_MemoryAllocationFailed);
    }
    m_pPlateRegistration = new (std::nothrow) KxPlateRegistrationC(*this);
    if (!m_pPlateRegistration)
        return Fail("while allocating: m_pPlateRegistration", e_MemoryAllocationFailed);

    // The devices are given 30 s, not for ever: a device whose thread never
    // comes up (an engine that does not answer) would otherwise hang the
    // initialisation, and with it the owner, with no error to show.
    r = WaitDevicesReady(static_cast<FlagsT>(0xFFFF), hEvent, m_DevicesReadyTimeOutMS);
    if (r) {
        DestroyObjects();
        return r;
    }
    return e_NoError;
}

// The timeout applies to each device in turn, not to the whole list: with 30 s, three devices that
// never answer can take up to 90 s.
KxErrorT ZADControlObjectProviderC::WaitDevicesReady(FlagsT, void* hEvent,
                                                     unsigned long timeOutMS) {
    KxErrorT result = e_NoError;
    for (BaseDeviceMapC* e = m_pDeviceList; e; e = e->m_pNext) {
        BaseControlObjectC* device = e->GetBaseControlObject();
        if (!device) continue;
        const KxErrorT r = device->WaitReady(static_cast<KxHandle>(hEvent), timeOutMS);
        // Keeps the first error but goes on, so the later devices still get their wait.
        if (r && !result) result = r;
    }
    return result;
}

KxControlObjectProviderC::FlagsT ZADControlObjectProviderC::DevicesInitialised() {
    unsigned flags = 0;
    // The result reflects the list, so objects created outside it, such as the vacuum, add no bit.
    for (BaseDeviceMapC* e = m_pDeviceList; e; e = e->m_pNext)
        if (e->GetBaseControlObject()) flags |= e->m_Flag;
    return static_cast<FlagsT>(flags);
}

KxErrorT ZADControlObjectProviderC::StopDevices(FlagsT, unsigned long) {
    static const char fn[] = "ZADControlObjectProviderC::StopDevices()";
    KxErrorT result = e_NoError;
    // Logs each failure but keeps only the first as the result, and the loops carry on so that one
    // stubborn device does not leave the others running.
    auto report = [&](BaseControlObjectC* device, KxErrorT r) {
        std::ostringstream text;
        text << "failed to stop device: " << device->GetName() << ", reason: " << r;
        LogModNS::LogError(fn, text.str().c_str());
        if (!result) result = r;
    };
    // Devices without a state machine of their own first.
    for (BaseDeviceMapC* e = m_pDeviceList; e; e = e->m_pNext) {
        BaseControlObjectC* device = e->GetBaseControlObject();
        if (!device || device->IsKindOf(RUNTIME_CLASS(BasicControlObjectC))) continue;
        if (const KxErrorT r = device->Stop()) report(device, r);
    }
    // The reverse of the first pass's test, so each device is stopped in exactly one of the two
    // passes.
    for (BaseDeviceMapC* e = m_pDeviceList; e; e = e->m_pNext) {
        BaseControlObjectC* device = e->GetBaseControlObject();
        if (!device || !device->IsKindOf(RUNTIME_CLASS(BasicControlObjectC))) continue;
        const KxErrorT r = device->Stop();
        // From these devices the three codes are logged as information and do not make the stop a
        // failure; in the first pass they would.
        if (r == 32842 || r == 32844 || r == 32848) {
            std::ostringstream text;
            text << "ignoring: " << r << ", from: " << device->GetName();
            LogModNS::LogInfo(fn, text.str().c_str());
        } else if (r) {
            report(device, r);
        }
    }
    return result;
}

KxErrorT ZADControlObjectProviderC::RestartDevices(void* hEvent, FlagsT devices,
                                                   unsigned long timeOutMS) {
    return WaitDevicesReady(devices, hEvent, timeOutMS);
}

KxErrorT ZADControlObjectProviderC::DestroyObjects() {
    // The result is dropped on purpose of the teardown: deletion goes ahead even when a device
    // failed to stop.
    StopDevices(static_cast<FlagsT>(0xFFFF), 0xFFFFFFFFul);
    while (BaseDeviceMapC* e = m_pDeviceList) {
        // The head is moved on before the entry is deleted, so the list never points at a deleted
        // entry.
        m_pDeviceList = e->m_pNext;
        if (m_pDeviceList) m_pDeviceList->m_pPrev = nullptr;
        delete e; // deletes the device and nulls its member
    }
    // Deleting null does nothing, so this works from whatever stage Init had reached, and a second
    // call finds nothing left to delete.
    delete m_pCoverSwitch;
    m_pCoverSwitch = nullptr;
    delete m_pThermometers;
    m_pThermometers = nullptr;
    delete m_pRegister; // only when it was not on the list
    m_pRegister = nullptr;
    delete m_pVacuum;
    m_pVacuum = nullptr;
    delete m_pPlateRegistration;
    m_pPlateRegistration = nullptr;
    // Let go last, after the objects that were built on the transport.
    SetTransport(nullptr);
    return e_NoError;
}

// Hands out the live list, not a copy: the provider keeps ownership, and the pointer is no longer
// valid after DestroyObjects.
KxErrorT ZADControlObjectProviderC::GetDeviceList(BaseDeviceMapC** out) {
    if (!out) return e_BadCommandLineArguments;
    *out = m_pDeviceList;
    return e_NoError;
}

// Expects a single bit. When no entry matches, the result is e_NoError and *out is left as it was,
// so the caller should set it to null beforehand.
KxErrorT ZADControlObjectProviderC::GetControlObject(FlagsT id, BasicControlObjectC** out) {
    for (BaseDeviceMapC* e = m_pDeviceList; e; e = e->m_pNext) {
        if ((e->m_Flag & id) == 0) continue;
        // Bits left over beyond the matching entry mean several devices were asked for: LASER and
        // SHUTTER together match the laser's entry, SHUTTER remains, and the call is refused.
        if ((id & ~static_cast<unsigned>(e->m_Flag)) != 0) {
            LogModNS::LogError("ZADControlObjectProviderC::GetControlObject(): ",
                               "Multiple control objects requested - cannot resolve which to "
                               "return from nControlObjectID: ",
                               static_cast<unsigned>(id));
            return e_BadCommandLineArguments;
        }
        // Can be null even on success, when the device is not a BasicControlObjectC.
        if (out) *out = e->GetBasicControlObject();
        return e_NoError;
    }
    return e_NoError;
}

void ZADControlObjectProviderC::DumpDeviceList() {
    std::ostringstream text;
    BaseDeviceMapC* list = nullptr;
    const KxErrorT r = GetDeviceList(&list);
    if (r) {
        text << "Unable to GetDeviceList: " << KxErrToStr(r);
    } else {
        for (BaseDeviceMapC* e = list; e; e = e->m_pNext) {
            BaseControlObjectC* device = e->GetBaseControlObject();
            if (!device) continue;
            text << device->GetName() << ": " << device->GetRuntimeClass()->m_lpszClassName << "\n";
        }
    }
    LogModNS::LogInfo("ZADControlObjectProviderC::DumpDeviceList(): ", text.str().c_str());
}

namespace {

// Names come out in table order, each followed by a separator: SHUTTER and LASER together give "{
// LASER | SHUTTER | }", and no flags give "{ }".
void WriteFlags(std::ostream& os, unsigned flags) {
    static const struct {
        unsigned bit;
        const char* name;
    } kNames[] = {
        {KxControlObjectProviderC::BALL_SCREW, "BALL_SCREW"},
        {KxControlObjectProviderC::LASER, "LASER"},
        {KxControlObjectProviderC::SHUTTER, "SHUTTER"},
        {KxControlObjectProviderC::SPINNER, "SPINNER"},
        {KxControlObjectProviderC::VACUUM, "VACUUM"},
        {KxControlObjectProviderC::OFFSET_TIMER, "OFFSET_TIMER"},
        {KxControlObjectProviderC::EXPOSER, "EXPOSER"},
        {KxControlObjectProviderC::LASER_CALIBRATE, "LASER_CALIBRATE"},
        {KxControlObjectProviderC::INITIALISE_ENGINE, "INITIALISE_ENGINE"},
        {KxControlObjectProviderC::UNWIND_ENGINE, "UNWIND_ENGINE"},
        {KxControlObjectProviderC::VIDEO, "VIDEO"},
    };
    os << "ZADControlObjectProviderC::FlagsT = { ";
    for (const auto& n : kNames)
        if (flags & n.bit) os << n.name << " | ";
    os << "}";
}

} // namespace

std::ostream& operator<<(std::ostream& os, const KxControlObjectProviderC::FlagsT& flags) {
    WriteFlags(os, flags);
    return os;
}

KxLogStreamC& operator<<(KxLogStreamC& log, const KxControlObjectProviderC::FlagsT& flags) {
    // WriteFlags needs a std::ostream, so the text is built first and reaches the log as one
    // string.
    std::ostringstream text;
    WriteFlags(text, flags);
    return log << text.str();
}
