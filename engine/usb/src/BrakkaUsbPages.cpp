// The parameter pages: raw transfers with vendor request 0xB0 and the
// typed accessors with their byte-order conversions and checks.
#include <cstring>
#include <sstream>
#include <string>

#include "BrakkaUsb.h"
#include "EngineLocks.h"
#include "KxTime.h"
#include "LogMod.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

constexpr unsigned long kInfinite = 0xFFFFFFFFul;

template <typename T> std::string Text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

} // namespace

KxErrorT BrakkaUsbC::GetParameterPageSize(BrakkaPageIdT id, unsigned short& size) {
    switch (id) {
    case BallScrewCommand:
    case BallScrewStatus:
    case BallScrewPosition:
    case BallScrewParameters:
    case SpinnerCommandAndStatus:
    case LaserCommandAndStatus:
    case LaserSetUp:
    case CarriageBoardStatus:
    case LineStartSetUp:
    case VideoCommandAndStatus:
    case VideoPageFormat:
    case UsbBoardCommandAndStatus:
    case IoPorts:
    case ArmVideo:
    case ManageEndPoint:
        size = 4;
        return KxErrors::e_NoError;
    case CypressStatus:
    case CypressInstruction:
        size = 64;
        return KxErrors::e_NoError;
    }
    LogModNS::LogError("BrakkaUsbC::GetParameterPageSize()", "Unknown page id",
                       static_cast<int>(id));
    return KxErrors::e_UnknownParameterId;
}

unsigned short BrakkaUsbC::GetParameterPageSizeFor(BrakkaPageIdT id) {
    unsigned short size = 0;
    GetParameterPageSize(id, size);
    return size;
}

bool BrakkaUsbC::CypressLocalPage(BrakkaPageIdT id) {
    switch (id) {
    case UsbBoardCommandAndStatus:
    case IoPorts:
    case ManageEndPoint:
    case CypressStatus:
        return true;
    case BallScrewCommand:
    case BallScrewStatus:
    case BallScrewPosition:
    case BallScrewParameters:
    case SpinnerCommandAndStatus:
    case LaserCommandAndStatus:
    case LaserSetUp:
    case CarriageBoardStatus:
    case LineStartSetUp:
    case VideoCommandAndStatus:
    case VideoPageFormat:
    case ArmVideo:
    case CypressInstruction:
        return false;
    }
    LogModNS::LogError("BrakkaUsbC::CypressLocalPage()", "Unknown page id", static_cast<int>(id));
    return false;
}

KxErrorT BrakkaUsbC::GetParameterPage(BrakkaPageIdT id, void* page) {
    static const char* const where = "BrakkaUsbC::GetParameterPage()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    KxErrorT rc;
    if (!CypressLocalPage(id) && (rc = BrakkaIsReady())) {
        LogModNS::LogError(where, "Brakka is not ready to read", Text(id));
        return rc;
    }
    unsigned short size = 0;
    if (GetParameterPageSize(id, size)) {
        LogModNS::LogError(where, "No size for", Text(id));
        return KxErrors::e_UnknownParameterId;
    }
    SINGLE_TRANSFER* t = Allocate(38u + size);
    t->bmRequestType = 0xC0;
    t->bRequest = BRAKKA_PARAMS;
    t->wValue = static_cast<uint16_t>(id);
    t->wLength = size;
    t->TimeOut = 1000;
    t->BufferOffset = 38;
    t->BufferLength = size;
    rc = DoDeviceIoControl(t, 38u + size);
    if (!rc) {
        std::memcpy(page, reinterpret_cast<uint8_t*>(t) + 38, size);
        return KxErrors::e_NoError;
    }
    LogModNS::LogError(where, "DoDeviceIoControl()", rc);
    if (rc == KxErrors::e_Transport_NoBytes && id != IoPorts) {
        // A board that answers no data may have gone not ready.
        IoPortsPageT ports{};
        const KxErrorT rc2 = GetParameterPage(IoPorts, &ports);
        if (rc2) {
            LogModNS::LogError(where, "GetIoPortsPage()", rc2);
            return rc;
        }
        m_IsReadyKnown = true;
        m_IsReady = ports.Bit(2, 2);
        if (!m_IsReady) {
            LogModNS::LogError(where, "Brakka is not ready", Text(ports));
            return KxErrors::e_Engine_NotReady;
        }
    }
    return rc;
}

