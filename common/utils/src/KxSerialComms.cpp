/*
 * Runs a serial port: it opens and configures it, moves single bytes with a time-out, and reports
 * modem status changes to listeners from a thread of its own. open turns a port description into
 * the platform's control block and closes the port again if a step fails. getTimed and putTimed
 * try the port first and wait only when it is not ready; the stream operators go through them and
 * turn a failure into state flags. close and the transfers share a busy count and a closing flag
 * under m_IoLock, so the port is not closed beneath a running transfer. Adding a listener starts
 * the event thread, and removing the last one stops it.
 */
#include "KxSerialComms.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "KxLogStream.h"
#include "KxTime.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

const KxRuntimeClass KxSerialCommsEventBaseC::classKxSerialCommsEventBaseC{
    "KxSerialCommsEventBaseC", &KxObjectEventC::classKxObjectEventC};
const KxRuntimeClass KxSerialCommsEventC::classKxSerialCommsEventC{
    "KxSerialCommsEventC", &KxSerialCommsEventBaseC::classKxSerialCommsEventBaseC};
const KxRuntimeClass KxSerialCommsErrorEventC::classKxSerialCommsErrorEventC{
    "KxSerialCommsErrorEventC", &KxSerialCommsEventBaseC::classKxSerialCommsEventBaseC};

namespace {

// Returned only when the port cannot be opened at all; each later step of open that fails gives
// kSetUpFailed.
constexpr KxErrorT kOpenFailed = KxErrors::KxErrorT(316);
constexpr KxErrorT kSetUpFailed = KxErrors::KxErrorT(318);
// Appears only in the log text of a timed-out read, whose caller receives e_CommandTimedOut.
constexpr KxErrorT kEndOfFile = KxErrors::KxErrorT(2007);
// The answer of a transfer ended by the kill event, the end event or a close. run also uses it as
// its result when the end event interrupts a wait, and then sends no error event.
constexpr KxErrorT kToldToDie = KxErrors::KxErrorT(33338);

void Log(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << text << std::endl;
}

// Reads the last error at the moment of the call, so it must run before another platform call can
// replace it. open therefore builds its message first and closes the port afterwards, through
// Fail.
std::string OsText() {
    return KxErrToStr(KxErrors::KxOSErrorCode(plat::last_error()));
}
// Mend: a failure whose last error is 0 is reported as a general failure,
// never returned as success.
KxErrorT OsError() {
    // Callers take e_NoError as success: run, for one, would go on looping after a failed wait if
    // 0 came through here.
    const KxErrorT e = KxErrors::KxOSErrorCode(plat::last_error());
    return e == KxErrors::e_NoError ? KxErrors::KxOSErrorCode(plat::kErrGenFailure) : e;
}

std::string Seconds(const RealSecondsC& stamp) {
    std::ostringstream os;
    os << stamp.Ago();
    return os.str();
}

// Null stays null, so a description without a name can be copied as such. The copy is freed with
// delete[].
char* CopyText(const char* text) {
    if (!text) return nullptr;
    char* copy = new char[std::strlen(text) + 1];
    std::strcpy(copy, text);
    return copy;
}

} // namespace

// ---- events ------------------------------------------------------------------

std::ostream& KxSerialCommsEventC::ToStream(std::ostream& os) {
    // std::hex and std::showbase stay on a stream once set, so the caller's flags are kept here
    // and put back at the end; otherwise later numbers would come out in hexadecimal.
    const auto flags = os.flags();
    os << "KxSerialCommsEventC: " << std::hex << std::showbase << m_Status << ": ";
    if (m_Status & plat::kMsCtsOn)
        os << "MS_CTS_ON"
           << ", ";
    if (m_Status & plat::kMsDsrOn)
        os << "MS_DSR_ON"
           << ", ";
    if (m_Status & plat::kMsRingOn)
        os << "MS_RING_ON"
           << ", ";
    if (m_Status & plat::kMsRlsdOn)
        os << "MS_RLSD_ON"
           << ", ";
    os.flags(flags);
    return os;
}

std::ostream& KxSerialCommsErrorEventC::ToStream(std::ostream& os) {
    return os << KxErrToStr(m_Error);
}

std::ostream& operator<<(std::ostream& os, KxSerialCommsEventBaseC& event) {
    return event.ToString(os);
}

// ---- port description --------------------------------------------------------

