/*
 * Runs TCP traffic on worker threads: a client that connects and reconnects, a server that
 * accepts, and a thread object for an accepted connection. All three share a base that guards the
 * socket handle, port and no-delay flag with m_Lock. Each run() is a loop around hooks such as
 * ServerListen, ServerIdle and ClientListen, which report e_NoError to carry on and an error to
 * leave the loop. A stop request arrives through the end event, which the loops test between
 * steps. The server is the parent thread of its connections and removes the finished ones when no
 * client is waiting and when it is destroyed.
 */
#include "KxSocket.h"

#include <cstring>
#include <sstream>
#include <string>

#include "KxLogStream.h"
#include "platform/clock.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

namespace {

constexpr KxErrorT kNoMethodBody = KxErrors::KxErrorT(2115);
constexpr KxErrorT kWsaTooOld = KxErrors::KxErrorT(2106);
constexpr unsigned long kStopTimeoutMs = 10000;
// Besides spacing out connect and listen attempts, this is the server's polling step: after an
// accept that finds nobody, a new client may stand in the queue for up to about a second.
constexpr unsigned long kRetryPauseMs = 1000;
constexpr unsigned long kCleanUpTimeoutMs = 20000;
constexpr int kCloseRetries = 100;

KxErrorT SocketError(uint32_t e) {
    return e == 0 ? KxErrors::e_NoError
                  : KxErrors::KxErrorT(static_cast<int32_t>(e) | KxErrors::KX_OS_ERROR_BIT);
}
// Call this straight after the failing socket call; another system call in between may replace the
// stored error.
KxErrorT LastSocketError() {
    return SocketError(plat::last_error());
}

void Log(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << text << std::endl;
}

// These two codes mean that the same call may succeed later. Callers treat other codes as final.
bool Busy(uint32_t e) {
    return e == plat::kWsaEInProgress || e == plat::kWsaEWouldBlock;
}

} // namespace

// ---- CKxSocketCommon ---------------------------------------------------------

CKxSocketCommon::CKxSocketCommon(const char* threadName, uint16_t port, KxThreadC* parent,
                                 int autoDelete, int noDelay)
    : KxThreadC(threadName, parent, kStopTimeoutMs, autoDelete), m_Port(port), m_bNoDelay(noDelay) {
}

CKxSocketCommon::~CKxSocketCommon() = default;

// The client and server threads call this before they open a socket. Connections do not call it
// themselves, as the server's run() has done so before it accepts.
KxErrorT CKxSocketCommon::InitialiseSocketUsage() {
    plat::SocketsVersion granted;
    if (const uint32_t e = plat::sockets_startup(2, 0, granted)) {
        const KxErrorT r = SocketError(e);
        Log(0, std::string(" ERROR: ") +
                   "CKxSocketCommon::InitialiseSocketUsage(): WSAStartup() failed with error: " +
                   KxErrToStr(r));
        return r;
    }
    // Version 2.0 was asked for, but an older one may be granted: 1.1 gives major 1 and is
    // refused, 2.0 passes.
    if (granted.major <= 1) {
        Log(0, std::string(" ERROR: ") +
                   "CKxSocketCommon::InitialiseSocketUsage(): WinSock version: ( " +
                   std::to_string(granted.major) + ", " + std::to_string(granted.minor) +
                   " ) is too old.");
        return kWsaTooOld;
    }
    return KxErrors::e_NoError;
}

// The lock covers only the copying of the handle. Another thread may close the socket afterwards,
// so callers must be ready for a later call on the handle to fail.
plat::Socket CKxSocketCommon::GetSocket() {
    (void)m_Lock.lock();
    const plat::Socket s = m_Socket;
    (void)m_Lock.unlock();
    return s;
}

void CKxSocketCommon::SetSocket(plat::Socket socket) {
    (void)m_Lock.lock();
    m_Socket = socket;
    (void)m_Lock.unlock();
}

uint16_t CKxSocketCommon::GetPort() {
    (void)m_Lock.lock();
    const uint16_t p = m_Port;
    (void)m_Lock.unlock();
    return p;
}

void CKxSocketCommon::SetPortID(uint16_t port) {
    (void)m_Lock.lock();
    m_Port = port;
    (void)m_Lock.unlock();
}