KxErrorT BrakkaUsbC::SetParameterPage(BrakkaPageIdT id, const void* page) {
    static const char* const where = "BrakkaUsbC::SetParameterPage()";
    KX_CRITICAL_SECTION(lock, GetTransportMutex(), kInfinite);
    KxErrorT rc;
    if (!CypressLocalPage(id) && (rc = BrakkaIsReady())) {
        LogModNS::LogError(where, "Brakka is not ready to write", Text(id));
        return rc;
    }
    unsigned short size = 0;
    if (GetParameterPageSize(id, size)) {
        LogModNS::LogError(where, "No size for", Text(id));
        return KxErrors::e_UnknownParameterId;
    }
    SINGLE_TRANSFER* t = Allocate(38u + size);
    t->bmRequestType = 0x40;
    t->bRequest = BRAKKA_PARAMS;
    t->wValue = static_cast<uint16_t>(id);
    t->wLength = size;
    t->TimeOut = 1000;
    t->BufferOffset = 38;
    t->BufferLength = size;
    std::memcpy(reinterpret_cast<uint8_t*>(t) + 38, page, size);
    rc = DoDeviceIoControl(t, 38u + size);
    if (rc) {
        LogModNS::LogError(where, "DoDeviceIoControl(,) failed", rc);
        return rc;
    }
    return KxErrors::e_NoError;
}

template <typename PageT>
KxErrorT BrakkaUsbC::GetPage(const char* where, const char* text, BrakkaPageIdT id, PageT& page) {
    const KxErrorT rc = GetParameterPage(id, &page);
    if (rc) LogModNS::LogError(where, text, rc);
    return rc;
}

template <typename PageT>
KxErrorT BrakkaUsbC::SetPage(const char* where, const char* text, BrakkaPageIdT id,
                             const PageT& page) {
    const KxErrorT rc = SetParameterPage(id, &page);
    if (rc) LogModNS::LogError(where, text, rc);
    return rc;
}