KxSerialCommsC::KxSerialCommSpecC::KxSerialCommSpecC(unsigned port, unsigned baudRate,
                                                     unsigned dataBits, unsigned parity,
                                                     unsigned stopBits, unsigned flowControl,
                                                     unsigned inputQueueSize,
                                                     unsigned outputQueueSize)
    : m_pPortName(CopyText(("COM" + std::to_string(port)).c_str())), m_BaudRate(baudRate),
      m_DataBits(dataBits), m_Parity(parity), m_StopBits(stopBits), m_FlowControl(flowControl),
      m_InputQueueSize(inputQueueSize), m_OutputQueueSize(outputQueueSize) {}

// The name is copied, so the caller's string need not outlive the description. A null name is kept
// as null, and open then uses an empty name.
KxSerialCommsC::KxSerialCommSpecC::KxSerialCommSpecC(const char* portName, unsigned baudRate,
                                                     unsigned dataBits, unsigned parity,
                                                     unsigned stopBits, unsigned flowControl,
                                                     unsigned inputQueueSize,
                                                     unsigned outputQueueSize)
    : m_pPortName(CopyText(portName)), m_BaudRate(baudRate), m_DataBits(dataBits), m_Parity(parity),
      m_StopBits(stopBits), m_FlowControl(flowControl), m_InputQueueSize(inputQueueSize),
      m_OutputQueueSize(outputQueueSize) {}

// The name must be null before the assignment, because operator= deletes the old one and would
// otherwise free an uninitialised pointer.
KxSerialCommsC::KxSerialCommSpecC::KxSerialCommSpecC(const KxSerialCommSpecC& other)
    : m_pPortName(nullptr), m_BaudRate(0), m_DataBits(0), m_Parity(0), m_StopBits(0),
      m_FlowControl(0), m_InputQueueSize(0), m_OutputQueueSize(0) {
    *this = other;
}

KxSerialCommsC::KxSerialCommSpecC&
KxSerialCommsC::KxSerialCommSpecC::operator=(const KxSerialCommSpecC& other) {
    // Without this test a self-assignment would delete the name and then copy from the freed
    // memory.
    if (this == &other) return *this;
    delete[] m_pPortName;
    m_pPortName = CopyText(other.m_pPortName);
    m_BaudRate = other.m_BaudRate;
    m_DataBits = other.m_DataBits;
    m_Parity = other.m_Parity;
    m_StopBits = other.m_StopBits;
    m_FlowControl = other.m_FlowControl;
    m_InputQueueSize = other.m_InputQueueSize;
    m_OutputQueueSize = other.m_OutputQueueSize;
    return *this;
}

KxSerialCommsC::KxSerialCommSpecC::~KxSerialCommSpecC() {
    delete[] m_pPortName;
}

// ---- the port ----------------------------------------------------------------

KxSerialCommsC::KxSerialCommsC() : KxThreadC(nullptr, nullptr, 0xFFFFFFFFul, 0) {}

// The wake event goes last: run waits on it, and close asks the thread to stop before anything
// else.
KxSerialCommsC::~KxSerialCommsC() {
    close();
    delete m_hWakeEvent;
}

// Stops the event thread, ends and awaits running transfers, closes the port and forgets its name,
// in that order. It must not be called by a thread that is itself inside getTimed or putTimed,
// since the busy count could then never drop to 0.
void KxSerialCommsC::close() {
    (void)stop();
    // Mend: a getTimed or putTimed on another thread may be waiting on the
    // port (the stream operators without limit). Closing the descriptor
    // under it is a race: that wait would go on with a closed descriptor,
    // or with one the system has meanwhile given to another file. The close
    // event ends such waits with 33338, as the thread's end event does, and
    // the port is closed once they have all returned. Calls made meanwhile
    // answer 33338 without touching the port.
    {
        // IoHoldC reads the flag under this same lock, so a transfer is either counted before the
        // flag is set and waited for, or sees the flag and is turned away. The wait below releases
        // the lock, which lets finishing transfers lower the count.
        std::unique_lock<std::mutex> lock(m_IoLock);
        m_bClosing = true;
        m_ClosingEvent.set();
        m_IoDone.wait(lock, [this] { return m_IoBusy == 0; });
    }
    m_Port.close();
    {
        // Only now, with the port closed, are new transfers let in again. The event has to be
        // reset along with the flag, or each wait after the next open would end at once.
        std::lock_guard<std::mutex> lock(m_IoLock);
        m_bClosing = false;
        m_ClosingEvent.reset();
    }
    delete[] m_pPortName;
    m_pPortName = nullptr;
}

