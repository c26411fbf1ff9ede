#include "enginekit/PageSupport.h"

#include <QMetaObject>
#include <QThread>

#include "KxErrorC.h"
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

void OnWindowThread(CComponentTest& page, const std::function<void()>& call) {
    if (page.thread() == QThread::currentThread())
        call();
    else
        QMetaObject::invokeMethod(&page, call, Qt::BlockingQueuedConnection);
}

} // namespace enginekit