#define KX_GET_PAGE(Name)                                                                          \
    GetPage("BrakkaUsbC::Get" #Name "Page()", "GetParameterPage(" #Name ")", Name, p)
#define KX_SET_PAGE(Name)                                                                          \
    SetPage("BrakkaUsbC::Set" #Name "Page()", "SetParameterPage(" #Name ")", Name, p)

KxErrorT BrakkaUsbC::GetBallScrewCommandPage(BallScrewCommandPageT& p) {
    const KxErrorT rc = KX_GET_PAGE(BallScrewCommand);
    Swap16(p.b, 0);
    return rc;
}
KxErrorT BrakkaUsbC::SetBallScrewCommandPage(const BallScrewCommandPageT& page) {
    BallScrewCommandPageT p = page;
    Swap16(p.b, 0);
    return KX_SET_PAGE(BallScrewCommand);
}
KxErrorT BrakkaUsbC::GetBallScrewStatusPage(BallScrewStatusPageT& p) {
    return KX_GET_PAGE(BallScrewStatus);
}
KxErrorT BrakkaUsbC::GetBallScrewPositionPage(BallScrewPositionPageT& p) {
    const KxErrorT rc = KX_GET_PAGE(BallScrewPosition);
    Swap16(p.b, 0);
    Swap16(p.b, 2);
    return rc;
}
KxErrorT BrakkaUsbC::GetBallScrewParametersPage(BallScrewParametersPageT& p) {
    return KX_GET_PAGE(BallScrewParameters);
}
KxErrorT BrakkaUsbC::SetBallScrewParametersPage(const BallScrewParametersPageT& p) {
    return KX_SET_PAGE(BallScrewParameters);
}
KxErrorT BrakkaUsbC::GetSpinnerCommandAndStatusPage(SpinnerCommandAndStatusPageT& p) {
    const KxErrorT rc = KX_GET_PAGE(SpinnerCommandAndStatus);
    Swap16(p.b, 2);
    if (!p.Bit(1, 7)) p.SetBit(0, 4, false);
    return rc;
}
KxErrorT BrakkaUsbC::SetSpinnerCommandAndStatusPage(const SpinnerCommandAndStatusPageT& page) {
    SpinnerCommandAndStatusPageT p = page;
    Swap16(p.b, 2);
    return KX_SET_PAGE(SpinnerCommandAndStatus);
}
KxErrorT BrakkaUsbC::GetLaserCommandAndStatusPage(LaserCommandAndStatusPageT& p) {
    return KX_GET_PAGE(LaserCommandAndStatus);
}
KxErrorT BrakkaUsbC::SetLaserCommandAndStatusPage(const LaserCommandAndStatusPageT& p) {
    LogModNS::LogInfo("BrakkaUsbC::SetLaserCommandAndStatusPage()", "LaserCommandAndStatus",
                      Text(p));
    return KX_SET_PAGE(LaserCommandAndStatus);
}
KxErrorT BrakkaUsbC::GetLaserSetUpPage(LaserSetUpPageT& p) {
    return KX_GET_PAGE(LaserSetUp);
}
KxErrorT BrakkaUsbC::SetLaserSetUpPage(const LaserSetUpPageT& p) {
    return KX_SET_PAGE(LaserSetUp);
}
KxErrorT BrakkaUsbC::GetCarriageBoardStatusPage(CarriageBoardStatusPageT& p) {
    return KX_GET_PAGE(CarriageBoardStatus);
}
KxErrorT BrakkaUsbC::SetCarriageBoardStatusPage(const CarriageBoardStatusPageT& p) {
    return KX_SET_PAGE(CarriageBoardStatus);
}
KxErrorT BrakkaUsbC::GetLineStartSetUpPage(LineStartSetUpPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return KX_GET_PAGE(LineStartSetUp);
}
KxErrorT BrakkaUsbC::SetLineStartSetUpPage(const LineStartSetUpPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return KX_SET_PAGE(LineStartSetUp);
}
KxErrorT BrakkaUsbC::GetVideoCommandAndStatusPage(VideoCommandAndStatusPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return KX_GET_PAGE(VideoCommandAndStatus);
}
KxErrorT BrakkaUsbC::SetVideoCommandAndStatusPage(const VideoCommandAndStatusPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return KX_SET_PAGE(VideoCommandAndStatus);
}
KxErrorT BrakkaUsbC::GetVideoPageFormatPage(VideoPageFormatPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    const KxErrorT rc = KX_GET_PAGE(VideoPageFormat);
    Swap16(p.b, 2);
    return rc;
}

namespace {
// Register widths of the video geometry registers, in bits.
int RegisterWidth(unsigned id) {
    static const int widths[] = {18, 18, 17, 18, 13, 13, 13, 10, 24};
    return id < 9 ? widths[id] : -1;
}
} // namespace

KxErrorT BrakkaUsbC::SetVideoPageFormatPage(const VideoPageFormatPageT& page) {
    static const char* const where = "BrakkaUsbC::SetVideoPageFormatPage()";
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    LogModNS::LogInfo(where, "VideoPageFormatPage", Text(page));
    const int width = RegisterWidth(page.b[0] & 0xF);
    if (width < 0) {
        LogModNS::LogError(where, "Unknown video register id in", Text(page));
        return KxErrors::e_UnknownParameterId;
    }
    const uint32_t value = (uint32_t(page.b[1]) << 16) | page.U16(2);
    if (!page.Bit(0, 7) && width < 24 && (value >> width) != 0)
        LogModNS::LogWarning(where, "Large value", Text(page));
    VideoCommandAndStatusPageT video{};
    KxErrorT rc = GetVideoCommandAndStatusPage(video);
    if (rc) {
        LogModNS::LogError(where, "GetVideoCommandAndStatusPage()", rc);
        return rc;
    }
    if (video.Bit(0, 3)) {
        LogModNS::LogError(where, "Video is busy so cannot set", Text(page));
        return KxErrors::e_Video_IsBusy;
    }
    VideoPageFormatPageT p = page;
    Swap16(p.b, 2);
    rc = SetParameterPage(VideoPageFormat, &p);
    if (rc) LogModNS::LogError(where, "SetParameterPage()", rc);
    return rc;
}

KxErrorT BrakkaUsbC::GetVideoPageFormatPage(VideoPageFormatPageT& p, VideoRegisterIdT id,
                                            unsigned long timeoutMs) {
    static const char* const where = "BrakkaUsbC::GetVideoPageFormatPage()";
    static unsigned s_MaxReads = 0;
    static double s_MaxSeconds = 0;
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    const RealSecondsC start;
    KxErrorT rc = GetParameterPage(VideoPageFormat, &p);
    Swap16(p.b, 2);
    if (rc) {
        LogModNS::LogError(where, "GetParameterPage()", rc);
        return rc;
    }
    unsigned reads = 1;
    KxErrorT result = KxErrors::e_NoError;
    for (;;) {
        if ((p.b[0] & 0xF) == static_cast<unsigned>(id)) break;
        if (reads > 1 && start.NextTimeOut(timeoutMs) == 0) {
            result = KxErrors::e_Transport_TimedOut;
            break;
        }
        VideoPageFormatPageT select{};
        select.b[0] = static_cast<uint8_t>(0x80 | (id & 0xF));
        if ((rc = SetParameterPage(VideoPageFormat, &select))) {
            LogModNS::LogError(where, "SetVideoPageFormatPage()", rc);
            return rc;
        }
        rc = GetParameterPage(VideoPageFormat, &p);
        Swap16(p.b, 2);
        if (rc) {
            LogModNS::LogError(where, "GetParameterPage()", rc);
            return rc;
        }
        ++reads;
    }
    const double seconds = start.Ago();
    if (reads > s_MaxReads || seconds > s_MaxSeconds) {
        std::ostringstream text;
        text << "ReadCount=" << reads << ", VideoRegisterId=" << id << ", " << seconds * 1000.0
             << " ms: ";
        if (result)
            LogModNS::LogError(where, text.str().c_str(), result);
        else
            LogModNS::LogInfo(where, text.str().c_str(), result);
        if (reads > s_MaxReads) s_MaxReads = reads;
        if (seconds > s_MaxSeconds) s_MaxSeconds = seconds;
    }
    return result;
}

KxErrorT BrakkaUsbC::GetUsbBoardCommandAndStatusPage(UsbBoardCommandAndStatusPageT& p) {
    return KX_GET_PAGE(UsbBoardCommandAndStatus);
}
KxErrorT BrakkaUsbC::SetUsbBoardCommandAndStatusPage(const UsbBoardCommandAndStatusPageT& p) {
    return KX_SET_PAGE(UsbBoardCommandAndStatus);
}
KxErrorT BrakkaUsbC::GetIoPortsPage(IoPortsPageT& p) {
    return KX_GET_PAGE(IoPorts);
}
KxErrorT BrakkaUsbC::SetIoPortsPage(const IoPortsPageT& p) {
    if (p.Bit(2, 0))
        LogModNS::LogWarning("BrakkaUsbC::SetIoPortsPage()", "ForceHardwareReset is set", Text(p));
    return KX_SET_PAGE(IoPorts);
}
KxErrorT BrakkaUsbC::GetArmVideoPage(ArmVideoPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    const KxErrorT rc = KX_GET_PAGE(ArmVideo);
    Swap16(p.b, 2);
    return rc;
}
KxErrorT BrakkaUsbC::SetArmVideoPage(const ArmVideoPageT& page) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    ArmVideoPageT p = page;
    Swap16(p.b, 2);
    return KX_SET_PAGE(ArmVideo);
}
KxErrorT BrakkaUsbC::GetManageEndPointPage(ManageEndPointPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return KX_GET_PAGE(ManageEndPoint);
}
KxErrorT BrakkaUsbC::SetManageEndPointPage(const ManageEndPointPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return KX_SET_PAGE(ManageEndPoint);
}
KxErrorT BrakkaUsbC::GetCypressStatusPage(CypressStatusPageT& p) {
    static const char* const where = "BrakkaUsbC::GetCypressStatusPage()";
    const KxErrorT rc = GetPage(where, "GetParameterPage(CypressStatus)", CypressStatus, p);
    for (unsigned at : {13u, 15u, 37u, 60u, 62u})
        Swap16(p.b, at);
    Swap32(p.b, 33);
    if (rc) return rc;
    if (p.b[11] == 0)
        LogModNS::LogError(where, "Probably bad Cypress silicon revision", unsigned(p.b[11]));
    else if (p.b[11] != 1)
        LogModNS::LogWarning(where, "New Cypress silicon revision; check errata sheet",
                             unsigned(p.b[11]));
    return KxErrors::e_NoError;
}
KxErrorT BrakkaUsbC::GetCypressInstructionPage(CypressInstructionPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return GetPage("BrakkaUsbC::GetCypressInstructionPage()",
                   "GetParameterPage(CypressInstructionPage)", CypressInstruction, p);
}
KxErrorT BrakkaUsbC::SetCypressInstructionPage(const CypressInstructionPageT& p) {
    LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    return SetPage("BrakkaUsbC::SetCypressInstructionPage()",
                   "SetParameterPage(CypressInstructionPage)", CypressInstruction, p);
}
