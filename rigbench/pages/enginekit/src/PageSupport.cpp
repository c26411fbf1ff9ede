#include "enginekit/PageSupport.h"

#include "KxErrorC.h"
#include "reportkit/WindowCall.h"
#include "rigbench/Rigbench.h"

using namespace KxErrors;

namespace enginekit {

KxErrorT AttachTransport(CComponentTest& page, const char* where, BuslinkC*& transport) {
    transport = nullptr;
    page.Status(113);
    CTransportBusParams* bus = nullptr;
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    KxErrorT rc = host ? host->GetTransportBusParams(&bus) : e_NullObjectProvided;
    if (rc) {
        (void)KxErrorC::Stack(where, rc, "GetTransportBusParams()");
        page.ErrorStatus(112);
        return rc;
    }
    if ((rc = bus->Attach(&transport, 0, 0, 0))) {
        (void)KxErrorC::Stack(where, rc, "Attach() failed ");
        page.ErrorStatus(114);
        transport = nullptr;
        return rc;
    }
    page.Status(117);
    return e_NoError;
}

void DetachTransport(BuslinkC*& transport) {
    if (!transport) return;
    CTransportBusParams* bus = nullptr;
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        host && host->GetTransportBusParams(&bus) == e_NoError)
        (void)bus->Detach();
    transport = nullptr;
}

std::string PageText(CComponentTest& page, unsigned id) {
    char* text = page.GetString(id);
    std::string copy = text ? text : "";
    CComponentTest::ReleaseString(text);
    return copy;
}

bool OnWindowThread(CComponentTest& page, const std::function<void()>& call) {
    // Not a blocking queued call: the window thread may be waiting for this
    // very test thread to end (the page deleted or its test stopped from the
    // window thread during a run), and both threads would then wait for ever.
    // A call not begun within the grace time after the test's end is given up.
    return reportkit::CallOnWindowThread(&page, call,
                                         [&page] { return page.IsEndEventSignalled(); });
}

} // namespace enginekit