// Maps the bits of state to those of m_Flags in reverse: 1 becomes 4, 2 stays 2 and 4 becomes 1.
// The stream operators pass 6, that is 4 + 2, and so set 1 + 2 = 3. Bits already set remain.
void KxSerialCommsC::clear(int state) {
    if (state & 1) m_Flags |= 4;
    if (state & 2) m_Flags |= 2;
    if (state & 4) m_Flags |= 1;
}

// Applies to operator>> only, as getTimed takes its time-out as an argument. The old value is
// returned so that a caller can put it back.
unsigned long KxSerialCommsC::SetInputTimeout(unsigned long ms) {
    const unsigned long previous = m_InputTimeout;
    m_InputTimeout = ms;
    return previous;
}

// The counterpart for both operators that write to the port; putTimed called directly ignores it.
unsigned long KxSerialCommsC::SetOutputTimeout(unsigned long ms) {
    const unsigned long previous = m_OutputTimeout;
    m_OutputTimeout = ms;
    return previous;
}

// Lets open undo a half-finished set-up and return in one statement. The failure must be logged
// before, because closing may change the last error.
KxErrorT KxSerialCommsC::Fail(KxErrorT code) {
    close();
    return code;
}

// Whatever was open before is closed first, even if the new port then cannot be opened. Each
// failing step goes through Fail, so an error always leaves the port closed.
KxErrorT KxSerialCommsC::open(const KxSerialCommSpecC& spec) {
    const char* const where = "KxSerialCommsC::open(): ";
    close();
    // Must follow the close above, which frees the previous name.
    m_pPortName = CopyText(spec.m_pPortName ? spec.m_pPortName : "");
    const std::string name = m_pPortName;
    if (!m_Port.open(name)) {
        Log(0,
            std::string(" ERROR: ") + where + "Failed opening:" + name + ", reason: " + OsText());
        return Fail(kOpenFailed);
    }
    if (!m_Port.set_queue_sizes(spec.m_InputQueueSize, spec.m_OutputQueueSize)) {
        Log(0, std::string(" ERROR: ") + where + "Failed setting I/O queue sizes for:" + name +
                   ", reason: " + OsText());
        return Fail(kSetUpFailed);
    }
    plat::SerialControlBlock dcb;
    // The current state is read first, so that fields which Translate does not touch keep the
    // values the port already has.
    if (!m_Port.get_state(dcb)) {
        Log(0, std::string(" ERROR: ") + where + "GetCommState( " + name +
                   " ) returned with:" + OsText());
        return Fail(kSetUpFailed);
    }
    if (const KxErrorT r = Translate(m_pPortName, dcb, spec)) return Fail(r);
    // Kept for getTimed, which works out the time of one character from it.
    m_BaudRate = dcb.baud_rate;
    if (!m_Port.set_state(dcb)) {
        Log(0, std::string(" ERROR: ") + where + "Failed setting up comport:" + name +
                   ", SetCommState() returned: " + OsText());
        return Fail(kSetUpFailed);
    }
    // Reads return at once with what has arrived: the platform port never
    // blocks, so there are no time-outs to set.
    if (fail()) return Fail(kSetUpFailed);
    return KxErrors::e_NoError;
}

