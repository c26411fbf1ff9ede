// The engine object's status side: its status server, the listener slots
// the exposer calls, and the picture messages kept for viewers that ask.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "KxCommsMessage.h"
#include "LogMod.h"
#include "SerratDll.h"
#include "SerratStatusServer.h"

using KxErrors::KxErrorT;

namespace {

// Codes that go out in m_Code: 194 greets a new connection, 208 to 211 carry the four stored
// picture messages and 212 carries NotifyInfo's text. Viewers tell messages apart by these
// numbers, so a change here changes the protocol on the wire.
constexpr int32_t kGreetingCode = 194;
constexpr int32_t kPlateBedCode = 208;
constexpr int32_t kPlateCode = 209;
constexpr int32_t kImageCode = 210;
constexpr int32_t kLowResCode = 211;
constexpr int32_t kInfoCode = 212;
// Goes in m_Val of the greeting and the picture messages. Info messages use that field for their
// own code instead.
constexpr int32_t kWorldValue = 4;
// The one info code whose text is remembered, so that it can be sent again on request; see
// NotifyInfo.
constexpr uint32_t kEngineIdCode = 90;
constexpr uint32_t kClosedPauseMs = 200;

// "%f" gives six decimals, so 500 becomes "500.000000". Viewers get sizes in this form, and
// snprintf cuts anything beyond 63 characters.
std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

// Whole numbers go out without decimals, 3937 as "3937". The argument must really be a long or a
// double: an int converts equally well to both, so the call would not compile.
std::string Number(long value) {
    return std::to_string(value);
}

// Reads a fixed-size character field that may be filled to its last byte with no terminator. The
// size bound stops the scan there: "abcd" in a field of 4 gives all four characters instead of
// reading on.
std::string Text(const char* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n])
        ++n;
    return std::string(field, n);
}

// Builds a type 0 message and hands it to the server's Broadcast. The server pointer is used
// without a check, so every path to this function tests m_pStatusServer first.
KxErrorT Send(CKxStatusServer* server, int32_t code, int32_t value, const std::string& message,
              const std::string& qualifier) {
    KxCommMsgC msg(true);
    msg.m_Type = 0;
    msg.m_Code = code;
    msg.m_Val = value;
    msg.SetMessageString(message.c_str());
    msg.SetQualifierString(qualifier.c_str());
    return server->Broadcast(msg);
}

} // namespace

// ---- server ------------------------------------------------------------------

CSerratStatusServer::CSerratStatusServer(uint16_t port, KxHandle userEvent, int noDelay,
                                         KxSerratDllC* owner)
    : CKxStatusServer(port, userEvent, noDelay), m_pOwner(owner) {}

CSerratStatusServer::~CSerratStatusServer() {
    (void)ServerIdle();
    (void)stop();
    // Cleared only after stop() has returned, so a message handled during the stop still finds the
    // engine object. The field is atomic because connections read it through GetOwner().
    m_pOwner = nullptr;
}

// The engine needs nothing from the server's own state changes, so each one is accepted without
// action.
KxErrorT CSerratStatusServer::Notify(ServerStateT) {
    return KxErrors::e_NoError;
}

// Makes and starts the connection for a socket. Only a connection whose start() fails is deleted
// here; after a good start this method keeps no pointer to it and must leave it alone.
KxErrorT CSerratStatusServer::CreateNewConnection(plat::Socket socket) {
    const char* const where = "CSerratStatusServer::CreateNewConnection()";
    auto* connection =
        new (std::nothrow) CSerratStatusServerConnection(this, socket, GetNoTCPDelay());
    // The nothrow form of new turns a lack of memory into an error code for the base server
    // instead of an exception.
    if (!connection) {
        LogModNS::LogError(where, "failed to allocating new connection");
        return KxErrors::e_MemoryAllocationFailed;
    }
    if (const KxErrorT r = connection->start()) {
        LogModNS::LogError(where,
                           (std::string("start() returned error: ") + KxErrToStr(r)).c_str());
        delete connection;
        return r;
    }
    (void)connection->SetNoTCPDelay(1);
    LogModNS::LogInfo(where, "created new connection.");
    return KxErrors::e_NoError;
}

CSerratStatusServer::CSerratStatusServerConnection::CSerratStatusServerConnection(
    CSerratStatusServer* server, plat::Socket socket, int noDelay)
    : CKxStatusServerConnection(server, socket, noDelay), m_pSerratServer(server) {}

