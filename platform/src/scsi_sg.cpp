// The SCSI port's back end for the kernel's sg driver: SG_IO on the devices
// that $PLATE_SCSI_SG names, one device per port and target. Nothing else is
// opened; a rescan asks nothing of the kernel.
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/scsi.h"
#include "scsi_backend.h"

namespace plat {

namespace {

std::mutex g_ioctl_mu;
SgIoctlFn g_ioctl;

// The hook is copied under the lock and run outside it, as SG_IO blocks until the command is done
// and would hold up the other ports of the process. An empty hook means the real ioctl.
int sg_ioctl(int fd, unsigned long request, void* arg) {
    SgIoctlFn fn;
    {
        std::lock_guard<std::mutex> lock(g_ioctl_mu);
        fn = g_ioctl;
    }
    if (fn) return fn(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

// Host and driver status values of the sg driver's header.
enum : uint16_t {
    kDidOk = 0x00,
    kDidNoConnect = 0x01,
    kDidBusBusy = 0x02,
    kDidTimeOut = 0x03,
    kDidBadTarget = 0x04,
    kDidAbort = 0x05,
    kDidReset = 0x08,
    kDriverOk = 0x00,
    kDriverTimeout = 0x06,
    kDriverSense = 0x08,
};

// Accepts plain decimal digits only, no sign or blank. The limit of nine digits keeps v at
// 999999999 or less, so it cannot overflow before it is compared with max. `out` is written only
// on success.
bool parse_uint(const std::string& s, unsigned max, unsigned& out) {
    if (s.empty() || s.size() > 9) return false;
    unsigned v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

// Keeps empty parts and yields at least one: a,,b gives three parts, an empty text one empty part.
// parse_sg_setting relies on this when it counts the parts of an address.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// Reads the environment on each call, so sg_names_port and open_sg_port each see the setting as it
// is at that moment, and a bad entry is logged both times.
std::vector<SgDeviceEntry> setting_entries() {
    const char* v = std::getenv("PLATE_SCSI_SG");
    if (!v || !*v) return {};
    return parse_sg_setting(v);
}

// A plain record that does not close fd by itself; open_sg_port does so when building the port
// fails, SgPort afterwards.
struct SgDevice {
    int fd = -1;
    std::string path;
};

// A port made of the sg devices opened for it, keyed by target. The map is never empty, as
// open_sg_port refuses that case, and it does not change after construction, so it is looked up
// without the lock.
class SgPort : public ScsiPort {
public:
    SgPort(unsigned port, std::map<unsigned, SgDevice> devices)
        : ScsiPort(port), devices_(std::move(devices)) {}
    ~SgPort() override {
        for (auto& [target, dev] : devices_)
            if (dev.fd >= 0) ::close(dev.fd);
    }

    bool capabilities(ScsiCapabilities& caps) override {
        // The first named device speaks for the adapter.
        const SgDevice& dev = devices_.begin()->second;
        int tablesize = 0;
        if (sg_ioctl(dev.fd, SG_GET_SG_TABLESIZE, &tablesize) != 0) {
            set_last_error_from_errno();
            return false;
        }
        // On an sg device BLKSECTGET answers the queue's limit in bytes.
        int limit = 0;
        uint32_t max_bytes = 0;
        if (sg_ioctl(dev.fd, BLKSECTGET, &limit) == 0 && limit > 0) {
            max_bytes = static_cast<uint32_t>(limit);
        } else {
            int reserved = 0;
            if (sg_ioctl(dev.fd, SG_GET_RESERVED_SIZE, &reserved) != 0 || reserved <= 0) {
                set_last_error_from_errno();
                return false;
            }
            max_bytes = static_cast<uint32_t>(reserved);
        }
        caps.max_transfer_length = max_bytes;
        caps.max_physical_pages = tablesize > 0 ? static_cast<uint32_t>(tablesize) : 0;
        caps.supports_async_events = 0; // SG_IO completes before it returns
        caps.alignment_mask = 0;
        return true;
    }

    bool rescan() override { return true; }

    bool pass_through(const ScsiCommand& c, ScsiOutcome& outcome, Completion* completion) override {
        outcome = ScsiOutcome{};
        if (const uint32_t bad = scsi_detail::check_command(c))
            return scsi_detail::finish(completion, bad, 0);
        const auto it = devices_.find(c.target);
        // One device stands for one target, so only logical unit 0 exists here; the others answer
        // like an absent device.
        if (it == devices_.end() || c.lun != 0)
            return scsi_detail::finish(completion, kErrDeviceNotConnected, 0);
        std::lock_guard<std::mutex> lock(mu_);
        uint8_t cdb[16];
        // Copies all 16 bytes whatever cdb_length says; cmd_len tells the driver how many of them
        // count.
        std::memcpy(cdb, c.cdb, sizeof(cdb));
        uint8_t sense[kScsiSenseBytes] = {};
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.dxfer_direction = c.direction == ScsiDirection::out  ? SG_DXFER_TO_DEV
                            : c.direction == ScsiDirection::in ? SG_DXFER_FROM_DEV
                                                               : SG_DXFER_NONE;
        h.cmd_len = c.cdb_length;
        h.mx_sb_len = kScsiSenseBytes;
        h.dxfer_len = c.direction == ScsiDirection::none ? 0 : c.data_length;
        h.dxferp = c.direction == ScsiDirection::none ? nullptr : c.data;
        h.cmdp = cdb;
        h.sbp = sense;
        // The driver takes milliseconds; "no limit" is its largest value.
        h.timeout = c.timeout_ms ? c.timeout_ms : 0xFFFFFFFFu;
        if (sg_ioctl(it->second.fd, SG_IO, &h) != 0) {
            // The error is worked out before scsi_log runs, as a sink may change errno. The
            // general failure stands in should the translation give 0, because finish would take 0
            // for success.
            const uint32_t err = from_errno(errno);
            scsi_detail::scsi_log(it->second.path + ": SG_IO failed (errno " +
                                  std::to_string(errno) + ")");
            return scsi_detail::finish(completion, err ? err : kErrGenFailure, 0);
        }
        if (const uint32_t err = completion_error(h.host_status, h.driver_status)) {
            scsi_detail::scsi_log(it->second.path + ": command 0x" + hex(cdb[0]) + " host status " +
                                  std::to_string(h.host_status) + ", driver status " +
                                  std::to_string(h.driver_status));
            return scsi_detail::finish(completion, err, 0);
        }
        // A command that reached the target counts as done even if the target refused it: the
        // return value is true, and the caller must look at scsi_status and the sense bytes.
        outcome.scsi_status = h.status;
        const unsigned sense_len = h.sb_len_wr < kScsiSenseBytes ? h.sb_len_wr : kScsiSenseBytes;
        outcome.sense_length = static_cast<uint8_t>(sense_len);
        std::memcpy(outcome.sense, sense, sense_len);
        // The driver's residue is signed; a negative one counts as 0 and one beyond the length is
        // capped, so the subtraction cannot wrap. With 4096 bytes asked for and 1024 left over,
        // 3072 were transferred.
        uint32_t resid = h.resid > 0 ? static_cast<uint32_t>(h.resid) : 0;
        if (resid > h.dxfer_len) resid = h.dxfer_len;
        outcome.residue = resid;
        outcome.data_transferred = h.dxfer_len - resid;
        return scsi_detail::finish(completion, 0, outcome.data_transferred);
    }

    // The error a completion's host and driver status stand for; 0 when the
    // command reached the target (its SCSI status then tells the rest).
    static uint32_t completion_error(uint16_t host_status, uint16_t driver_status) {
        // The host status comes first: unless it is kDidOk, the command failed on the way and the
        // driver status is not looked at.
        switch (host_status) {
        case kDidOk:
            break;
        case kDidNoConnect:
        case kDidBadTarget:
            return kErrDeviceNotConnected;
        case kDidTimeOut:
            return kErrSemTimeout;
        case kDidAbort:
        case kDidReset:
            return kErrOperationAborted;
        default:
            return kErrGenFailure;
        }
        // Only the low four bits are compared, so 0x18 is treated like 0x08. kDriverSense merely
        // says that sense bytes came back, which is no transport error.
        switch (driver_status & 0x0F) {
        case kDriverOk:
        case kDriverSense:
            return 0;
        case kDriverTimeout:
            return kErrSemTimeout;
        default:
            return kErrGenFailure;
        }
    }

private:
    static std::string hex(uint8_t v) {
        static const char digits[] = "0123456789abcdef";
        return std::string{digits[v >> 4], digits[v & 15]};
    }

    std::mutex mu_;
    std::map<unsigned, SgDevice> devices_;
};

// Opens and checks one named device; -1 with last error set.
int open_sg_device(const SgDeviceEntry& e) {
    const int fd = ::open(e.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        scsi_detail::scsi_log(e.path + ": cannot open (errno " + std::to_string(err) + ")");
        set_last_error(err == ENOENT ? kErrFileNotFound : from_errno(err));
        return -1;
    }
    int version = 0;
    // Version numbers count the major part in ten thousands, so 30000 is 3.0.0, the generation
    // that has the sg_io_hdr_t interface pass_through uses. A device that does not know the
    // request fails here as well.
    if (sg_ioctl(fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
        scsi_detail::scsi_log(e.path + ": not an sg device");
        ::close(fd);
        set_last_error(kErrInvalidFunction);
        return -1;
    }
    // The number in /dev/sgN can change when devices come and go or the machine restarts; the
    // address ties the entry to one place on the bus, and another device found under the name is
    // closed unused.
    if (e.check_address) {
        struct sg_scsi_id id {};
        if (sg_ioctl(fd, SG_GET_SCSI_ID, &id) != 0 || id.host_no != e.host ||
            id.channel != e.channel || id.scsi_id != e.id || id.lun != e.lun) {
            scsi_detail::scsi_log(e.path + ": not the device at " + std::to_string(e.host) + ":" +
                                  std::to_string(e.channel) + ":" + std::to_string(e.id) + ":" +
                                  std::to_string(e.lun));
            ::close(fd);
            set_last_error(kErrInvalidFunction);
            return -1;
        }
    }
    return fd;
}

} // namespace

SgIoctlFn set_sg_ioctl(SgIoctlFn fn) {
    std::lock_guard<std::mutex> lock(g_ioctl_mu);
    SgIoctlFn previous = std::move(g_ioctl);
    g_ioctl = std::move(fn);
    return previous;
}

// Turns the comma-separated setting into entries, in order. For 0:0=/dev/sg2@3:0:1:0 the result is
// port 0, target 0, path /dev/sg2 and an address check for host 3, channel 0, id 1, lun 0. A bad
// entry is logged and left out while the rest still count; empty items are skipped silently.
std::vector<SgDeviceEntry> parse_sg_setting(const std::string& text) {
    std::vector<SgDeviceEntry> entries;
    for (const std::string& raw : split(text, ',')) {
        const std::string item = trim(raw);
        if (item.empty()) continue;
        SgDeviceEntry e;
        bool ok = false;
        const size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::vector<std::string> where = split(item.substr(0, eq), ':');
            std::string device = item.substr(eq + 1);
            std::string address;
            if (const size_t at = device.find('@'); at != std::string::npos) {
                address = device.substr(at + 1);
                device = device.substr(0, at);
                e.check_address = true;
            }
            // The order of the tests matters: the count is checked before the two parts are read,
            // and the path is known not to be empty before its first character is. Only absolute
            // paths pass.
            ok = where.size() == 2 && parse_uint(trim(where[0]), kScsiPorts - 1, e.port) &&
                 parse_uint(trim(where[1]), kScsiMaxTarget, e.target) && !device.empty() &&
                 device[0] == '/';
            e.path = device;
            if (ok && e.check_address) {
                const std::vector<std::string> hctl = split(address, ':');
                unsigned v[4] = {};
                // Four plain numbers without blanks are needed. The loop stops at the first bad
                // one; the values stored then do not matter, since the entry is dropped.
                ok = hctl.size() == 4;
                for (size_t i = 0; ok && i < 4; ++i)
                    ok = parse_uint(hctl[i], 0x7FFFFFFF, v[i]);
                e.host = static_cast<int>(v[0]);
                e.channel = static_cast<int>(v[1]);
                e.id = static_cast<int>(v[2]);
                e.lun = static_cast<int>(v[3]);
            }
        }
        if (!ok) {
            scsi_detail::scsi_log("PLATE_SCSI_SG: entry \"" + item +
                                  "\" is not PORT:TARGET=/dev/sgN[@H:C:T:L]; left out");
            continue;
        }
        entries.push_back(e);
    }
    return entries;
}

namespace scsi_detail {

bool sg_names_port(unsigned port) {
    for (const SgDeviceEntry& e : setting_entries())
        if (e.port == port) return true;
    return false;
}

std::unique_ptr<ScsiPort> open_sg_port(unsigned port) {
    std::map<unsigned, SgDevice> devices;
    auto close_all = [&devices] {
        for (auto& [t, d] : devices)
            ::close(d.fd);
    };
    // All or nothing: if one named device fails to open, those opened before it are closed and no
    // port is made.
    for (const SgDeviceEntry& e : setting_entries()) {
        if (e.port != port) continue;
        // Tested before opening, so the second device is not touched and the descriptor already in
        // the map is not overwritten and lost.
        if (devices.count(e.target)) {
            scsi_log("PLATE_SCSI_SG: target " + std::to_string(e.target) + " of port " +
                     std::to_string(port) + " named twice; the first entry counts");
            continue;
        }
        const int fd = open_sg_device(e);
        if (fd < 0) {
            // Kept across the clean-up, so that the caller sees the error of the open that failed.
            const uint32_t err = last_error();
            close_all();
            set_last_error(err);
            return nullptr;
        }
        devices[e.target] = SgDevice{fd, e.path};
    }
    // The setting is read afresh here and may no longer name the port; the test also upholds
    // SgPort's rule that its map is not empty.
    if (devices.empty()) {
        set_last_error(kErrFileNotFound);
        return nullptr;
    }
    return std::make_unique<PortMaker<SgPort>>(port, std::move(devices));
}

} // namespace scsi_detail

} // namespace plat