// Only fills in the control block; nothing reaches the port until open calls set_state. Stop bits
// out of range are the one setting refused here.
KxErrorT KxSerialCommsC::Translate(const char* name, plat::SerialControlBlock& dcb,
                                   const KxSerialCommSpecC& spec) {
    dcb.baud_rate = spec.m_BaudRate;
    dcb.byte_size = static_cast<uint8_t>(spec.m_DataBits & 0xFF);
    if (spec.m_StopBits > 2) {
        Log(0, std::string(" ERROR: ") +
                   "KxSerialCommsC::Translate(): Invalid number of stop bits: " +
                   std::to_string(spec.m_StopBits) + ", for: " + (name ? name : ""));
        return kSetUpFailed;
    }
    // The number is stored as it is, so it is one of the platform's codes from 0 to 2 and not a
    // count of bits.
    dcb.stop_bits = static_cast<uint8_t>(spec.m_StopBits);
    // Codes 1 to 4 are passed on and switch checking on. Any other number, 0 as well as 5, means
    // no parity and raises no error.
    if (spec.m_Parity >= 1 && spec.m_Parity <= 4) {
        dcb.parity_check = true;
        dcb.parity = static_cast<uint8_t>(spec.m_Parity);
    } else {
        dcb.parity_check = false;
        dcb.parity = plat::kNoParity;
    }
    // The block still carries the port's earlier settings, so these fields are set explicitly;
    // otherwise the options of a previous user would live on.
    dcb.dtr_control = plat::kDtrControlEnable;
    dcb.outx_dsr_flow = false;
    dcb.dsr_sensitivity = false;
    dcb.error_char = false;
    dcb.null_discard = false;
    dcb.abort_on_error = false;
    dcb.tx_continue_on_xoff = false;
    // 2 selects hardware handshake over RTS and CTS, 1 selects XON/XOFF in both directions, and
    // any other number turns both off. Each branch sets all four fields, so that nothing is left
    // from the state read before.
    if (spec.m_FlowControl == 2) {
        dcb.outx_cts_flow = true;
        dcb.rts_control = plat::kRtsControlEnable;
        dcb.out_x = dcb.in_x = false;
    } else if (spec.m_FlowControl == 1) {
        dcb.out_x = dcb.in_x = true;
        dcb.outx_cts_flow = false;
        dcb.rts_control = plat::kRtsControlDisable;
    } else {
        dcb.outx_cts_flow = false;
        dcb.out_x = dcb.in_x = false;
        dcb.rts_control = plat::kRtsControlDisable;
    }
    return KxErrors::e_NoError;
}

// Waits up to timeoutMs for one byte. character is written only on success, and success must be
// judged by the return code, since -1 is also a possible byte value.
KxErrorT KxSerialCommsC::getTimed(int& character, unsigned long timeoutMs, KxHandle killEvent) {
    const char* const where = "KxSerialCommsC::getTimed(): ";
    // Counts this call as busy until it returns, on every path; close waits for that. While a
    // close is under way the hold is refused and the port is not touched.
    const IoHoldC hold(*this);
    if (!hold) return kToldToDie;
    const RealSecondsC stamp;
    // A read of the port never stays pending here: it either takes a byte or
    // finds none at once. With none, the wait for the next byte is also a
    // wait for the kill event, the thread's end event and a close.
    const std::vector<plat::Waitable*> others = StopEvents(killEvent);
    for (;;) {
        uint8_t byte = 0;
        // 1 means a byte was taken, 0 that none is there, and a negative result is a failure. The
        // port is asked before the clock, so a byte that has already arrived is delivered even
        // when the time is up.
        const int r = m_Port.read_byte(byte);
        if (r == 1) {
            // The byte is widened with its sign: 0x41 gives 65, 0xFF gives -1.
            character = static_cast<signed char>(byte);
            return KxErrors::e_NoError;
        }
        if (r < 0) {
            const KxErrorT e = OsError();
            Log(0, std::string(" ERROR: ") + where + "ReadFile() failed:" + KxErrToStr(e));
            return e;
        }
        // Worked out anew in each round from the one start stamp, so the short pauses below add up
        // to the caller's time-out and do not extend it.
        const unsigned long left = stamp.NextTimeOut(timeoutMs);
        if (left == 0) {
            Log(0, std::string(" WARNING: ") + where + "TimedOut waiting for receiver after: " +
                       Seconds(stamp) + " Seconds, reason:" + KxErrToStr(kEndOfFile));
            return KxErrors::e_CommandTimedOut;
        }
        // Mend: the pause of one character time (1000 / baud ms) is 0 above
        // 1000 baud, which would ask the port again and again at full speed.
        // Wait for a byte instead, at most one character time when that is
        // not 0 and never past the time-out, then read again.
        (void)SleepEx(0, false);
        // Whole milliseconds: 300 baud gives 3, while 9600 baud gives 0 and the wait then covers
        // all the time left. The test also avoids a division by zero when the baud rate is 0.
        const unsigned long perChar = m_BaudRate != 0 ? 1000ul / m_BaudRate : 0;
        const unsigned long pause = perChar != 0 && perChar < left ? perChar : left;
        const uint32_t w = m_Port.wait_readable(
            others, pause > 0xFFFFFFFFul ? plat::kInfinite : static_cast<uint32_t>(pause));
        // Running out of time here is not yet a time-out, as the pause may be shorter than the
        // time left. Another read follows, and the check above it decides.
        if (w == plat::kWaitObject0 || w == plat::kWaitTimeout) continue;
        if (w == plat::kWaitFailed) {
            const KxErrorT e = OsError();
            Log(0, std::string(" ERROR: ") + where +
                       "while waiting for m_hInputEvent or m_hKillEvent: " + KxErrToStr(e));
            return e;
        }
        // The port has index 0 and the extra objects start at 1. StopEvents puts the kill event
        // first when there is one, so only with a killEvent does index 1 stand for it; otherwise
        // index 1 is the end or the close event, and pending I/O is not cancelled here.
        if (killEvent && w == plat::kWaitObject0 + 1) (void)KillIO();
        return kToldToDie;
    }
}

