/*
 * Drives a serial line through termios and offers it in the style of a Win32 COM port. Opening
 * puts the terminal in raw, non-blocking mode, so reading and writing a byte return at once and
 * the waiting is left to wait_ready and wait_event. Both waits run in slices of at most 10 ms,
 * because poll watches the descriptor while the caller's Waitable objects have to be asked in
 * between. What termios cannot hold is kept in soft_, and wait_event compares the line with the
 * state that set_event_mask and earlier calls recorded.
 */
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/error.h"

namespace plat {
namespace {

constexpr uint32_t kSliceMs = 10;

struct Rate {
    uint32_t baud;
    speed_t code;
};
constexpr Rate kRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};

// COM names count from 1 and the tty devices from 0, so COM3 or com3 becomes /dev/ttyS2. A name
// with number 0, or with something after the number as in COM3:, is returned unchanged and opened
// as a path.
std::string device_for(const std::string& name) {
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
        (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm')) {
        char* end = nullptr;
        const long n = std::strtol(name.c_str() + 3, &end, 10);
        if (end && *end == 0 && n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

// Counts down from ms and stays at 0 once the time is up; kInfinite is passed through and does not
// run out. The steady clock keeps changes of the system time from affecting a wait.
class Clock {
public:
    explicit Clock(uint32_t ms) : ms_(ms), start_(std::chrono::steady_clock::now()) {}
    uint32_t left() const {
        if (ms_ == kInfinite) return kInfinite;
        const auto e = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
        return e >= ms_ ? 0 : ms_ - static_cast<uint32_t>(e);
    }

private:
    uint32_t ms_;
    std::chrono::steady_clock::time_point start_;
};

// Looks at the caller's objects without waiting: kWaitObject0 + 1 + i for
// the first signalled one, kWaitTimeout for none.
uint32_t poll_others(std::span<Waitable* const> others) {
    if (others.empty()) return kWaitTimeout;
    const uint32_t r = wait_multiple(others, false, 0);
    if (r == kWaitTimeout || r == kWaitFailed) return r;
    // The first result value stands for the port itself, so the objects move up by one: the second
    // of them gives kWaitObject0 + 2. An abandoned object is reported as a plain signalled one.
    return (r & ~kWaitAbandoned0) + 1;
}

} // namespace

SerialPort::~SerialPort() {
    close();
}

bool SerialPort::open(const std::string& name) {
    close();
    const std::string dev = device_for(name);
    // O_NONBLOCK keeps the open from waiting for a carrier and later reads and writes from
    // blocking; O_NOCTTY keeps the line from becoming the process's controlling terminal.
    const int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return false;
    }
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        set_last_error(kErrInvalidHandle);
        ::close(fd);
        return false;
    }
    // The port is the caller's alone, as the system opens it.
    ioctl(fd, TIOCEXCL);
    cfmakeraw(&t);
    // CLOCAL ignores the carrier line and CREAD turns the receiver on. With VMIN and VTIME at 0, a
    // read gives what is there, possibly nothing.
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    fd_ = fd;
    device_ = dev;
    soft_ = SerialControlBlock{};
    mask_ = 0;
    last_rx_ = 0;
    last_modem_ = 0;
    tx_busy_ = false;
    return true;
}

void SerialPort::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    device_.clear();
}

// The sizes are ignored; an open port is all that success needs.
bool SerialPort::set_queue_sizes(uint32_t, uint32_t) {
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    return true;
}

bool SerialPort::get_state(SerialControlBlock& b) const {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) {
        set_last_error(fd_ < 0 ? kErrInvalidHandle : from_errno(errno));
        return false;
    }
    // Starts from the record set_state kept, then overwrites what the terminal itself reports. A
    // speed without an entry in kRates leaves the kept baud rate in place.
    b = soft_;
    const speed_t sp = cfgetospeed(&t);
    for (const auto& r : kRates)
        if (r.code == sp) b.baud_rate = r.baud;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        b.byte_size = 5;
        break;
    case CS6:
        b.byte_size = 6;
        break;
    case CS7:
        b.byte_size = 7;
        break;
    default:
        b.byte_size = 8;
        break;
    }
    if (!(t.c_cflag & PARENB))
        b.parity = kNoParity;
    else if (t.c_cflag & CMSPAR)
        b.parity = (t.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
    else
        b.parity = (t.c_cflag & PARODD) ? kOddParity : kEvenParity;
    // termios knows one or two stop bits; one and a half is kept as asked.
    if (!(t.c_cflag & CSTOPB))
        b.stop_bits = kOneStopBit;
    else if (soft_.stop_bits != kOne5StopBits)
        b.stop_bits = kTwoStopBits;
    b.out_x = (t.c_iflag & IXON) != 0;
    b.in_x = (t.c_iflag & IXOFF) != 0;
    return true;
}