int CKxSocketCommon::GetNoTCPDelay() {
    (void)m_Lock.lock();
    const int f = m_bNoDelay;
    (void)m_Lock.unlock();
    return f;
}

KxErrorT CKxSocketCommon::SetNoTCPDelay(int flag) {
    (void)m_Lock.lock();
    KxErrorT r = KxErrors::e_NoError;
    if (plat::socket_set_nodelay(m_Socket, flag != 0)) {
        // Recorded only after the option has been set, so on failure GetNoTCPDelay keeps giving
        // the earlier value. The server passes that value on to new connections.
        m_bNoDelay = flag;
    } else {
        r = LastSocketError();
        Log(0, std::string(" WARNING: ") +
                   "CKxSocketCommon::SetNoTCPDelay(): Failed to disable TCP coalescing: " +
                   KxErrToStr(r));
    }
    (void)m_Lock.unlock();
    return r;
}

// Shuts down both directions and then closes, each repeated only while the failure is a busy one.
// Both steps run without m_Lock, so they need not wait for a Send, which holds it for its whole
// message.
void CKxSocketCommon::CloseConnection(plat::Socket socket) {
    if (socket == plat::kInvalidSocket) return;
    // Mend: the retries while the call is in progress or would block stop
    // after kCloseRetries; a socket that stays busy would otherwise keep
    // this loop spinning without end.
    for (int i = 0;
         i < kCloseRetries && !plat::socket_shutdown(socket, 2) && Busy(plat::last_error()); ++i) {
    }
    for (int i = 0; i < kCloseRetries && !plat::socket_close(socket) && Busy(plat::last_error());
         ++i) {
    }
    (void)m_Lock.lock();
    // Cleared only if the member still holds the socket just closed, so that one stored by another
    // thread in the meantime is not lost.
    if (m_Socket == socket) m_Socket = plat::kInvalidSocket;
    (void)m_Lock.unlock();
}

KxErrorT CKxSocketCommon::HasData(unsigned long& count) {
    // Set first, so a caller that ignores the error result sees no data rather than an old count.
    count = 0;
    const plat::Socket s = GetSocket();
    if (s == plat::kInvalidSocket) return SocketError(plat::kWsaENotSock);
    if (!plat::socket_bytes_available(s, count)) return LastSocketError();
    return KxErrors::e_NoError;
}

// Waiting bytes prove the connection without further tests. Otherwise one byte is peeked at: 0
// means the peer closed in an orderly way, a busy error means an open but quiet connection, and
// another error means it is lost. The error argument is written only when the result is 0, so
// callers must set it beforehand.
int CKxSocketCommon::IsConnected(KxErrorT* error) {
    unsigned long waiting = 0;
    if (HasData(waiting) != KxErrors::e_NoError || waiting == 0) {
        const plat::Socket s = GetSocket();
        const long n = plat::socket_peek_byte(s);
        if (n == 0) {
            if (error) *error = KxErrors::e_NoError;
            return 0;
        }
        if (n < 0) {
            // With no socket there is no meaningful system error to read, so the not-a-socket code
            // is used directly.
            const uint32_t e =
                s == plat::kInvalidSocket ? uint32_t{plat::kWsaENotSock} : plat::last_error();
            if (!Busy(e)) {
                if (error) *error = SocketError(e);
                return 0;
            }
            (void)SleepEx(100, false);
        }
    }
    // Asked again because another thread may have closed the connection during the pause.
    return GetSocket() != plat::kInvalidSocket ? 1 : 0;
}

