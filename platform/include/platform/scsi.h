#pragma once
// The SCSI port driver in the form the plate output driver was written
// against: port n opened as the device "\\.\scsi<n>:", the adapter's
// capabilities, a bus rescan, and one synchronous pass-through per command
// (CDB, direction, data, time-out) that ends with the SCSI status, up to 24
// sense bytes and the residue, reported through one completion record.
//
// Two back ends sit behind a port (platform/scsi.md tells the details):
// - the simulated engine: a Unix stream socket "port<n>.sock" in
//   $PLATE_SCSI_DIR, else in the runtime folder's "scsi" folder, spoken to
//   with the engine's frame protocol; the listener must run as the same user;
// - the kernel's sg driver (SG_IO), only for the devices that
//   $PLATE_SCSI_SG names ("PORT:TARGET=/dev/sgN[@H:C:T:L]", comma-separated).
// A port with neither is absent: open fails with kErrFileNotFound. No device
// that the setting does not name is ever opened.
//
// Errors of a pass-through (false, last error): kErrInvalidParameter (87) a
// malformed command; kErrSemTimeout (121) no completion within the command's
// time-out; kErrDeviceNotConnected (1167) no such target (selection
// time-out); kErrOperationAborted (995) bus reset or aborted command;
// kErrGenFailure (31) any other adapter or driver failure;
// kErrConnectionAborted (1236) the connection to the engine is gone (after
// a time-out too, since a late answer could not be told from the next one).
// A command that reached the target and ended with any SCSI status succeeds:
// the caller reads the status and the sense bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace plat {

struct ScsiCapabilities {
    uint32_t max_transfer_length = 0; // bytes
    uint32_t max_physical_pages = 0;
    uint32_t supports_async_events = 0; // 0 or 1
    uint32_t alignment_mask = 0;
};

enum class ScsiDirection : uint8_t { out = 0, in = 1, none = 2 };

enum : uint8_t {
    kScsiStatusGood = 0x00,
    kScsiStatusCheckCondition = 0x02,
    kScsiStatusBusy = 0x08,
    kScsiStatusReservationConflict = 0x18,
};

constexpr uint32_t kScsiSenseBytes = 24;
constexpr uint32_t kScsiPorts = 8; // ports 0..7
constexpr uint8_t kScsiMaxTarget = 15;

struct ScsiCommand {
    uint8_t target = 0;
    uint8_t lun = 0;
    ScsiDirection direction = ScsiDirection::none;
    uint8_t cdb_length = 6; // 6, 10, 12 or 16
    uint8_t cdb[16] = {};
    void* data = nullptr; // out: read from; in: written to
    uint32_t data_length = 0;
    uint32_t timeout_ms = 0; // 0: no limit
};

struct ScsiOutcome {
    uint8_t scsi_status = 0;
    uint8_t sense_length = 0; // valid bytes of sense
    uint8_t sense[kScsiSenseBytes] = {};
    uint32_t data_transferred = 0; // bytes moved (in or out)
    uint32_t residue = 0;          // bytes of the transfer not moved
};

class ScsiPort {
public:
    virtual ~ScsiPort() = default;
    ScsiPort(const ScsiPort&) = delete;
    ScsiPort& operator=(const ScsiPort&) = delete;

    // Opens port `port`. Null with last error: kErrFileNotFound (2) nothing
    // there (no listener, no device named), kErrAccessDenied (5) a listener
    // of another user, kErrInvalidFunction (1) a named device that is not an
    // sg device or not the one the setting names, or the error of the open.
    static std::unique_ptr<ScsiPort> open(unsigned port);

    unsigned port() const { return port_; }
    // "\\.\scsi<n>:" as the logs name it.
    const std::string& device_name() const { return name_; }

    virtual bool capabilities(ScsiCapabilities& caps) = 0;
    virtual bool rescan() = 0;
    // Carries out one command before it returns. The completion record, when
    // given, gets the bytes moved and the status (0, or the error), and its
    // event is set; so a caller that waits on the event works unchanged.
    virtual bool pass_through(const ScsiCommand& command, ScsiOutcome& outcome,
                              Completion* completion) = 0;

protected:
    explicit ScsiPort(unsigned port);

private:
    unsigned port_;
    std::string name_;
};

// "\\.\scsi<n>:".
std::string scsi_device_name(unsigned port);

// The folder of simulated ports ($PLATE_SCSI_DIR, else "<runtime>/scsi"),
// created with mode 0700 and checked to be private. Empty (last error set)
// when it cannot be used.
std::string scsi_sim_dir();

// Where the layer's log lines go (default: the standard error stream). An
// empty sink restores the default; returns the previous sink.
using ScsiLogSink = std::function<void(const std::string& line)>;
ScsiLogSink set_scsi_log_sink(ScsiLogSink sink);

// The sg back end's calls into the kernel go through this function, so that
// tests can stand in for the driver: (descriptor, request, argument) ->
// ioctl's result, errno set on failure. An empty function restores ioctl.
using SgIoctlFn = std::function<int(int fd, unsigned long request, void* arg)>;
SgIoctlFn set_sg_ioctl(SgIoctlFn fn);

// One entry of $PLATE_SCSI_SG.
struct SgDeviceEntry {
    unsigned port = 0;
    unsigned target = 0;
    std::string path;
    bool check_address = false; // when the entry names the kernel's address
    int host = 0, channel = 0, id = 0, lun = 0;
};
// Parses the setting; malformed entries are logged and left out.
std::vector<SgDeviceEntry> parse_sg_setting(const std::string& text);

} // namespace plat