bool SerialPort::set_state(const SerialControlBlock& b) {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) {
        set_last_error(fd_ < 0 ? kErrInvalidHandle : from_errno(errno));
        return false;
    }
    speed_t speed = 0;
    bool found = false;
    for (const auto& r : kRates)
        if (r.baud == b.baud_rate) {
            speed = r.code;
            found = true;
        }
    // The values are checked before the terminal is touched, so a refused record leaves both the
    // port and soft_ as they were.
    if (!found || b.byte_size < 5 || b.byte_size > 8 || b.parity > kSpaceParity ||
        b.stop_bits > kTwoStopBits) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag |= b.byte_size == 5 ? CS5 : b.byte_size == 6 ? CS6 : b.byte_size == 7 ? CS7 : CS8;
    // CMSPAR makes the parity bit constant: mark with PARODD, space without it. get_state decodes
    // the same pairs, so the two must change together.
    switch (b.parity) {
    case kOddParity:
        t.c_cflag |= PARENB | PARODD;
        break;
    case kEvenParity:
        t.c_cflag |= PARENB;
        break;
    case kMarkParity:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case kSpaceParity:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (b.parity_check && b.parity != kNoParity) t.c_iflag |= INPCK;
    // One and a half and two stop bits both set CSTOPB; soft_ tells get_state which was asked for.
    if (b.stop_bits != kOneStopBit) t.c_cflag |= CSTOPB;
    if (b.outx_cts_flow) t.c_cflag |= CRTSCTS;
    if (b.out_x) t.c_iflag |= IXON;
    if (b.in_x) t.c_iflag |= IXOFF;
    if (b.tx_continue_on_xoff) t.c_iflag |= IXANY;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // The modem lines follow the record where the device has them.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ioctl(fd_, b.dtr_control == kDtrControlDisable ? TIOCMBIC : TIOCMBIS, &dtr);
    ioctl(fd_, b.rts_control == kRtsControlDisable ? TIOCMBIC : TIOCMBIS, &rts);
    soft_ = b;
    return true;
}

// Returns 1 for a byte, 0 when none is available and -1 for an error. The count is tested before
// errno, which a read of 0 bytes does not set.
int SerialPort::read_byte(uint8_t& byte) {
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return -1;
    }
    ssize_t n;
    do {
        n = ::read(fd_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return 1;
    if (n == 0 || errno == EAGAIN) return 0;
    set_last_error_from_errno();
    return -1;
}

int SerialPort::write_byte(uint8_t byte) {
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return -1;
    }
    ssize_t n;
    do {
        n = ::write(fd_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        // Starts the watch for kEvTxEmpty, which wait_event reports only after a byte has been
        // written.
        tx_busy_ = true;
        return 1;
    }
    if (n == 0 || errno == EAGAIN) return 0;
    set_last_error_from_errno();
    return -1;
}

uint32_t SerialPort::wait_ready(short events, std::span<Waitable* const> others, uint32_t ms) {
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return kWaitFailed;
    }
    Clock clock(ms);
    for (;;) {
        // The caller's objects are looked at first and win over a port that is ready at the same
        // moment.
        const uint32_t o = poll_others(others);
        if (o != kWaitTimeout) return o;
        // Taken before the poll, so a wait of 0 ms still looks at the port once before it times
        // out.
        const uint32_t left = clock.left();
        pollfd p{fd_, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSliceMs)));
        if (rc < 0 && errno != EINTR) {
            set_last_error_from_errno();
            return kWaitFailed;
        }
        if (rc > 0) {
            if (p.revents & (POLLERR | POLLNVAL)) {
                set_last_error(kErrGenFailure);
                return kWaitFailed;
            }
            // A hang-up on a pseudo-terminal is reported as readable: the
            // read then finds nothing.
            if (p.revents & events) return kWaitObject0;
            if (p.revents & POLLHUP) {
                if (left == 0) return kWaitTimeout;
                // A hang-up makes poll return at once, so without this sleep the loop would spin
                // until the time is up.
                sleep_ms(std::min(left, kSliceMs));
                continue;
            }
        }
        if (left == 0) return kWaitTimeout;
    }
}