// One pass of the listener: greet if that is still due, then take and process one message. The
// greeting comes before the end check and the receive, so it is the first thing this method sends
// to a viewer.
KxErrorT CSerratStatusServer::CSerratStatusServerConnection::ClientListen() {
    const char* const where = "CSerratStatusServer::CSerratStatusServerConnection::ClientListen()";
    if (!m_bGreetingSent) {
        KxCommMsgC greeting(true);
        greeting.m_Type = 0;
        greeting.m_Code = kGreetingCode;
        greeting.m_Val = kWorldValue;
        greeting.SetMessageString(m_pSerratServer->GetSafeThreadName());
        if (const KxErrorT r = SendMsg(greeting)) return r;
        // Set only after the send worked. A failed greeting leaves it false, so another pass would
        // greet again before listening.
        m_bGreetingSent = true;
    }
    // Once the end is signalled nothing more is received. The 200 ms pause keeps repeated passes
    // from spinning while the connection closes down.
    if (GetEndEvent() && IsEndEventSignalled()) {
        (void)Sleep(kClosedPauseMs);
        return KxErrors::e_NoError;
    }
    KxCommMsgC message(true);
    if (const KxErrorT r = ReceiveMsg(GetEndEvent(), m_Receiver, message)) {
        LogModNS::LogError(where, (std::string("ReceiveMsg failed - error = ") +
                                   std::to_string(static_cast<long>(r)))
                                      .c_str());
        return r;
    }
    LogModNS::LogInfo(where, "ReceiveMsg OK");
    const KxErrorT result = ProcessClientMessage(message);
    message.Clear();
    return result;
}

// Acts on one request only, type 3 with code 32; other messages are logged and dropped. The
// request's m_Val names the pictures to leave out, see SendLowResWorld. The answers go through
// Broadcast, not down this connection alone.
KxErrorT
CSerratStatusServer::CSerratStatusServerConnection::ProcessClientMessage(KxCommMsgC& message) {
    const char* const where =
        "CSerratStatusServer::CSerratStatusServerConnection::ProcessClientMessage()";
    KxErrorT result = KxErrors::e_NoError;
    if (message.m_Type == 3 && message.m_Code == 32) {
        LogModNS::LogInfo(where, "Received SendWorld Message.");
        if (KxSerratDllC* owner = m_pSerratServer->GetOwner()) {
            result = owner->SendLowResWorld(message.m_Val);
            LogModNS::LogInfo(where, (std::string("pSerrat->SendLowResWorld returned ") +
                                      std::to_string(static_cast<long>(result)))
                                         .c_str());
            result = owner->SendInfoWorld();
            LogModNS::LogInfo(where, (std::string("pSerrat->SendInfoWorld returned ") +
                                      std::to_string(static_cast<long>(result)))
                                         .c_str());
        }
    }
    LogModNS::LogInfo(
        where, (std::string("returned ") + std::to_string(static_cast<long>(result))).c_str());
    // Failures of the resend are only logged. Returning them would make ClientListen report an
    // error for a connection that can still receive.
    return KxErrors::e_NoError;
}

// ---- owner -------------------------------------------------------------------

KxErrorT KxSerratDllC::StartServer(uint32_t port, const char** step) {
    // A second call while a server exists succeeds at once: the running server keeps its port, and
    // the step text is left as it was.
    if (m_pStatusServer) return KxErrors::e_NoError;
    // The step text is set before each stage, so that after a failure the caller can say which
    // stage it was.
    if (step) *step = "Creating Status Server";
    auto server = std::unique_ptr<CSerratStatusServer>(
        new (std::nothrow) CSerratStatusServer(static_cast<uint16_t>(port), nullptr, 0, this));
    if (!server) return static_cast<KxErrorT>(33326);
    if (step) *step = "Starting Status Server";
    // Viewers on other machines only when configured.
    if (const char* address = std::getenv("SETTERDRIVE_STATUS_ADDRESS"); address && *address)
        server->SetBindAddress(address);
    // On failure the local unique_ptr destroys the server and m_pStatusServer stays empty, so a
    // later call can try again from the beginning.
    if (const KxErrorT r = server->start()) return r;
    (void)server->SetNoTCPDelay(1);
    // Handed over only after start() succeeded. The other methods take a non-null m_pStatusServer
    // to mean a started server.
    m_pStatusServer = std::move(server);
    return KxErrors::e_NoError;
}