// Holds m_Lock for the whole text, so that two threads' messages cannot mix on the wire; the
// getters and setters wait meanwhile. The length comes from strlen, so the closing zero is not
// sent, and null text counts as success with nothing sent.
KxErrorT CKxSocketCommon::Send(const char* text) {
    if (!text) return KxErrors::e_NoError;
    const std::size_t total = std::strlen(text);
    (void)m_Lock.lock();
    std::size_t sent = 0;
    // Only a running thread can be told to finish.
    while (sent < total && !(GetEndEvent() && IsEndEventSignalled())) {
        const long n = plat::socket_send(m_Socket, text + sent, total - sent);
        if (n >= 0) {
            // The system may take only part of the data. Of 10 bytes, a first call that takes 4
            // makes the next one offer the remaining 6, starting at text + 4.
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const uint32_t e = plat::last_error();
        // A socket that is not connected yet is tried again at once, until
        // the thread is told to finish; anything else is a failure.
        // Mend: an object whose thread is not running cannot be told to
        // finish, so there the retry would never end: the failure is
        // returned at once.
        if (e == plat::kWsaENotConn && IsAlive()) continue;
        const KxErrorT r = SocketError(e);
        Log(0, std::string(" ERROR: ") +
                   "CKxSocketCommon::Send(): send returned error: " + KxErrToStr(r));
        (void)m_Lock.unlock();
        return r;
    }
    (void)m_Lock.unlock();
    Log(10, std::string(" INFO: ") + "CKxSocketCommon::Send(): sent: " + text);
    return KxErrors::e_NoError;
}

// Despite its direction, this operator reads from the socket and writes into the stream. Fail and
// bad bits on the stream report a lost connection; when no data is waiting, the stream is left
// unchanged.
std::iostream& operator<<(std::iostream& is, CKxSocketCommon& client) {
    const char* const where = "operator << (Kxiostream& is, CKxSocketCommon& client): ";
    KxErrorT error = KxErrors::e_NoError;
    unsigned long waiting = 0;
    // A closed peer (no connection, no error) has no data waiting; only an
    // error from either question loses the connection.
    if (client.IsConnected(&error)) error = client.HasData(waiting);
    if (error != KxErrors::e_NoError) {
        Log(0, std::string(" ERROR: ") + where +
                   "socket connection lost, reason: " + std::to_string(error));
        is.setstate(std::ios::failbit | std::ios::badbit);
        return is;
    }
    if (waiting == 0) {
        Log(30, std::string(" INFO: ") + where + "No data available.");
        plat::sleep_ms(0);
        return is;
    }
    const plat::Socket s = client.GetSocket();
    // Reads only the bytes counted above, so it does not wait for more; later arrivals are left
    // for the next call. If a read fails at the third of five bytes, the first two stay in the
    // stream.
    for (unsigned long i = 0; i < waiting; ++i) {
        char c;
        const long n = plat::socket_recv(s, &c, 1);
        if (n != 1) {
            Log(0, std::string(" ERROR: ") + where + "recv() returned: " +
                       (n == 0 ? std::string("connection closed")
                               : std::string(KxErrToStr(LastSocketError()))));
            is.setstate(std::ios::failbit | std::ios::badbit);
            return is;
        }
        is.put(c);
    }
    return is;
}

// ---- CKxClientSocket -------------------------------------------------------

CKxClientSocket::CKxClientSocket(const char* threadName, uint16_t port, int noDelay)
    : CKxSocketCommon(threadName, port, nullptr, 0, noDelay) {}

CKxClientSocket::~CKxClientSocket() {
    (void)stop();
    // Freed only after stop(), because run() reads the host name on its own thread.
    delete[] m_pHost;
}

// run() calls this before anything else and gives up on an error, so a client without its own
// Notify ends at once with kNoMethodBody.
KxErrorT CKxClientSocket::Notify(ClientStateT) {
    return kNoMethodBody;
}
// run() repeats this call for as long as it returns e_NoError. An error closes the connection, and
// unless the CS_Disconnected notice fails too, run() then tries to connect again.
KxErrorT CKxClientSocket::ServerListen() {
    return kNoMethodBody;
}

KxErrorT CKxClientSocket::SetHost(const char* host, uint16_t port) {
    // The thread must be stopped first because run() reads m_pHost and m_ConnectPort without a
    // lock. If the stop fails, the old host and port stay in place.
    if (const KxErrorT r = stop()) {
        Log(0, std::string(" ERROR: ") + "CKxClientSocket::SetHost(): Failed stopping thread");
        return r;
    }
    delete[] m_pHost;
    m_pHost = nullptr;
    if (host) {
        // A private copy with room for the closing zero, so the caller may free its string after
        // the call.
        m_pHost = new char[std::strlen(host) + 1];
        std::strcpy(m_pHost, host);
    }
    m_ConnectPort = port;
    if (const KxErrorT r = start()) {
        Log(0, std::string(" ERROR: ") + "CKxClientSocket::SetHost(): Failed starting thread");
        return r;
    }
    return KxErrors::e_NoError;
}

// Each pass of the outer loop covers one connection: the inner loop tries until a connect
// succeeds, the hooks then use the socket, and it is closed before the next pass. If two connects
// fail and the third succeeds, two sockets have been opened and closed with a pause after each.
KxErrorT CKxClientSocket::run() {
    if (const KxErrorT r = Notify(CS_Disconnected)) return r;
    if (const KxErrorT r = InitialiseSocketUsage()) return r;
    KxErrorT result = KxErrors::e_NoError;
    while (!IsEndEventSignalled()) {
        // Attempt loop.
        while (!IsEndEventSignalled()) {
            (void)SleepEx(0, false);
            if ((result = Notify(CS_Disconnected)) != KxErrors::e_NoError) break;
            // Every attempt gets a new socket, since the branches that fail close theirs.
            const plat::Socket s = plat::socket_tcp();
            if (s != plat::kInvalidSocket) {
                uint32_t host = 0;
                if (!plat::resolve_host(m_pHost ? m_pHost : "", host)) {
                    Log(0, std::string(" ERROR: ") + "CKxClientSocket::run(): gethostbyname( " +
                               (m_pHost ? m_pHost : "") +
                               " ) failed with error: " + std::to_string(plat::last_error()));
                    // Mend: closed before the notice, so that a notice that
                    // ends the attempts does not leave the socket open.
                    plat::socket_close(s);
                    if ((result = Notify(CS_HostNotFound)) != KxErrors::e_NoError) break;
                } else if (plat::socket_connect(s, host, m_ConnectPort)) {
                    Log(0, std::string(" INFO: ") + "CKxClientSocket::run(): Connected");
                    // Stored in the shared member only once connected. Until then the handle is
                    // local, and other methods cannot pick up a half-open socket.
                    SetSocket(s);
                    break;
                } else {
                    Log(0, std::string(" ERROR: ") + "CKxClientSocket::run(): connect() failed");
                    plat::socket_close(s);
                }
            }
            (void)SleepEx(kRetryPauseMs, false);
        }
        if (!IsEndEventSignalled()) {
            result = Notify(CS_Connected);
            while (result == KxErrors::e_NoError && !IsEndEventSignalled())
                result = ServerListen();
        }
        CloseConnection(GetSocket());
        // An error from this notice ends the thread; e_NoError lets the outer loop start
        // connecting again.
        if (const KxErrorT r = Notify(CS_Disconnected)) {
            result = r;
            break;
        }
    }
    // Read once so that the log text and the return value agree even if the event is set in
    // between. A requested stop returns e_NoError, whatever the last hook returned.
    const bool told = IsEndEventSignalled();
    Log(20, std::string(" INFO: ") +
                "CKxClientSocket::run(): " + (told ? "disconnecting" : "lost connection"));
    return told ? KxErrors::e_NoError : result;
}

// ---- CKxServerSocket -------------------------------------------------------

CKxServerSocket::CKxServerSocket(const char* threadName, uint16_t port, KxHandle userEvent,
                                 int noDelay)
    : CKxSocketCommon(threadName, port, nullptr, 0, noDelay), m_hUserEvent(userEvent) {}

CKxServerSocket::~CKxServerSocket() {
    (void)stop();
    // Only the connections whose thread ran and ended: one still running
    // (its stop gave up) would go on in a freed object, and one never
    // started is its maker's.
    (void)CleanDeadConnections();
    // The server owns the event handed to its constructor. It is deleted after stop() because
    // run() waits on it.
    delete m_hUserEvent;
    m_hUserEvent = nullptr;
}

// Null selects the loopback address, which only clients on the same machine can reach. run() reads
// the address once, when it binds, so set it before the thread starts.
void CKxServerSocket::SetBindAddress(const char* address) {
    std::strncpy(m_BindAddress, address ? address : "127.0.0.1", sizeof m_BindAddress - 1);
    // strncpy writes no closing zero when the text fills the space it is given, so a long address
    // is cut and ended here.
    m_BindAddress[sizeof m_BindAddress - 1] = 0;
}

// As in the client, the first call comes at the start of run(), so without its own version the
// server ends there with kNoMethodBody.
KxErrorT CKxServerSocket::Notify(ServerStateT) {
    return kNoMethodBody;
}
// Called after each sweep of dead connections while no client is waiting; an error from it stops
// the server.
KxErrorT CKxServerSocket::ServerIdle() {
    return KxErrors::e_NoError;
}

KxErrorT CKxServerSocket::CreateNewConnection(plat::Socket socket) {
    // Naming this server as the parent is what lets CleanDeadConnections find the connection
    // through FindChild. The pointer is not kept here.
    auto* connection = new (std::nothrow) CKxServerConnection(this, socket, GetNoTCPDelay());
    if (!connection) {
        Log(0, std::string(" ERROR: ") +
                   "CKxServerSocket::CreateNewConnection(): failed creating new connection");
        return KxErrors::e_MemoryAllocationFailed;
    }
    Log(20,
        std::string(" INFO: ") + "CKxServerSocket::CreateNewConnection(): created new connection.");
    return KxErrors::e_NoError;
}

KxErrorT CKxServerSocket::CleanDeadConnections() {
    // The sweep is reached from both run() and the destructor, so it is guarded against two walks
    // over the children at once.
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_CleanUpCS);
    if (const KxErrorT r = user.EnterCriticalSection("CKxServerSocket::CleanDeadConnections(): ",
                                                     kCleanUpTimeoutMs))
        return r;
    for (KxThreadC* child = FindChild(nullptr); child;) {
        // Fetched before the removal, since child may no longer be usable as a starting point
        // afterwards. With A ended, B running and C ended, the walk removes A, passes B and
        // removes C.
        KxThreadC* next = FindChild(child);
        // Only a connection whose system thread has ended: one never started
        // (a derived server may hold it) has no thread to have ended.
        if (child->WasStarted() && child->HasEnded() && !child->IsAlive())
            (void)child->RemoveThread(1);
        child = next;
    }
    return user.LeaveCriticalSection("CKxServerSocket::CleanDeadConnections(): ");
}