// Sends the low 8 bits of character, which is only read although it is passed by reference. The
// structure is that of getTimed, but a time-out is returned without a log entry.
KxErrorT KxSerialCommsC::putTimed(int& character, unsigned long timeoutMs, KxHandle killEvent) {
    const char* const where = "KxSerialCommsC::putTimed(): ";
    const IoHoldC hold(*this);
    if (!hold) return kToldToDie;
    const RealSecondsC stamp;
    const std::vector<plat::Waitable*> others = StopEvents(killEvent);
    for (;;) {
        // The write is tried before the time is checked, so even a very short time-out gets one
        // attempt.
        const int r = m_Port.write_byte(static_cast<uint8_t>(character & 0xFF));
        if (r == 1) return KxErrors::e_NoError;
        if (r < 0) {
            const KxErrorT e = OsError();
            Log(0, std::string(" ERROR: ") + where + "WriteFile() failed:" + KxErrToStr(e));
            return e;
        }
        const unsigned long left = stamp.NextTimeOut(timeoutMs);
        if (left == 0) return KxErrors::e_CommandTimedOut;
        // A time too long for 32 bits becomes a wait without limit; a plain cast would cut it to
        // its low 32 bits and could make it very short.
        const uint32_t w = m_Port.wait_writable(
            others, left > 0xFFFFFFFFul ? plat::kInfinite : static_cast<uint32_t>(left));
        if (w == plat::kWaitObject0) continue;
        // Final here, unlike in getTimed, because this wait covered all the time that was left.
        if (w == plat::kWaitTimeout) return KxErrors::e_CommandTimedOut;
        if (w == plat::kWaitFailed) {
            const KxErrorT e = OsError();
            Log(0, std::string(" ERROR: ") + where +
                       "while waiting for m_hOutputEvent or m_hKillEvent: " + KxErrToStr(e));
            return e;
        }
        if (killEvent && w == plat::kWaitObject0 + 1) (void)KillIO();
        return kToldToDie;
    }
}

// The objects that end a wait of getTimed or putTimed, in this order: the
// caller's kill event when given, the thread's end event once the event
// thread was started, and the close event.
std::vector<plat::Waitable*> KxSerialCommsC::StopEvents(KxHandle killEvent) {
    std::vector<plat::Waitable*> others;
    if (killEvent) others.push_back(killEvent);
    if (GetEndEvent()) others.push_back(GetEndEvent());
    // Added in every case, so a close can end the wait even without a kill event or a running
    // thread.
    others.push_back(&m_ClosingEvent);
    return others;
}

// Checking the flag and raising the count happen under one lock; between two separate steps close
// could see a count of 0 and go ahead.
KxSerialCommsC::IoHoldC::IoHoldC(KxSerialCommsC& port) : m_Port(port) {
    std::lock_guard<std::mutex> lock(m_Port.m_IoLock);
    m_bHeld = !m_Port.m_bClosing;
    if (m_bHeld) ++m_Port.m_IoBusy;
}

KxSerialCommsC::IoHoldC::~IoHoldC() {
    // A refused hold was never counted, so it must not lower the count either.
    if (!m_bHeld) return;
    std::lock_guard<std::mutex> lock(m_Port.m_IoLock);
    // The last transfer to finish wakes close, which waits for exactly this zero.
    if (--m_Port.m_IoBusy == 0) m_Port.m_IoDone.notify_all();
}

