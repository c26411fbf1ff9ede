// The serial port over a pseudo-terminal pair: the port object opens the
// terminal side, the test plays the far end on the master side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

#include "KxSerialComms.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace {

using Spec = KxSerialCommsC::KxSerialCommSpecC;

struct Pty {
    int master = -1;
    std::string terminal;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        terminal = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    void Write(const std::string& bytes) const { (void)!write(master, bytes.data(), bytes.size()); }
    std::string Read(std::size_t n, int ms = 5000) const {
        std::string out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            char buf[256];
            const ssize_t got = read(master, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
};

Spec PortSpec(const Pty& pty, unsigned flow = 0, unsigned stopBits = 0) {
    return Spec(pty.terminal.c_str(), 9600, 8, 0, stopBits, flow, 4096, 4096);
}

class CountingListener : public IKxSerialCommsEventListener {
public:
    void NotifyCommsEvent(KxSerialCommsEventBaseC& event) override {
        if (event.IsKindOf(&KxSerialCommsErrorEventC::classKxSerialCommsErrorEventC))
            ++errors;
        else
            ++events;
    }
    std::atomic<int> events{0}, errors{0};
};

bool WaitFor(const std::atomic<int>& value, int atLeast, int ms = 5000) {
    for (int i = 0; i < ms / 10 && value.load() < atLeast; ++i)
        plat::sleep_ms(10);
    return value.load() >= atLeast;
}

TEST(SerialPort, ExchangesBytesOverAPseudoTerminal) {
    Pty pty;
    ASSERT_FALSE(pty.terminal.empty());
    KxSerialCommsC port;
    ASSERT_EQ(port.open(PortSpec(pty)), 0);

    port << "hello";
    EXPECT_TRUE(port.good());
    EXPECT_EQ(pty.Read(5), "hello");

    pty.Write("\xE9"
              "A");
    int c = 0;
    ASSERT_EQ(port.getTimed(c, 5000, nullptr), 0);
    EXPECT_EQ(c, -23); // sign-extended
    char ch = 0;
    port >> ch;
    EXPECT_EQ(ch, 'A');
    pty.Write("\xE9");
    port >> ch;
    EXPECT_EQ(static_cast<unsigned char>(ch), 0xE9);

    std::ostringstream os;
    os << port;
    EXPECT_EQ(os.str(), pty.terminal +
                            ": Baud = 9600, Parity = N, Data bits = 8, Stop bits = 1, Flow = none");
    std::ostringstream name;
    port.GetComportDescriptor(name);
    EXPECT_EQ(name.str(), pty.terminal + std::string(1, '\0'));
}

TEST(SerialPort, TimeOutsKillEventAndStreamFlags) {
    Pty pty;
    KxSerialCommsC port;
    ASSERT_EQ(port.open(PortSpec(pty)), 0);
    int c = 0;
    EXPECT_EQ(port.getTimed(c, 0, nullptr), 2013);
    EXPECT_EQ(port.getTimed(c, 200, nullptr), 2013);

    // A failed read sets bad and fail; clear() makes the port good again.
    EXPECT_EQ(port.SetInputTimeout(0), 0xFFFFFFFFul);
    char ch;
    port >> ch;
    EXPECT_TRUE(port.bad() && port.fail());
    EXPECT_FALSE(port.good());
    port.clear();
    EXPECT_TRUE(port.good());
    port.clear(1);
    EXPECT_TRUE(port.eof());
    EXPECT_TRUE(port.good());

    // A far end that never reads: the output fills and a write times out.
    int r = 0;
    for (int i = 0; i < 1000000 && r == 0; ++i) {
        int v = 'x';
        r = port.putTimed(v, 0, nullptr);
    }
    EXPECT_EQ(r, 2013);
}

// A read that finds nothing waits for a byte, the kill event or the event
// thread's end event; the kill event ends it with 33338, at a rate with a
// pause between reads and at one without. A byte that comes during the wait
// is taken; with time-out 0 nothing is waited for, the kill event neither.
TEST(SerialPort, KillEventEndsAWaitingRead) {
    for (const unsigned baud : {300u, 9600u}) {
        SCOPED_TRACE(baud);
        Pty pty;
        KxSerialCommsC port;
        ASSERT_EQ(port.open(Spec(pty.terminal.c_str(), baud, 8, 0, 0, 0, 4096, 4096)), 0);

        plat::Event kill(true, false);
        kill.set();
        int c = 0;
        EXPECT_EQ(port.getTimed(c, 0, &kill), 2013);

        // Set before the wait or during it: the read ends with 33338 either
        // way, long before its time-out.
        kill.reset();
        std::atomic<int> result{-1};
        std::atomic<int> got{0};
        auto t = plat::start_thread([&] {
            int v = 0;
            result = port.getTimed(v, 60000, &kill);
            return 0u;
        });
        kill.set();
        ASSERT_EQ(plat::wait(*t, plat::kInfinite), plat::kWaitObject0);
        EXPECT_EQ(result.load(), 33338);

        kill.reset();
        t = plat::start_thread([&] {
            int v = 0;
            result = port.getTimed(v, 60000, &kill);
            got = v;
            return 0u;
        });
        pty.Write("Z");
        ASSERT_EQ(plat::wait(*t, plat::kInfinite), plat::kWaitObject0);
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(got.load(), 'Z');
    }
}

// A listener that holds the event thread in its first notice until the
// test lets it go, so that the thread's end event stays set meanwhile.
class HoldingListener : public IKxSerialCommsEventListener {
public:
    void NotifyCommsEvent(KxSerialCommsEventBaseC&) override {
        entered.set();
        (void)plat::wait(release, plat::kInfinite);
    }
    plat::Event entered{true, false};
    plat::Event release{true, false};
};

// Stopping the event thread sets its end event, which ends a read or a
// write waiting on the port with 33338.
TEST(SerialPort, EndEventEndsWaitingReadsAndWrites) {
    Pty pty;
    KxSerialCommsC port;
    ASSERT_EQ(port.open(PortSpec(pty)), 0);
    HoldingListener listener;
    ASSERT_EQ(port.AddCommsEventListener(listener), 0);
    ASSERT_EQ(plat::wait(listener.entered, plat::kInfinite), plat::kWaitObject0);
    auto stopper = plat::start_thread([&] { return static_cast<uint32_t>(port.stop()); });
    int c = 0;
    EXPECT_EQ(port.getTimed(c, 60000, nullptr), 33338);
    // A far end that never reads: the output fills and the write waits.
    int r = 0;
    for (int i = 0; i < 1000000 && r == 0; ++i) {
        int v = 'x';
        r = port.putTimed(v, 60000, nullptr);
    }
    EXPECT_EQ(r, 33338);
    listener.release.set();
    ASSERT_EQ(plat::wait(*stopper, plat::kInfinite), plat::kWaitObject0);
    EXPECT_FALSE(port.IsAlive());
    EXPECT_EQ(port.RemoveCommsEventListener(listener), 0);
}

// Passed as the kill event, it tells the test that a read or write is
// waiting on the port: the wait asks it whether it is set (it never is).
class WaitProbe : public plat::Waitable {
public:
    bool WaitForPoll() {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Polled.wait_for(lock, std::chrono::seconds(60), [this] { return m_bPolled; });
    }

protected:
    bool ready_for(uint64_t) const override {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bPolled = true;
        m_Polled.notify_all();
        return false;
    }
    bool take(uint64_t) override { return false; }

private:
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Polled;
    mutable bool m_bPolled = false;
};

// A close on another thread ends a read or a write that waits without limit
// with 33338 before the port goes; the port is closed afterwards.
TEST(SerialPort, CloseEndsReadsAndWritesWaitingWithoutLimit) {
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        // On the heap: should the wait not end, it is left what it uses.
        struct Shared {
            Pty pty;
            KxSerialCommsC port;
            WaitProbe probe;
            std::atomic<int> result{-1};
        };
        auto* shared = new Shared;
        KxSerialCommsC& port = shared->port;
        ASSERT_EQ(port.open(PortSpec(shared->pty)), 0);
        if (write) {
            // A far end that never reads: fill the output.
            int r = 0;
            for (int i = 0; i < 1000000 && r == 0; ++i) {
                int v = 'x';
                r = port.putTimed(v, 0, nullptr);
            }
            ASSERT_EQ(r, 2013);
        }
        auto t = plat::start_thread([shared, write] {
            int v = 'x';
            shared->result = write ? shared->port.putTimed(v, 0xFFFFFFFFul, &shared->probe)
                                   : shared->port.getTimed(v, 0xFFFFFFFFul, &shared->probe);
            return 0u;
        });
        if (!shared->probe.WaitForPoll()) {
            ADD_FAILURE() << "the wait never looked at its kill event";
            continue;
        }
        port.close();
        if (plat::wait(*t, 60000) != plat::kWaitObject0) {
            ADD_FAILURE() << "the wait did not end with the close";
            continue;
        }
        EXPECT_EQ(shared->result.load(), 33338);
        int c = 0;
        EXPECT_NE(port.getTimed(c, 0, nullptr), 0); // the port is closed
        delete shared;
    }
}

TEST(SerialPort, BadSpecificationsAndDescriptions) {
    Pty pty;
    KxSerialCommsC port;
    EXPECT_EQ(port.open(PortSpec(pty, 0, 3)), 318);
    std::ostringstream closed;
    closed << port;
    EXPECT_EQ(closed.str(), "unknown port: ");
    EXPECT_EQ(port.open(Spec("/dev/no-such-serial-port", 9600, 8, 0, 0, 0, 0, 0)), 316);

    Spec numbered(3, 9600, 8, 0, 0, 0, 0, 0);
    EXPECT_STREQ(numbered.m_pPortName, "COM3");
    Spec copy = numbered;
    EXPECT_STREQ(copy.m_pPortName, "COM3");
    EXPECT_NE(copy.m_pPortName, numbered.m_pPortName);

    struct Case {
        unsigned flow, parity, stopBits;
        const char* text;
    } cases[] = {
        {2, 0, 0, "Baud = 19200, Parity = N, Data bits = 7, Stop bits = 1, Flow = rts/cts"},
        {1, 1, 1, "Baud = 19200, Parity = O, Data bits = 7, Stop bits = 1.5, Flow = none"},
        {0, 2, 2, "Baud = 19200, Parity = E, Data bits = 7, Stop bits = 2, Flow = none"},
        {0, 3, 0, "Baud = 19200, Parity = undefined: 3, Data bits = 7, Stop bits = 1, Flow = none"},
    };
    for (const auto& c : cases) {
        plat::SerialControlBlock dcb;
        ASSERT_EQ(KxSerialCommsC::Translate(
                      "x", dcb, Spec("x", 19200, 7, c.parity, c.stopBits, c.flow, 0, 0)),
                  0);
        std::ostringstream os;
        os << dcb;
        EXPECT_EQ(os.str(), c.text);
    }
    plat::SerialControlBlock xon;
    xon.out_x = xon.in_x = true;
    xon.outx_dsr_flow = true;
    std::ostringstream os;
    os << xon;
    EXPECT_NE(os.str().find("Flow = xon/xoff"), std::string::npos);

    KxSerialCommsEventC status(0x30);
    std::ostringstream ev;
    ev << status;
    EXPECT_EQ(ev.str(), "KxSerialCommsEventC: 0x30: MS_CTS_ON, MS_DSR_ON, ");
}

TEST(SerialPort, ListenersHearTheStatusAndDebouncedBursts) {
    Pty pty;
    KxSerialCommsC port;
    ASSERT_EQ(port.open(PortSpec(pty)), 0);
    CountingListener a;
    port.SetComEventDebounceTimeOutMS(300);
    ASSERT_EQ(port.AddCommsEventListener(a), 0);
    ASSERT_TRUE(WaitFor(a.events, 1));           // the first add wakes the thread once
    EXPECT_EQ(port.AddCommsEventListener(a), 0); // a duplicate: still one entry
    ASSERT_TRUE(WaitFor(a.events, 2));
    // A burst within the debounce time is one event.
    const int before = a.events.load();
    pty.Write("xxxxx");
    ASSERT_TRUE(WaitFor(a.events, before + 1));
    plat::sleep_ms(600);
    EXPECT_EQ(a.events.load(), before + 1);

    // Without debouncing each arrival is an event of its own.
    port.SetComEventDebounceTimeOutMS(0);
    const int undebounced = a.events.load();
    for (int i = 1; i <= 3; ++i) {
        pty.Write("y");
        ASSERT_TRUE(WaitFor(a.events, undebounced + i));
    }
    EXPECT_EQ(port.RemoveCommsEventListener(a), 0);
    EXPECT_FALSE(port.IsAlive());
    EXPECT_EQ(a.errors.load(), 0);
}

} // namespace
