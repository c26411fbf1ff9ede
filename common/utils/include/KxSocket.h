#pragma once
// TCP connections run by named threads.
//
//   CKxSocketCommon      owns one socket; Send, the connection test and the
//                        stream operator that moves waiting bytes into a stream.
//   CKxClientSocket      a thread that connects to a host and port, hands the
//                        connection to ServerListen and reconnects when it
//                        breaks: connect -> Notify(1) -> ServerListen... ->
//                        close -> Notify(0) -> connect again, one second
//                        apart after failed attempts.
//   CKxServerSocket      a thread that listens (on 127.0.0.1 unless another
//                        address is set) and makes one connection object per
//                        accepted client through CreateNewConnection; ended
//                        connections are deleted by the next clean-up, about
//                        once a second while the server is idle, and when
//                        the server is destroyed; a connection never
//                        started, or still running, is left alone.
//   CKxServerConnection  the thread that serves one accepted client, calling
//                        ClientListen while the connection stands.
// Derived classes supply the behaviour through the virtual hooks; a hook that
// returns non-zero ends the loop that called it. Every wait and pause ends
// early when the thread is told to finish; a blocking connect or a hook that
// blocks is not interrupted. Nothing frames the bytes on the wire: message
// boundaries belong to the application.
#include <cstdint>
#include <iostream>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxThread.h"
#include "platform/socket.h"

class CKxSocketCommon : public KxThreadC {
public:
    CKxSocketCommon(const char* threadName, uint16_t port, KxThreadC* parent, int autoDelete,
                    int noDelay);
    ~CKxSocketCommon() override;

    // Starts the sockets library (version 2.0 asked): 0, its error, or 2106
    // for a library older than version 2.
    static KxErrors::KxErrorT InitialiseSocketUsage();
    // Sends all bytes of the text (without its zero) under the object's lock.
    KxErrors::KxErrorT Send(const char* text);
    // 1 while the connection stands; else 0 with the error (0 for a peer that
    // closed) in `error`. Pauses up to 100 ms when no byte is waiting.
    int IsConnected(KxErrors::KxErrorT* error);
    KxErrors::KxErrorT SetNoTCPDelay(int flag);
    int GetNoTCPDelay();
    // Shuts the socket down both ways and closes it; when it is the stored
    // socket, the object no longer holds it.
    void CloseConnection(plat::Socket socket);

    plat::Socket GetSocket();
    void SetSocket(plat::Socket socket);
    uint16_t GetPort();
    void SetPortID(uint16_t port);

    // Moves the bytes waiting on the socket into the stream; marks the stream
    // failed and bad when the connection is lost.
    friend std::iostream& operator<<(std::iostream& is, CKxSocketCommon& client);

private:
    KxErrors::KxErrorT HasData(unsigned long& count);

    KxLockC m_Lock;
    plat::Socket m_Socket = plat::kInvalidSocket;
    uint16_t m_Port;
    int m_bNoDelay;
};

std::iostream& operator<<(std::iostream& is, CKxSocketCommon& client);

class CKxClientSocket : public CKxSocketCommon {
public:
    enum ClientStateT { CS_Disconnected = 0, CS_Connected = 1, CS_HostNotFound = 3 };

    explicit CKxClientSocket(const char* threadName = "CKxClientSocket", uint16_t port = 4660,
                             int noDelay = 0);
    ~CKxClientSocket() override;
    KxErrors::KxErrorT run() override;
    virtual KxErrors::KxErrorT Notify(ClientStateT state);
    // Called again and again while connected; non-zero ends the connection.
    virtual KxErrors::KxErrorT ServerListen();
    // Stops the thread, sets host and port, starts the thread again.
    KxErrors::KxErrorT SetHost(const char* host, uint16_t port);

private:
    char* m_pHost = nullptr;
    uint16_t m_ConnectPort = 0;
};

class CKxServerConnection;

class CKxServerSocket : public CKxSocketCommon {
public:
    enum ServerStateT { SS_Stopped = 0, SS_SocketFailed = 3 };

    // `userEvent` (or null) wakes the idle loop when set; the destructor
    // closes it.
    CKxServerSocket(const char* threadName, uint16_t port, KxHandle userEvent = nullptr,
                    int noDelay = 0);
    ~CKxServerSocket() override;
    KxErrors::KxErrorT run() override;
    virtual KxErrors::KxErrorT Notify(ServerStateT state);
    // Makes (and starts) the connection for an accepted socket.
    virtual KxErrors::KxErrorT CreateNewConnection(plat::Socket socket);
    virtual KxErrors::KxErrorT ServerIdle();
    // The address to listen on, "127.0.0.1" unless set before the start
    // ("0.0.0.0" for every address).
    void SetBindAddress(const char* address);

private:
    // Deletes the connections whose thread has ended.
    KxErrors::KxErrorT CleanDeadConnections();

    KxHandle m_hUserEvent;
    KxCriticalSectionC m_CleanUpCS;
    char m_BindAddress[48] = "127.0.0.1";
};

class CKxServerConnection : public CKxSocketCommon {
public:
    CKxServerConnection(CKxServerSocket* server, plat::Socket socket, int noDelay);
    ~CKxServerConnection() override;
    KxErrors::KxErrorT run() override;
    // Serves the client once; non-zero ends the connection.
    virtual KxErrors::KxErrorT ClientListen();
    // Stops the thread and deletes the object.
    virtual KxErrors::KxErrorT CleanUp();

private:
    void ShowConnection(bool connected);
};