// Keeps the latest message of one kind, text in slot 0 and qualifier in slot 1. Both change under
// one lock, so BroadcastWorld cannot pair a new text with an old qualifier.
void KxSerratDllC::StoreWorld(WorldT which, const std::string& message,
                              const std::string& qualifier) {
    std::lock_guard<std::mutex> guard(m_WorldLock);
    m_World[which][0] = message;
    m_World[which][1] = qualifier;
}

// Empties the texts but keeps the slots, so a resend after this carries empty strings until new
// ones are stored. The remembered engine ID is not touched.
void KxSerratDllC::ClearWorld() {
    std::lock_guard<std::mutex> guard(m_WorldLock);
    for (auto& pair : m_World) {
        pair[0].clear();
        pair[1].clear();
    }
}

// Sends what is stored now, which serves both a fresh notification and a viewer's later request.
// The strings are copied out first so that m_WorldLock is not held during the send, where a slow
// viewer could block StoreWorld.
KxErrorT KxSerratDllC::BroadcastWorld(WorldT which, int32_t code, const char* logName) {
    std::string message, qualifier;
    {
        std::lock_guard<std::mutex> guard(m_WorldLock);
        message = m_World[which][0];
        qualifier = m_World[which][1];
    }
    return Send(m_pStatusServer.get(), code, kWorldValue, message, qualifier);
}

// The spooler's status object comes first, and its failure ends the call before viewers hear of
// the state. Trouble on the viewer side only gives a warning, so it cannot fail the engine's state
// change.
KxErrorT KxSerratDllC::NotifyStateChange(StatusMonitorCommonC::StateT state, KxErrorT error) {
    if (const KxErrorT r = m_OstrelStatus.NotifyStateChange(state, error)) return r;
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyStateChange()",
                                "No StatusServer to post state change message to - skipping");
        return KxErrors::e_NoError;
    }
    if (m_pStatusServer->SetEngineState(state) != KxErrors::e_NoError)
        LogModNS::LogWarning("KxSerratDllC::NotifyStateChange()", "SetEngineState failed.");
    return KxErrors::e_NoError;
}

KxErrorT KxSerratDllC::NotifyStateProgress(double value) {
    // Progress is published to the status viewers only; it is not handed
    // to the spooler's status object.
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyStateProgress()",
                                "No StatusServer to post progress messages to - skipping");
        return KxErrors::e_NoError;
    }
    // Unlike in NotifyStateChange, an error from the server goes back to the caller here.
    return m_pStatusServer->Progress(value);
}

KxErrorT KxSerratDllC::NotifyPlateBedInfo(const StatusMonitorCommonC::EngineAreaC& area,
                                          StatusMonitorCommonC::OriginT a,
                                          StatusMonitorCommonC::OriginT b,
                                          StatusMonitorCommonC::OriginT c, double value,
                                          int flags) {
    if (const KxErrorT r = m_OstrelStatus.NotifyPlateBedInfo(area, a, b, c, value, flags)) return r;
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyPlateBedInfo()",
                                "No StatusServer to post plate bed info messages to - skipping");
        return KxErrors::e_NoError;
    }
    // Absolute differences, so the order of the corners does not matter: X from 10 to 510 and X
    // from 510 to 10 both give a width of 500.
    const double width = std::fabs(area.m_X0 - area.m_X1);
    const double height = std::fabs(area.m_Y0 - area.m_Y1);
    const std::string message =
        Number(width) + m_Separator + Number(height) + m_Separator + Number(value);
    // Must come before BroadcastWorld, which reads the text back from the store. The copy also
    // stays there for viewers that ask later.
    StoreWorld(kPlateBed, message, "");
    LogModNS::LogInfoAlways("KxSerratDllC::NotifyPlateBedInfo()",
                            ("PlateBedInfo [ Message = <" + message + "> ]").c_str());
    return BroadcastWorld(kPlateBed, kPlateBedCode, "PlateBedInfo");
}