KxErrorT CKxServerSocket::run() {
    const char* const where = "CKxServerSocket::run(): ";
    if (const KxErrorT r = Notify(SS_Stopped)) return r;
    if (const KxErrorT r = InitialiseSocketUsage()) return r;
    Log(20, std::string(" INFO: ") + where + "Server is about to start");

    const plat::Socket listener = plat::socket_tcp();
    if (listener == plat::kInvalidSocket) {
        // Saved before logging and the notice, either of which may change the last system error.
        const KxErrorT r = LastSocketError();
        Log(0, std::string(" ERROR: ") + where +
                   "Failed [ socket() ] with error: " + std::to_string(plat::last_error()));
        (void)Notify(SS_SocketFailed);
        return r;
    }
    // A port left in its closing wait by an earlier server may be bound
    // again; a port with a live listener may not.
    plat::socket_set_reuse_address(listener, true);
    if (!plat::socket_bind(listener, m_BindAddress, GetPort())) {
        const KxErrorT r = LastSocketError();
        Log(0, std::string(" ERROR: ") + where + "Failed [ bind() ] with error: " + KxErrToStr(r));
        (void)Notify(SS_SocketFailed);
        // Until SetSocket below, the listener is known only to this method, so the early failure
        // paths close it directly.
        plat::socket_close(listener);
        return r;
    }
    // A blocking accept would keep the thread from seeing the end event or doing its idle work;
    // now it returns at once with the would-block error.
    if (!plat::socket_set_nonblocking(listener, true)) {
        const KxErrorT r = LastSocketError();
        Log(0, std::string(" ERROR: ") + where +
                   "Failed [ ioctlsocket() ] with error: " + KxErrToStr(r));
        plat::socket_close(listener);
        return r;
    }
    while (!plat::socket_listen(listener, 100) && !IsEndEventSignalled())
        (void)SleepEx(kRetryPauseMs, false);
    // From here the listener is closed through CloseConnection, which also resets the shared
    // member.
    SetSocket(listener);

    KxErrorT result = KxErrors::e_NoError;
    while (!IsEndEventSignalled()) {
        Log(20, std::string(" INFO: ") + where + "Waiting for connection...");
        const plat::Socket accepted = plat::socket_accept(listener);
        if (accepted != plat::kInvalidSocket) {
            Log(20, std::string(" INFO: ") + where + "Connecting to socket.");
            // The stop may have come while accept was running. No connection object owns the new
            // socket yet, so it is closed here.
            if (IsEndEventSignalled()) {
                plat::socket_close(accepted);
                break;
            }
            if ((result = CreateNewConnection(accepted)) != KxErrors::e_NoError) {
                Log(0, std::string(" ERROR: ") + where + "CreateNewConnection() failed");
                break;
            }
            // Goes straight back to accept without a pause: three waiting clients are taken one
            // after another before the thread sleeps or sweeps.
            continue;
        }
        const uint32_t e = plat::last_error();
        // Nobody is waiting, which is the normal idle case and not a failure.
        if (e == plat::kWsaEWouldBlock) {
            if (m_hUserEvent) {
                const unsigned long r = WaitForSingleObject(m_hUserEvent, kRetryPauseMs);
                // A failed wait may return at once, so any other result adds a pause that keeps
                // the loop from spinning.
                if (r != 0 && r != 1 && r != 0x102) {
                    Log(10, std::string(" WARNING: ") + where + "failed waiting on m_hUserEvent" +
                                KxErrToStr(LastSocketError()));
                    (void)SleepEx(kRetryPauseMs, false);
                }
            } else {
                (void)SleepEx(kRetryPauseMs, false);
            }
            if (!IsEndEventSignalled()) {
                (void)CleanDeadConnections();
                if ((result = ServerIdle()) != KxErrors::e_NoError) break;
            }
            continue;
        }
        result = SocketError(e);
        Log(0,
            std::string(" ERROR: ") + where + "accept() failed with error:" + KxErrToStr(result));
        // The thread ends at once; the listening socket is closed on the way.
        CloseConnection(listener);
        return result;
    }
    Log(20, std::string(" INFO: ") + where + "Server is about to stop");
    // Reached without a stop request only when creating a connection or ServerIdle failed; a
    // requested stop sends no notice here.
    if (!IsEndEventSignalled()) (void)Notify(SS_Stopped);
    CloseConnection(listener);
    return result;
}

