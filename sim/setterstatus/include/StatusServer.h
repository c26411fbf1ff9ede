#pragma once
// CKxStatusServer: the engine-status library's TCP status server. Status
// viewers connect; every connection is served by a CKxStatusServerConnection
// thread; Broadcast sends one message to every connected viewer, framed as
// StatusMonitorCommonC describes. SetEngineState and Progress publish the
// engine state and the exposure progress as messages of their own:
//   type 0, code kEngineStateCode, value = the state, text = its name;
//   type 0, code kProgressCode, value = progress in whole percent, text =
//   the progress printed with "%f".
// The server listens on 127.0.0.1 unless SetBindAddress names another
// address before the start.
//
// Locks: the connection list is guarded by the server's own mutex, held
// while a broadcast sends; a connection registers itself when it is made
// and leaves the list when it is deleted.
#include <cstdint>
#include <mutex>
#include <vector>

#include "KxSocket.h"
#include "StatusMonitorCommon.h"

class KxCommMsgC;

class CKxStatusServer : public CKxServerSocket {
public:
    static constexpr int32_t kEngineStateCode = 205;
    static constexpr int32_t kProgressCode = 206;

    class CKxStatusServerConnection : public CKxServerConnection, public StatusMonitorCommonC {
    public:
        CKxStatusServerConnection(CKxStatusServer* server, plat::Socket socket, int noDelay);
        ~CKxStatusServerConnection() override;

        // Reads one client message and hands it to ProcessClientMessage.
        KxErrors::KxErrorT ClientListen() override;
        // Answers one client message; non-zero ends the connection.
        virtual KxErrors::KxErrorT ProcessClientMessage(KxCommMsgC& message);

        KxErrors::KxErrorT SendText(const char* text) override { return Send(text); }
        const char* GetName() const override { return "CKxStatusServerConnection"; }

    protected:
        KxErrors::KxErrorT ReceiveBytes(ReceiverC& receiver, std::size_t limit) override;

        StatusMonitorCommonC::ReceiverC m_Receiver;
        CKxStatusServer* m_pStatusServer;
    };

    // `userEvent` (may be null; the server closes it) wakes its idle loop;
    // `noDelay` sets TCP no-delay on the accepted connections.
    CKxStatusServer(uint16_t port, KxHandle userEvent, int noDelay);
    // Stops the server and its connections and deletes the connections.
    ~CKxStatusServer() override;

    KxErrors::KxErrorT Notify(ServerStateT state) override;
    KxErrors::KxErrorT CreateNewConnection(plat::Socket socket) override;
    KxErrors::KxErrorT ServerIdle() override;

    // Sends the message to every connection: 0, or the last send's error.
    KxErrors::KxErrorT Broadcast(KxCommMsgC& message);
    KxErrors::KxErrorT SetEngineState(StatusMonitorCommonC::StateT state);
    KxErrors::KxErrorT Progress(double value);
    // The connections whose thread still serves.
    std::size_t ConnectionCount();

private:
    friend class CKxStatusServerConnection;
    void Register(CKxStatusServerConnection* connection);
    void Unregister(CKxStatusServerConnection* connection);

    std::mutex m_ConnectionsLock;
    std::vector<CKxStatusServerConnection*> m_Connections;
};
