#pragma once
// The personality's status server: the engine-status library's server with
// an owning engine object. Each viewer is greeted with the server thread's
// name and may ask for the current picture again (type 3, code 32).
#include <atomic>

#include "StatusServer.h"

class KxSerratDllC;

class CSerratStatusServer : public CKxStatusServer {
public:
    class CSerratStatusServerConnection : public CKxStatusServer::CKxStatusServerConnection {
    public:
        CSerratStatusServerConnection(CSerratStatusServer* server, plat::Socket socket,
                                      int noDelay);
        KxErrors::KxErrorT ClientListen() override;
        KxErrors::KxErrorT ProcessClientMessage(KxCommMsgC& message) override;

    private:
        CSerratStatusServer* m_pSerratServer;
        bool m_bGreetingSent = false;
    };

    CSerratStatusServer(uint16_t port, KxHandle userEvent, int noDelay, KxSerratDllC* owner);
    // Calls ServerIdle, stops the thread and clears the owner.
    ~CSerratStatusServer() override;

    KxErrors::KxErrorT Notify(ServerStateT state) override;
    KxErrors::KxErrorT CreateNewConnection(plat::Socket socket) override;

    KxSerratDllC* GetOwner() const { return m_pOwner.load(); }

private:
    std::atomic<KxSerratDllC*> m_pOwner;
};
