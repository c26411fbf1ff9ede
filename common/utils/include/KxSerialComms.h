#pragma once
// KxSerialCommsC drives one serial port: it opens the port with a port
// description (KxSerialCommSpecC), reads and writes single characters with time-outs and an
// optional kill event, offers stream-style operators with error flags, and
// runs an event thread (this object's KxThreadC body) that watches the
// port's events and tells the registered listeners the modem status.
//
// The event thread runs from the first AddCommsEventListener until the last
// listener is removed, the port is closed, or a failure ends it (listeners
// then get one error event). Listeners are called on the event thread, in
// registration order, and must not block it for long. With a debounce time,
// a burst of port events produces one notice that much after the last one.
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <mutex>
#include <ostream>
#include <vector>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxEvents.h"
#include "KxThread.h"
#include "platform/serial.h"

class KxSerialCommsEventBaseC : public KxObjectEventC {
public:
    const KxRuntimeClass* GetRuntimeClass() const override { return &classKxSerialCommsEventBaseC; }
    static const KxRuntimeClass classKxSerialCommsEventBaseC;
    std::ostream& ToString(std::ostream& os) override { return ToStream(os); }

protected:
    virtual std::ostream& ToStream(std::ostream& os) = 0;
};

// The modem status (0x10 CTS, 0x20 DSR, 0x40 ring, 0x80 receive-line-signal-detect).
class KxSerialCommsEventC : public KxSerialCommsEventBaseC {
public:
    explicit KxSerialCommsEventC(unsigned long status = 0) : m_Status(status) {}
    const KxRuntimeClass* GetRuntimeClass() const override { return &classKxSerialCommsEventC; }
    static const KxRuntimeClass classKxSerialCommsEventC;
    operator unsigned long() const { return m_Status; }
    KxSerialCommsEventC& operator=(unsigned long status) {
        m_Status = status;
        return *this;
    }

protected:
    std::ostream& ToStream(std::ostream& os) override;

private:
    unsigned long m_Status;
};

class KxSerialCommsErrorEventC : public KxSerialCommsEventBaseC {
public:
    explicit KxSerialCommsErrorEventC(KxErrors::KxErrorT error = KxErrors::e_NoError)
        : m_Error(error) {}
    const KxRuntimeClass* GetRuntimeClass() const override {
        return &classKxSerialCommsErrorEventC;
    }
    static const KxRuntimeClass classKxSerialCommsErrorEventC;
    operator KxErrors::KxErrorT() const { return m_Error; }
    KxSerialCommsErrorEventC& operator=(KxErrors::KxErrorT error) {
        m_Error = error;
        return *this;
    }

protected:
    std::ostream& ToStream(std::ostream& os) override;

private:
    KxErrors::KxErrorT m_Error;
};

class IKxSerialCommsEventListener {
public:
    virtual ~IKxSerialCommsEventListener() = default;
    virtual void NotifyCommsEvent(KxSerialCommsEventBaseC& event) = 0;
};

inline void KxNotifyListener(IKxSerialCommsEventListener& listener,
                             KxSerialCommsEventBaseC& event) {
    listener.NotifyCommsEvent(event);
}

using KxSerialCommsEventMulticasterC = KxEventMulticasterC<IKxSerialCommsEventListener>;

class KxSerialCommsC : public KxThreadC {
public:
    class KxSerialCommSpecC {
    public:
        // The port "COM<port>".
        KxSerialCommSpecC(unsigned port, unsigned baudRate, unsigned dataBits, unsigned parity,
                          unsigned stopBits, unsigned flowControl, unsigned inputQueueSize,
                          unsigned outputQueueSize);
        KxSerialCommSpecC(const char* portName, unsigned baudRate, unsigned dataBits,
                          unsigned parity, unsigned stopBits, unsigned flowControl,
                          unsigned inputQueueSize, unsigned outputQueueSize);
        KxSerialCommSpecC(const KxSerialCommSpecC& other);
        KxSerialCommSpecC& operator=(const KxSerialCommSpecC& other);
        ~KxSerialCommSpecC();

        char* m_pPortName = nullptr;
        unsigned m_BaudRate;
        unsigned m_DataBits;
        unsigned m_Parity;      // 0 none, 1 odd, 2 even, 3 mark, 4 space
        unsigned m_StopBits;    // 0 one, 1 one and a half, 2 two
        unsigned m_FlowControl; // 0 none, 1 XON/XOFF, 2 CTS with RTS on
        unsigned m_InputQueueSize;
        unsigned m_OutputQueueSize;
    };