KxErrorT KxSerratDllC::NotifyPlateInfo(const StatusMonitorCommonC::EngineAreaC& area, double first,
                                       int positive, double second, const char* text1,
                                       const char* text2) {
    if (const KxErrorT r =
            m_OstrelStatus.NotifyPlateInfo(area, first, positive, second, text1, text2))
        return r;
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyPlateInfo()",
                                "No StatusServer to post plate info messages to - skipping");
        return KxErrors::e_NoError;
    }
    const double width = std::fabs(area.m_X0 - area.m_X1);
    const double height = std::fabs(area.m_Y0 - area.m_Y1);
    // The field order is fixed for the viewers: width, height, first, POS or NEG, second. Any
    // non-zero value of positive gives POS.
    const std::string message = Number(width) + m_Separator + Number(height) + m_Separator +
                                Number(first) + m_Separator + (positive ? "POS" : "NEG") +
                                m_Separator + Number(second);
    // The layout name from the record is preferred; text2 stands in when that is empty, and an
    // empty string when text2 is null as well. text1 goes to the spooler's status object only.
    std::string qualifier = Text(m_RecordInfo.layoutName, sizeof(m_RecordInfo.layoutName));
    if (qualifier.empty()) qualifier = text2 ? text2 : "";
    StoreWorld(kPlate, message, qualifier);
    LogModNS::LogInfoAlways(
        "KxSerratDllC::NotifyPlateInfo()",
        ("PlateInfo [ Message = <" + message + ">, Qualifier = <" + qualifier + "> ]").c_str());
    return BroadcastWorld(kPlate, kPlateCode, "PlateInfo");
}

KxErrorT KxSerratDllC::NotifyImageInfo(const StatusMonitorCommonC::EngineAreaC& area,
                                       double resolution0, double resolution1) {
    if (const KxErrorT r = m_OstrelStatus.NotifyImageInfo(area, resolution0, resolution1)) return r;
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyImageInfo()",
                                "No StatusServer to post image messages to - skipping");
        return KxErrors::e_NoError;
    }
    const double width = std::fabs(area.m_X0 - area.m_X1);
    const double height = std::fabs(area.m_Y0 - area.m_Y1);
    // Pixel counts from a size in millimetres and a resolution per inch, with the fraction
    // dropped: 1000 per inch over 100 mm is 100000 / 25.4 = 3937.007, sent as 3937.
    const long across = static_cast<long>(resolution0 * width / 25.4);
    const long along = static_cast<long>(resolution1 * height / 25.4);
    // The counts go out as across then along, but the resolutions as resolution1 then resolution0.
    // The four closing zero fields use a literal "::" and do not follow m_Separator.
    const std::string message = Number(across) + m_Separator + Number(along) + m_Separator +
                                Number(resolution1) + m_Separator + Number(resolution0) +
                                "::0::0::0::0";
    const std::string qualifier =
        Text(m_RecordInfo.imageFileName, sizeof(m_RecordInfo.imageFileName));
    StoreWorld(kImage, message, qualifier);
    LogModNS::LogInfoAlways(
        "KxSerratDllC::NotifyImageInfo()",
        ("ImageInfo [ Message = <" + message + ">, Qualifier = <" + qualifier + "> ]").c_str());
    return BroadcastWorld(kImage, kImageCode, "ImageInfo");
}

// Takes both texts from m_RecordInfo, so the record must be filled in before this is called. The
// spooler's status object is not told, unlike for the other three pictures.
KxErrorT KxSerratDllC::NotifyLowResInfo() {
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyLowResInfo()",
                                "No StatusServer to post low-res image messages to - skipping");
        return KxErrors::e_NoError;
    }
    const std::string message = Text(m_RecordInfo.lowResPath, sizeof(m_RecordInfo.lowResPath));
    const std::string qualifier = Text(m_RecordInfo.displayName, sizeof(m_RecordInfo.displayName));
    StoreWorld(kLowRes, message, qualifier);
    LogModNS::LogInfoAlways(
        "KxSerratDllC::NotifyLowResInfo()",
        ("LowResInfo [ Message = <" + message + ">, Qualifier = <" + qualifier + "> ]").c_str());
    return BroadcastWorld(kLowRes, kLowResCode, "LowResInfo");
}

// Sends a text with its code in m_Val. Info texts are not kept in the picture store; only the
// engine ID is remembered, in its own field.
KxErrorT KxSerratDllC::NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) {
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::NotifyInfo()",
                                "No StatusServer to post low-res image messages to - skipping");
        return KxErrors::e_NoError;
    }
    std::string value = text ? text : "";
    {
        std::lock_guard<std::mutex> guard(m_WorldLock);
        // For the engine ID a non-empty text is remembered and an empty one asks for the
        // remembered text. After code 90 with "A17", a call with code 90 and "" sends "A17" again.
        if (code == kEngineIdCode) {
            if (!value.empty())
                m_EngineIdText = value;
            else
                value = m_EngineIdText;
        }
    }
    // Nothing to say is not an error. This also covers a request for the engine ID before one has
    // been given.
    if (value.empty()) return KxErrors::e_NoError;
    LogModNS::LogInfoAlways("KxSerratDllC::NotifyInfo()",
                            ("Info [ Code = <" + std::to_string(kInfoCode) + ">, Value = <" +
                             std::to_string(code) + ">, Message = <" + value + "> ]")
                                .c_str());
    return Send(m_pStatusServer.get(), kInfoCode, static_cast<int32_t>(code), value, "");
}