// ---- CKxServerConnection ---------------------------------------------------

CKxServerConnection::CKxServerConnection(CKxServerSocket* server, plat::Socket socket, int noDelay)
    : CKxSocketCommon(nullptr, 0, server, 0, noDelay) {
    // The object takes over the accepted socket, and run() closes it at the end.
    SetSocket(socket);
}

CKxServerConnection::~CKxServerConnection() {
    (void)stop();
}

// run() also calls this on a quiet connection, so an implementation must cope with having no data
// to read. An error ends the connection.
KxErrorT CKxServerConnection::ClientListen() {
    return kNoMethodBody;
}

// Deletes the object itself, so it must have come from new and the caller must not use it
// afterwards.
KxErrorT CKxServerConnection::CleanUp() {
    (void)stop();
    delete this;
    return KxErrors::e_NoError;
}

void CKxServerConnection::ShowConnection(bool connected) {
    uint32_t host = 0;
    uint16_t port = 0;
    // Without peer details there is nothing to report, so the method returns without logging.
    if (!plat::socket_peer(GetSocket(), host, port)) return;
    std::string name;
    if (!plat::host_name_of(host, name)) name = "unknown";
    // The port as the address record stores it: in network byte order.
    const uint16_t stored = static_cast<uint16_t>((port >> 8) | (port << 8));
    std::ostringstream os;
    os << " INFO: "
       << "CKxServerConnection::ShowConnection(): " << name
       << (connected ? " connected" : " disconnected") << " on port: "
       << "0x" << std::hex << stored;
    Log(0, os.str());
}

KxErrorT CKxServerConnection::run() {
    ShowConnection(true);
    KxErrorT error = KxErrors::e_NoError;
    // Stays as it is when the end event finishes the loop.
    const char* why = "closing connection.";
    while (!IsEndEventSignalled()) {
        if (IsConnected(&error)) {
            if ((error = ClientListen()) != KxErrors::e_NoError) {
                why = "lost connection";
                break;
            }
            (void)SleepEx(0, false);
        } else {
            // IsConnected leaves e_NoError for an orderly close by the peer, which separates it
            // from a broken connection.
            why = error != KxErrors::e_NoError ? "lost connection" : "closing connection.";
            break;
        }
    }
    Log(20, std::string(" INFO: ") + "CKxServerConnection::run(): " + why);
    // Must come before the close, because it asks the open socket for its peer.
    ShowConnection(false);
    CloseConnection(GetSocket());
    Log(20, std::string(error != KxErrors::e_NoError ? " WARNING: " : " INFO: ") +
                "exiting with: " + KxErrToStr(error));
    return error;
}