    KxSerialCommsC();
    ~KxSerialCommsC() override;
    KxSerialCommsC(const KxSerialCommsC&) = delete;
    KxSerialCommsC& operator=(const KxSerialCommsC&) = delete;

    // Opens (an open port is closed first): 316 when the port cannot be
    // opened, 318 when it cannot be set up.
    KxErrors::KxErrorT open(const KxSerialCommSpecC& spec);
    // Stops the event thread, ends the waits of getTimed and putTimed on
    // other threads and closes the port.
    void close();
    static KxErrors::KxErrorT Translate(const char* name, plat::SerialControlBlock& dcb,
                                        const KxSerialCommSpecC& spec);

    // One character with a time-out (ms, 0xFFFFFFFF without limit) and an
    // optional kill event: 0, 2013 time-out, 2007 nothing moved, 33338 the
    // kill event, the event thread's end or a close on another thread, or
    // the system error.
    KxErrors::KxErrorT getTimed(int& character, unsigned long timeoutMs, KxHandle killEvent);
    KxErrors::KxErrorT putTimed(int& character, unsigned long timeoutMs, KxHandle killEvent);
    KxErrors::KxErrorT KillIO();

    unsigned long SetInputTimeout(unsigned long ms);
    unsigned long SetOutputTimeout(unsigned long ms);
    void SetComEventDebounceTimeOutMS(unsigned long ms) { m_DebounceMs = ms; }

    int bad() const { return (m_Flags & 1) != 0; }
    int fail() const { return (m_Flags & 2) != 0; }
    int eof() const { return (m_Flags & 4) != 0; }
    int good() const { return !(bad() && fail()); }
    void clear() { m_Flags = 0; }
    // Adds flags: 1 end of file, 2 fail, 4 bad.
    void clear(int state);

    std::ostream& GetComportDescriptor(std::ostream& os) const;
    KxErrors::KxErrorT AddCommsEventListener(IKxSerialCommsEventListener& listener);
    KxErrors::KxErrorT RemoveCommsEventListener(IKxSerialCommsEventListener& listener);

    KxErrors::KxErrorT run() override;

    friend KxSerialCommsC& operator>>(KxSerialCommsC& port, char& c);
    friend KxSerialCommsC& operator<<(KxSerialCommsC& port, const char& c);
    friend std::ostream& operator<<(std::ostream& os, KxSerialCommsC& port);

private:
    // Held by getTimed and putTimed while they use the port; false while a
    // close is under way (the call then leaves the port alone).
    class IoHoldC {
    public:
        explicit IoHoldC(KxSerialCommsC& port);
        ~IoHoldC();
        IoHoldC(const IoHoldC&) = delete;
        IoHoldC& operator=(const IoHoldC&) = delete;
        explicit operator bool() const { return m_bHeld; }

    private:
        KxSerialCommsC& m_Port;
        bool m_bHeld = false;
    };

    KxErrors::KxErrorT Fire();
    KxErrors::KxErrorT Fail(KxErrors::KxErrorT code);
    std::vector<plat::Waitable*> StopEvents(KxHandle killEvent);

    KxSerialCommsEventMulticasterC m_Listeners;
    char* m_pPortName = nullptr;
    plat::SerialPort m_Port;
    KxHandle m_hKillEvent = nullptr; // the stream operators' kill event: none
    unsigned long m_InputTimeout = 0xFFFFFFFFul;
    unsigned long m_OutputTimeout = 0xFFFFFFFFul;
    plat::Event* m_hWakeEvent = nullptr; // made by the first listener
    plat::Event m_NeverSet{true, false};
    // A close ends the waits of getTimed and putTimed before the port goes.
    std::mutex m_IoLock;
    std::condition_variable m_IoDone;
    int m_IoBusy = 0;
    bool m_bClosing = false;
    plat::Event m_ClosingEvent{true, false};
    KxCriticalSectionC m_ListenerLock;
    unsigned m_BaudRate = 0;
    int m_Flags = 0;
    unsigned long m_DebounceMs = 0;
};

KxSerialCommsC& operator>>(KxSerialCommsC& port, char& c);
KxSerialCommsC& operator<<(KxSerialCommsC& port, const char& c);
KxSerialCommsC& operator<<(KxSerialCommsC& port, const char* text);
std::ostream& operator<<(std::ostream& os, KxSerialCommsC& port);
std::ostream& operator<<(std::ostream& os, const plat::SerialControlBlock& dcb);
std::ostream& operator<<(std::ostream& os, KxSerialCommsEventBaseC& event);