// A port that is not open has nothing to cancel and counts as success. The transfers ignore the
// result and return 33338 regardless.
KxErrorT KxSerialCommsC::KillIO() {
    if (!m_Port.is_open() || m_Port.cancel_io()) return KxErrors::e_NoError;
    const KxErrorT e = OsError();
    Log(0, std::string(" WARNING: ") +
               "KxSerialCommsC::KillIO(): CancelIo() failed: " + KxErrToStr(e));
    return e;
}

std::ostream& KxSerialCommsC::GetComportDescriptor(std::ostream& os) const {
    // The closing zero is written to the stream as a character of its own: "COM1" puts out 5
    // characters.
    os << (m_pPortName ? m_pPortName : "unknown") << '\0';
    return os;
}

// The listener is entered and the wake event made ready before the thread is started, so that run
// finds both on its first pass. start is called on each add, not only on the first.
KxErrorT KxSerialCommsC::AddCommsEventListener(IKxSerialCommsEventListener& listener) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_ListenerLock);
    if (const KxErrorT r =
            user.EnterCriticalSection("KxSerialCommsC::AddCommsEventListener(): ", plat::kInfinite))
        return r;
    if (const KxErrorT r = m_Listeners.AddListener(listener)) return r;
    // Every add wakes the event thread once, so the new listener hears the
    // modem status at once.
    if (!m_hWakeEvent)
        m_hWakeEvent = new plat::Event(false, true);
    else
        m_hWakeEvent->set();
    return start();
}

KxErrorT KxSerialCommsC::RemoveCommsEventListener(IKxSerialCommsEventListener& listener) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_ListenerLock);
    if (const KxErrorT r = user.EnterCriticalSection("KxSerialCommsC::RemoveCommsEventListener(): ",
                                                     plat::kInfinite))
        return r;
    // The count is looked at even when the removal failed, so an empty list always stops the
    // thread. An error from the removal takes precedence over one from stopping.
    const KxErrorT removed = m_Listeners.RemoveListener(listener);
    if (m_Listeners.GetListenerCount() == 0) {
        const KxErrorT stopped = stop();
        return removed != KxErrors::e_NoError ? removed : stopped;
    }
    return removed;
}

// Reads the modem status anew and sends that, so listeners get the lines as they are now and not
// which event caused the notice. What the listeners return is ignored; only a failure to read the
// status is passed back, and it ends run.
KxErrorT KxSerialCommsC::Fire() {
    uint32_t status = 0;
    if (!m_Port.modem_status(status)) return OsError();
    KxSerialCommsEventC event(status);
    (void)m_Listeners.FireEvent(event);
    return KxErrors::e_NoError;
}

// Body of the event thread: it waits for a port event, a wake-up or the end event, and calls Fire
// as needed until a step fails or the end is signalled.
KxErrorT KxSerialCommsC::run() {
    KxErrorT result = KxErrors::e_NoError;
    if (!m_Port.set_event_mask(plat::kEvAll)) result = OsError();
    unsigned long waitMs = 0xFFFFFFFFul;
    bool debouncing = false;
    while (result == KxErrors::e_NoError) {
        // An end noticed between two waits sends one last status and finishes without an error. An
        // end that interrupts the wait below gives 33338 instead and sends no status.
        if (IsEndEventSignalled()) {
            result = Fire();
            break;
        }
        // The wake event first, the end event second (a thread started
        // without a listener has no wake event yet: a never-set stand-in).
        plat::Waitable* others[2] = {
            m_hWakeEvent ? static_cast<plat::Waitable*>(m_hWakeEvent) : &m_NeverSet, GetEndEvent()};
        uint32_t events = 0;
        // The results follow the order of the objects: 0 is the port, 1 the wake event, 2 the end
        // event.
        const uint32_t w = m_Port.wait_event(
            events, std::span<plat::Waitable* const>(others, 2),
            waitMs == 0xFFFFFFFFul ? plat::kInfinite : static_cast<uint32_t>(waitMs));
        if (w == plat::kWaitObject0) {
            // A port event: with a debounce time, each further event within
            // it starts it again; the notice goes out when it runs out.
            if (m_DebounceMs == 0) {
                result = Fire();
            } else {
                // With 50 ms, events at 0 and 30 ms give a single notice at 80 ms, because the
                // second one starts the wait afresh.
                debouncing = true;
                waitMs = m_DebounceMs;
            }
        } else if (w == plat::kWaitObject0 + 1) {
            // A new listener is waiting for the status, so this goes out at once, even during a
            // debounce, which is then still pending.
            result = Fire();
        } else if (w == plat::kWaitObject0 + 2) {
            result = kToldToDie;
        } else if (w == plat::kWaitTimeout && debouncing) {
            // The lines have been quiet for the whole debounce time; the next wait is without
            // limit again.
            debouncing = false;
            waitMs = 0xFFFFFFFFul;
            result = Fire();
        } else if (w != plat::kWaitTimeout) {
            result = OsError();
        }
    }
    if (result != KxErrors::e_NoError)
        Log(2, std::string(" WARNING: ") +
                   "KxSerialCommsC::run(): " + "Exiting with: " + KxErrToStr(result));
    (void)m_Port.set_event_mask(0);
    // Being told to end is a normal finish, so listeners hear only of real failures.
    if (result != KxErrors::e_NoError && result != kToldToDie) {
        KxSerialCommsErrorEventC error(result);
        (void)m_Listeners.FireEvent(error);
    }
    return result;
}

