/*
 * Sends engine status messages to every connected viewer and takes in what viewers send.
 * CreateNewConnection makes one connection object for a socket, and that object enters itself in
 * the server's list when built and leaves it when destroyed. SetEngineState and Progress build a
 * message and hand it to Broadcast, which walks the list under m_ConnectionsLock. In the other
 * direction, ClientListen receives a message and passes it to ProcessClientMessage, which a
 * derived connection can override.
 */
#include "StatusServer.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "KxCommsMessage.h"
#include "platform/error.h"
#include "platform/socket.h"

using KxErrors::KxErrorT;

namespace {
// Upper bound of one wait in ReceiveBytes, so a quiet socket returns control to the caller about
// every 50 ms.
constexpr uint32_t kReadPauseMs = 50;
}

// ---- connection -------------------------------------------------------------

CKxStatusServer::CKxStatusServerConnection::CKxStatusServerConnection(CKxStatusServer* server,
                                                                      plat::Socket socket,
                                                                      int noDelay)
    : CKxServerConnection(server, socket, noDelay), m_pStatusServer(server) {
    if (m_pStatusServer) m_pStatusServer->Register(this);
}

CKxStatusServer::CKxStatusServerConnection::~CKxStatusServerConnection() {
    // Leaves the list before stopping. Unregister waits for the lock, so a Broadcast under way
    // finishes first and no later one can reach this object.
    if (m_pStatusServer) m_pStatusServer->Unregister(this);
    (void)stop();
}

KxErrorT CKxStatusServer::CKxStatusServerConnection::ClientListen() {
    KxCommMsgC message(true);
    // A wait that was told to exit is an ordinary stop, so it is returned as success and not as a
    // failure of the connection.
    if (const KxErrorT r = ReceiveMsg(GetEndEvent(), m_Receiver, message))
        return r == KxErrors::e_WaitForcedToExit ? KxErrors::e_NoError : r;
    return ProcessClientMessage(message);
}

KxErrorT CKxStatusServer::CKxStatusServerConnection::ProcessClientMessage(KxCommMsgC&) {
    return KxErrors::e_NoError;
}

// Success does not mean that data arrived: a quiet socket and a read that would block both return
// e_NoError with nothing appended.
KxErrorT CKxStatusServer::CKxStatusServerConnection::ReceiveBytes(ReceiverC& receiver,
                                                                  std::size_t limit) {
    const plat::Socket s = GetSocket();
    if (s == plat::kInvalidSocket) return KxErrors::e_NullObjectProvided;
    const int ready = plat::socket_wait_readable(s, kReadPauseMs);
    if (ready == 0) return KxErrors::e_NoError;
    if (ready < 0) return KxErrors::KxOSErrorCode();
    char buffer[4096];
    // Reads no more than the caller's limit or the buffer, whichever is smaller: a limit of 100
    // reads up to 100 bytes, one of 10000 up to 4096.
    const long n = plat::socket_recv(s, buffer, std::min(limit, sizeof(buffer)));
    // Zero bytes means the viewer closed its side. It is turned into an error, because e_NoError
    // would look like a quiet socket.
    if (n == 0) return KxErrors::KxOSErrorCode(plat::kWsaEConnReset);
    if (n < 0) {
        const uint32_t e = plat::last_error();
        if (e == plat::kWsaEWouldBlock) return KxErrors::e_NoError;
        return KxErrors::KxOSErrorCode(e);
    }
    return receiver.Append(buffer, static_cast<std::size_t>(n));
}

// ---- server -----------------------------------------------------------------

CKxStatusServer::CKxStatusServer(uint16_t port, KxHandle userEvent, int noDelay)
    : CKxServerSocket("CKxStatusServer", port, userEvent, noDelay) {}

// The deletions belong in the destructor body, while m_Connections and its lock still exist,
// because each connection calls Unregister as it is destroyed.
CKxStatusServer::~CKxStatusServer() {
    (void)stop();
    // Connections are the server thread's children: stopped with it, deleted
    // here.
    for (KxThreadC* child = FindChild(nullptr); child;) {
        // The next child has to be fetched first, since the current one is gone after
        // RemoveThread.
        KxThreadC* next = FindChild(child);
        (void)child->stop();
        (void)child->RemoveThread(1);
        child = next;
    }
}

KxErrorT CKxStatusServer::Notify(ServerStateT) {
    return KxErrors::e_NoError;
}

KxErrorT CKxStatusServer::ServerIdle() {
    return KxErrors::e_NoError;
}

KxErrorT CKxStatusServer::CreateNewConnection(plat::Socket socket) {
    auto* connection = new (std::nothrow) CKxStatusServerConnection(this, socket, GetNoTCPDelay());
    if (!connection) {
        // With no connection object to take over the socket, it must be closed here or it would
        // leak.
        plat::socket_close(socket);
        return KxErrors::e_MemoryAllocationFailed;
    }
    return connection->start();
}

void CKxStatusServer::Register(CKxStatusServerConnection* connection) {
    std::lock_guard<std::mutex> guard(m_ConnectionsLock);
    m_Connections.push_back(connection);
}

void CKxStatusServer::Unregister(CKxStatusServerConnection* connection) {
    std::lock_guard<std::mutex> guard(m_ConnectionsLock);
    m_Connections.erase(std::remove(m_Connections.begin(), m_Connections.end(), connection),
                        m_Connections.end());
}

// Ended connections stay in the list until they are destroyed, so they are left out of the count.
std::size_t CKxStatusServer::ConnectionCount() {
    std::lock_guard<std::mutex> guard(m_ConnectionsLock);
    return static_cast<std::size_t>(
        std::count_if(m_Connections.begin(), m_Connections.end(),
                      [](CKxStatusServerConnection* c) { return !c->HasEnded(); }));
}

// The lock is held through all sends, which keeps each connection from being destroyed while in
// use. A failed send does not stop the others, and the last failure is returned: results 0, 5, 0
// give 5. With no viewers the result is e_NoError.
KxErrorT CKxStatusServer::Broadcast(KxCommMsgC& message) {
    std::lock_guard<std::mutex> guard(m_ConnectionsLock);
    KxErrorT result = KxErrors::e_NoError;
    for (CKxStatusServerConnection* connection : m_Connections) {
        if (connection->HasEnded()) continue;
        if (const KxErrorT r = connection->SendMsg(message)) result = r;
    }
    return result;
}

KxErrorT CKxStatusServer::SetEngineState(StatusMonitorCommonC::StateT state) {
    KxCommMsgC message(true);
    message.m_Type = 0;
    message.m_Code = kEngineStateCode;
    message.m_Val = state;
    const char* name = StatusMonitorCommonC::StateName(state);
    // A state without a name goes out with empty text; m_Val still carries its number.
    message.SetMessageString(name ? name : "");
    return Broadcast(message);
}

KxErrorT CKxStatusServer::Progress(double value) {
    KxCommMsgC message(true);
    message.m_Type = 0;
    message.m_Code = kProgressCode;
    // The cast drops the fraction, so 42.5 is sent as 42 here and in full as "42.500000" in the
    // text.
    message.m_Val = static_cast<int32_t>(value);
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    message.SetMessageString(text);
    return Broadcast(message);
}