// Sends the stored pictures again for a viewer. A set bit in flags leaves its picture out: 0 sends
// all four, while 5 (1 + 4) skips plate bed and image and sends plate and low-res.
KxErrorT KxSerratDllC::SendLowResWorld(int32_t flags) {
    // The stored pictures belong to a running exposure; outside one the request succeeds and sends
    // nothing.
    if (!m_bExposeActive) return KxErrors::e_NoError;
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::SendLowResWorld()",
                                "No StatusServer to post plate low-res messages to - skipping");
        return KxErrors::e_NoError;
    }
    struct Row {
        int32_t bit;
        WorldT which;
        int32_t code;
        const char* name;
    } const rows[] = {{1, kPlateBed, kPlateBedCode, "PlateBedInfo"},
                      {2, kPlate, kPlateCode, "PlateInfo"},
                      {4, kImage, kImageCode, "ImageInfo"},
                      {8, kLowRes, kLowResCode, "LowResInfo"}};
    KxErrorT result = KxErrors::e_NoError;
    // The rows go out in table order, plate bed first. A failed send is logged and the loop goes
    // on, so one failure does not hold back the pictures after it.
    for (const Row& row : rows) {
        if (flags & row.bit) continue;
        LogModNS::LogInfo("KxSerratDllC::SendLowResWorld()",
                          (std::string("Sending ") + row.name + " message").c_str());
        result = BroadcastWorld(row.which, row.code, row.name);
        if (result != KxErrors::e_NoError)
            LogModNS::LogWarning("KxSerratDllC::SendLowResWorld()",
                                 (std::string("Failed to send ") + row.name + " message " +
                                  std::to_string(static_cast<long>(result)))
                                     .c_str());
    }
    return result;
}

// The empty text makes NotifyInfo send the remembered engine ID. A failure is logged and not
// returned.
KxErrorT KxSerratDllC::SendInfoWorld() {
    if (!m_pStatusServer) {
        LogModNS::LogInfoAlways("KxSerratDllC::SendInfoWorld()",
                                "No StatusServer to post plate low-res messages to - skipping");
        return KxErrors::e_NoError;
    }
    if (const KxErrorT r = NotifyInfo(kEngineIdCode, ""))
        LogModNS::LogInfo("KxSerratDllC::SendInfoWorld()",
                          ("Did not send Engine ID. ReturnCode = " + std::to_string(r)).c_str());
    return KxErrors::e_NoError;
}

void KxSerratDllC::NotifyExposeProgress(double percent) {
    (void)NotifyProgress(percent);
}

// Passes the value as text to the host's reporter callback, not to the status viewers; those are
// served by NotifyStateProgress. A host without a reporter is no error.
KxErrorT KxSerratDllC::NotifyProgress(double value) {
    const std::string text = Number(value);
    if (m_pProgressReporter)
        m_pProgressReporter("Progress", text.c_str());
    else
        LogModNS::LogInfo("KxSerratDllC::NotifyProgress()",
                          "No ProgressReporter to pass progress to - skipping");
    LogModNS::LogInfo("KxSerratDllC::NotifyProgress()", ("Progress = " + text).c_str());
    return KxErrors::e_NoError;
}

// Null texts become empty strings, so the host's callback can use both pointers without checking
// them. With no reporter set the message is dropped and the call still succeeds.
KxErrorT KxSerratDllC::SendOstrelMessage(uint32_t msgClass, uint32_t code, uint32_t value,
                                         const char* text, const char* qualifier) {
    if (m_pMessageReporter)
        m_pMessageReporter(msgClass, code, value, text ? text : "", qualifier ? qualifier : "");
    else
        LogModNS::LogInfo("KxSerratDllC::SendOstrelMessage()",
                          "No Ostrel MessageReporter to pass state to - skipping");
    return KxErrors::e_NoError;
}
