#pragma once
// StatusClientC: a plain status viewer for tests and tools. It connects to a
// status server on 127.0.0.1, sends messages and reads the frames the server
// sends, with a time-out on every read.
#include <cstdint>
#include <string>

#include "KxCommsMessage.h"
#include "StatusMonitorCommon.h"
#include "platform/socket.h"

class StatusClientC : public StatusMonitorCommonC {
public:
    StatusClientC() = default;
    ~StatusClientC() override { Close(); }
    StatusClientC(const StatusClientC&) = delete;
    StatusClientC& operator=(const StatusClientC&) = delete;

    // True once connected to 127.0.0.1:port.
    bool Connect(uint16_t port);
    void Close();
    // Sends raw bytes (frames or not).
    bool SendRaw(const std::string& bytes);
    // The next message within `ms`: 0 with it, 258 on time-out, or the
    // receive error (a closed connection gives 0x20000000 | 10054).
    KxErrors::KxErrorT Next(KxCommMsgC& message, uint32_t ms);

    KxErrors::KxErrorT SendText(const char* text) override;
    const char* GetName() const override { return "StatusClientC"; }

protected:
    KxErrors::KxErrorT ReceiveBytes(ReceiverC& receiver, std::size_t limit) override;

private:
    plat::Socket m_Socket = plat::kInvalidSocket;
    ReceiverC m_Receiver;
};