// ---- stream operators --------------------------------------------------------

KxSerialCommsC& operator>>(KxSerialCommsC& port, char& c) {
    // Received through an int, so c keeps its old value when the read fails. The failure shows
    // only in the flags of the port.
    int value = 0;
    if (port.getTimed(value, port.m_InputTimeout, port.m_hKillEvent) != KxErrors::e_NoError)
        port.clear(6);
    else
        c = static_cast<char>(value);
    return port;
}

KxSerialCommsC& operator<<(KxSerialCommsC& port, const char& c) {
    // Taken as unsigned, so a char with its top bit set becomes 128 to 255 and not a negative
    // number.
    int value = static_cast<unsigned char>(c);
    if (port.putTimed(value, port.m_OutputTimeout, port.m_hKillEvent) != KxErrors::e_NoError)
        port.clear(6);
    return port;
}

KxSerialCommsC& operator<<(KxSerialCommsC& port, const char* text) {
    // The output time-out applies to each character: 5 characters at 100 ms may take up to 500 ms.
    // A failure sets the flags but does not end the loop, and a null text writes nothing.
    for (const char* p = text; p && *p; ++p)
        port << *p;
    return port;
}

std::ostream& operator<<(std::ostream& os, KxSerialCommsC& port) {
    os << (port.m_pPortName ? port.m_pPortName : "unknown port") << ": ";
    // The settings are asked from the port itself, not from the description given to open; for a
    // closed port just the name or its substitute is printed.
    if (port.m_Port.is_open()) {
        plat::SerialControlBlock dcb;
        if (port.m_Port.get_state(dcb))
            os << dcb;
        else
            os << "could not get comm state.";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const plat::SerialControlBlock& d) {
    os << "Baud = " << d.baud_rate << ", Parity = ";
    switch (d.parity) {
    case plat::kNoParity:
        os << "N";
        break;
    case plat::kOddParity:
        os << "O";
        break;
    case plat::kEvenParity:
        os << "E";
        break;
    default:
        // Translate lets the codes 1 to 4 through, but only odd and even have a letter here, so
        // the others appear as numbers.
        os << "undefined: " << static_cast<unsigned>(d.parity);
    }
    // The cast matters: byte_size is filled as a uint8_t, which a stream prints as a character, so
    // 8 would come out as a control character.
    os << ", Data bits = " << static_cast<unsigned>(d.byte_size) << ", Stop bits = ";
    switch (d.stop_bits) {
    case plat::kOneStopBit:
        os << "1";
        break;
    case plat::kOne5StopBits:
        os << "1.5";
        break;
    case plat::kTwoStopBits:
        os << "2";
        break;
    default:
        os << "undefined: " << static_cast<unsigned>(d.stop_bits);
    }
    os << ", Flow = ";
    if (!d.outx_cts_flow && !d.outx_dsr_flow)
        os << "none";
    else if (d.outx_cts_flow && d.rts_control == plat::kRtsControlEnable)
        os << "rts/cts";
    else if (!d.outx_cts_flow && d.rts_control == plat::kRtsControlDisable && d.out_x && d.in_x)
        os << "xon/xoff";
    else
        os << "undefined.";
    return os;
}