uint32_t SerialPort::wait_readable(std::span<Waitable* const> others, uint32_t ms) {
    return wait_ready(POLLIN, others, ms);
}

uint32_t SerialPort::wait_writable(std::span<Waitable* const> others, uint32_t ms) {
    return wait_ready(POLLOUT, others, ms);
}

bool SerialPort::set_event_mask(uint32_t mask) {
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    mask_ = mask & kEvAll;
    unsigned long n = 0;
    int avail = 0;
    // Bytes already queued and the present modem lines become the starting point, so only what
    // changes after this call counts as new.
    if (ioctl(fd_, FIONREAD, &avail) == 0) n = static_cast<unsigned long>(avail);
    last_rx_ = n;
    modem_status(last_modem_);
    return true;
}

uint32_t SerialPort::wait_event(uint32_t& events, std::span<Waitable* const> others, uint32_t ms) {
    events = 0;
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return kWaitFailed;
    }
    Clock clock(ms);
    for (;;) {
        int avail = 0;
        ioctl(fd_, FIONREAD, &avail);
        const unsigned long rx = static_cast<unsigned long>(avail < 0 ? 0 : avail);
        // Compares the number of queued bytes with the last look: 3 before and 5 now raises the
        // event, while a count that stays or falls does not.
        if (rx > last_rx_) events |= kEvRxChar;
        last_rx_ = rx;
        uint32_t modem = 0;
        modem_status(modem);
        const uint32_t changed = modem ^ last_modem_;
        if (changed & kMsCtsOn) events |= kEvCts;
        if (changed & kMsDsrOn) events |= kEvDsr;
        if (changed & kMsRlsdOn) events |= kEvRlsd;
        // Ring is reported when the signal ends, the other lines on a change in either direction.
        if ((changed & kMsRingOn) && !(modem & kMsRingOn)) events |= kEvRing;
        last_modem_ = modem;
        if (tx_busy_) {
            int queued = 0;
            // A device that cannot report its output queue counts as empty, so a waiter is not
            // left hanging.
            if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued == 0) {
                tx_busy_ = false;
                events |= kEvTxEmpty;
            }
        }
        // The recorded state is already updated, so a change outside the mask is dropped, not
        // saved up for a later call. Port events are returned before the caller's objects are
        // looked at, the reverse of wait_ready.
        events &= mask_;
        if (events) return kWaitObject0;
        const uint32_t o = poll_others(others);
        if (o != kWaitTimeout) return o;
        const uint32_t left = clock.left();
        if (left == 0) return kWaitTimeout;
        const uint32_t slice = std::min(left, kSliceMs);
        // Queued bytes would make poll return at once, so it is used only with an empty queue;
        // otherwise the slice is slept through.
        if (rx == 0) {
            // Sleep until a byte arrives, the slice ends, or a hang-up.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(slice)) > 0 && (p.revents & POLLHUP))
                sleep_ms(slice);
        } else {
            sleep_ms(slice);
        }
    }
}

bool SerialPort::modem_status(uint32_t& status) const {
    status = 0;
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    int lines = 0;
    // The call still succeeds with status 0, so wait_event sees lines that do not change.
    if (ioctl(fd_, TIOCMGET, &lines) != 0) return true; // no modem lines on this device
    if (lines & TIOCM_CTS) status |= kMsCtsOn;
    if (lines & TIOCM_DSR) status |= kMsDsrOn;
    if (lines & TIOCM_RI) status |= kMsRingOn;
    if (lines & TIOCM_CD) status |= kMsRlsdOn;
    return true;
}

// Reads and writes here do not block, so there is nothing to break off; the call only checks that
// the port is open.
bool SerialPort::cancel_io() {
    if (fd_ < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    return true;
}

} // namespace plat
