// The plate output driver's SCSI command layer (ptscsi.h).
//
// Process-wide state: the open port, the adapter's capabilities, the block
// size, the completion event, the lock's wait set and the two command
// blocks. Commands are serialised by the lock; the blocks are used only
// while it is held. Open and close are called by the work thread when no
// command runs.
#include "ptscsi.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "KxDBWIN.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "platform/system_info.h"
#include "ptscsi_port.h"

namespace {

// The system's pass-through record, as the general block carries it.
struct PassThroughRecord {
    uint16_t length;
    uint8_t scsi_status;
    uint8_t path_id;
    uint8_t target_id;
    uint8_t lun;
    uint8_t cdb_length;
    uint8_t sense_info_length;
    uint8_t data_in; // 0 out, 1 in, 2 none
    uint8_t reserved[3];
    uint32_t data_transfer_length;
    uint32_t timeout_seconds;
    uint32_t data_buffer_offset;
    uint32_t sense_info_offset;
    uint8_t cdb[16];
};
static_assert(sizeof(PassThroughRecord) == 44);

constexpr uint32_t kSenseOffset = 48;
constexpr uint32_t kDataOffset = 80;

// The general block: record, sense area at 48, data area at 80.
struct GeneralBlock {
    PassThroughRecord record;
    uint8_t pad[kSenseOffset - sizeof(PassThroughRecord)];
    uint8_t sense[kPtSenseSize];
    uint8_t pad2[kDataOffset - kSenseOffset - kPtSenseSize];
    uint8_t data[kPtDataAreaSize];
};
static_assert(offsetof(GeneralBlock, sense) == kSenseOffset);
static_assert(offsetof(GeneralBlock, data) == kDataOffset);

// The direct block: the record's data pointer addresses the caller's buffer.
struct DirectBlock {
    PassThroughRecord record; // data_buffer_offset unused
    void* data;
    uint8_t sense[kPtSenseSize];
};

struct State {
    std::unique_ptr<plat::ScsiPort> port;
    std::string device_name;
    uint8_t host_id = kPtHostId;
    uint8_t target_id = 6;
    plat::ScsiCapabilities caps;
    uint32_t transfer_limit = 0;
    uint32_t block_size = 512;
    std::shared_ptr<plat::NamedEvent> async_event;
    std::shared_ptr<plat::NamedMutex> lock;
    plat::Waitable* lock_kill = nullptr;
    std::unique_ptr<GeneralBlock> general;
    std::unique_ptr<DirectBlock> direct;
    // Whether the last command completed (its status byte is real) and
    // whether its sense data was decoded (its residue counts).
    bool completed = false;
    bool sense_decoded = false;
};

State g;
std::atomic<uint32_t> g_residue{0};
std::atomic<uint32_t> g_engine_error{0};
plat::Waitable* g_kill = nullptr;

std::mutex g_config_mu;
PtScsiWaits g_waits;
PtTextLoader g_text_loader;
PtPortFactory g_port_factory;

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* format, ...) {
    char line[kxsup::kKxDBLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    kxsup::KxDBprintf(0, kxsup::kKxDBFile, "%s", line);
}

std::string error_text(uint32_t code) {
    std::string text;
    if (!plat::error_message(code, text)) text = "error " + std::to_string(code) + "\r\n";
    return text;
}

PtScsiWaits waits() {
    std::lock_guard<std::mutex> lock(g_config_mu);
    return g_waits;
}

uint32_t be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
uint32_t be24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t be32(const uint8_t* p) {
    return be16(p) << 16 | be16(p + 2);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    put16(p + 1, v);
}

// Holds the SCSI lock for its lifetime; acquire() tells whether it was got.
class ScsiLock {
public:
    ScsiLock() = default;
    ScsiLock(const ScsiLock&) = delete;
    ScsiLock& operator=(const ScsiLock&) = delete;
    ~ScsiLock() {
        if (held_) g.lock->release();
    }
    uint32_t acquire(const char* who) {
        if (!g.lock) {
            logf("%s ERROR: SCSI is not open\r\n", who);
            return kPtScsiIoError;
        }
        plat::Waitable* set[2] = {g.lock.get(), g.lock_kill};
        const std::size_t count = g.lock_kill ? 2 : 1;
        const uint32_t r = plat::wait_multiple(std::span<plat::Waitable* const>(set, count), false,
                                               plat::kInfinite);
        if (r == plat::kWaitObject0 || r == plat::kWaitAbandoned0) {
            held_ = true;
            return 0;
        }
        if (r == plat::kWaitObject0 + 1) {
            // Mends corrupted data: the kill event wins the wait only while
            // the lock is held elsewhere (a free lock is taken first), and a
            // command sent then without it would go out in the middle of
            // another command sequence on the same engine. It is refused and
            // nothing is sent; with the lock free, commands still go after
            // a kill, so the engine can be released on the way out.
            logf("%s INFO: abort requested while waiting for the SCSI lock; nothing sent\r\n", who);
            return kPtCommandAborted;
        }
        logf("%s ERROR: waiting for the SCSI lock failed %s", who,
             error_text(plat::last_error()).c_str());
        return kPtScsiIoError;
    }

private:
    bool held_ = false;
};

// Fills a record's fixed fields.
void fill_record(PassThroughRecord& r, uint8_t cdb_length, uint8_t direction, uint32_t length,
                 uint32_t timeout_ms) {
    r.length = sizeof(PassThroughRecord);
    r.path_id = 0;
    r.target_id = g.target_id;
    r.lun = 0;
    r.cdb_length = cdb_length;
    r.sense_info_length = kPtSenseSize;
    r.data_in = direction;
    r.data_transfer_length = length;
    r.timeout_seconds = (timeout_ms + 999) / 1000;
    r.sense_info_offset = kSenseOffset;
}

// Issues the command a record describes and completes it. Called with the
// lock held. `transferred` receives the bytes moved.
uint32_t issue(PassThroughRecord& record, void* data, uint8_t* sense_area, uint32_t timeout_ms,
               uint32_t* transferred) {
    g.completed = false;
    g.sense_decoded = false;
    plat::ScsiCommand command;
    command.target = record.target_id;
    command.lun = record.lun;
    command.direction = static_cast<plat::ScsiDirection>(record.data_in);
    command.cdb_length = record.cdb_length;
    std::memcpy(command.cdb, record.cdb, sizeof(command.cdb));
    command.data = record.data_transfer_length ? data : nullptr;
    command.data_length = record.data_transfer_length;
    command.timeout_ms = timeout_ms;

    // The port finishes through the completion record; its event is waited
    // for without limit. The port has carried the command out before
    // pass_through returns (it ends a command that gets no answer within
    // the command's time-out), so the wait returns at once. The adapter's named
    // completion event follows it, for whoever watches the adapter.
    plat::ScsiOutcome outcome;
    plat::Completion completion;
    plat::Event done(false, false);
    completion.event = &done;
    if (g.async_event) g.async_event->reset();
    const uint8_t opcode = record.cdb[0];
    if (!g.port->pass_through(command, outcome, &completion) &&
        plat::last_error() != plat::kErrIoPending) {
        const uint32_t err = plat::last_error();
        if (opcode == 0x00) logf("ptTestUnitReady-waiting for completion\r\n");
        logf("Send Command 0x%x DeviceIoControl %s", opcode, error_text(err).c_str());
        return kPtScsiIoError;
    }
    (void)plat::wait(done, plat::kInfinite);
    if (g.async_event) g.async_event->set();
    if (completion.status != 0) {
        logf("Send Command 0x%x DeviceIoControl %s", opcode, error_text(completion.status).c_str());
        return kPtScsiIoError;
    }
    g.completed = true;
    record.scsi_status = outcome.scsi_status;
    const uint32_t sense_len =
        outcome.sense_length < kPtSenseSize ? outcome.sense_length : kPtSenseSize;
    std::memcpy(sense_area, outcome.sense, sense_len);
    if (transferred) *transferred = outcome.data_transferred;
    if (record.scsi_status == 0) return 0;

    if (kxsup::KxDBGetLevel() >= 2) {
        char line[16 + 18 * 5 + 3] = "Sense Data is: ";
        const uint32_t shown = sense_len < 18 ? sense_len : 18;
        for (uint32_t i = 0; i < shown; ++i) {
            char byte[8];
            std::snprintf(byte, sizeof(byte), "0x%02x ", sense_area[i]);
            std::strcat(line, byte);
        }
        std::strcat(line, "\r\n");
        kxsup::KxDBprintf(2, kxsup::kKxDBFile, "%s", line);
    }
    uint32_t residue = 0;
    uint32_t engine_error = g_engine_error.load();
    const uint32_t result = ptDecodeSense(sense_area, sense_len, &residue, &engine_error);
    g_residue = residue;
    g_engine_error = engine_error;
    g.sense_decoded = true;
    return result;
}

// A command through the general block (data in its 512-byte area).
uint32_t general_command(const uint8_t* cdb, uint8_t cdb_length, uint8_t direction,
                         const uint8_t* out_data, uint32_t length, uint32_t timeout_ms,
                         uint32_t* transferred) {
    GeneralBlock& b = *g.general;
    std::memset(&b, 0, sizeof(b));
    fill_record(b.record, cdb_length, direction, length, timeout_ms);
    b.record.data_buffer_offset = kDataOffset;
    std::memcpy(b.record.cdb, cdb, cdb_length);
    if (out_data && length) std::memcpy(b.data, out_data, length);
    if (transferred) *transferred = 0;
    return issue(b.record, b.data, b.sense, timeout_ms, transferred);
}

// A command through the direct block (data in the caller's buffer).
uint32_t direct_command(const uint8_t* cdb, uint8_t direction, void* data, uint32_t length,
                        uint32_t timeout_ms, uint32_t* transferred) {
    DirectBlock& b = *g.direct;
    std::memset(&b, 0, sizeof(b));
    fill_record(b.record, 10, direction, length, timeout_ms);
    b.data = data;
    std::memcpy(b.record.cdb, cdb, 10);
    if (transferred) *transferred = 0;
    return issue(b.record, data, b.sense, timeout_ms, transferred);
}

// A command that moves no data, under the lock.
// `status` gets the status byte, 0xFF when the command did not complete.
uint32_t simple_command(const char* who, const uint8_t* cdb, uint8_t cdb_length,
                        uint32_t timeout_ms, uint8_t* status = nullptr) {
    if (status) *status = 0xFF;
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire(who)) return rc;
    const uint32_t rc = general_command(cdb, cdb_length, 2, nullptr, 0, timeout_ms, nullptr);
    if (status && g.completed) *status = g.general->record.scsi_status;
    return rc;
}

uint32_t default_text(int id, const char* fallback, const char* identifier, std::string& text) {
    PtTextLoader loader;
    {
        std::lock_guard<std::mutex> lock(g_config_mu);
        loader = g_text_loader;
    }
    std::string detail;
    int rc = 1;
    if (loader) rc = loader(id, text, detail);
    if (rc == 0) return 0;
    if (rc == 2) {
        logf("ptScsiOpen Unable to find %s string\r\n", identifier);
    } else {
        if (detail.empty()) {
            const char* home = std::getenv("STITCH_HOME");
            if (!home || !*home) home = std::getenv("PLOTHOME");
            detail = std::string(home ? home : "") + "/PlaterunWResources.dll";
        }
        logf("ptScsiOpen Unable to load %s\r\n", detail.c_str());
    }
    text = fallback;
    return 0;
}

// READ BUFFER and WRITE BUFFER in pieces of at most the transfer limit.
uint32_t buffer_transfer(const char* who, uint8_t opcode, uint8_t direction, uint8_t* buffer,
                         uint8_t mode, uint8_t buffer_id, uint32_t offset, uint32_t length) {
    if (!g.port) {
        logf("%s ERROR: SCSI is not open\r\n", who);
        return kPtScsiIoError;
    }
    if (length && !buffer) {
        logf("%s ERROR: no buffer for %u bytes\r\n", who, length);
        return kPtScsiIoError;
    }
    // Mends a wrong transfer: the command carries the offset and the length
    // in 24-bit fields, so a transfer reaching past them would go out with a
    // wrapped offset and length and move other data than asked for.
    if (offset > 0xFFFFFFu || (length && uint64_t{offset} + length - 1 > 0xFFFFFFu)) {
        logf("%s ERROR: offset %u and length %u do not fit the command\r\n", who, offset, length);
        return kPtScsiIoError;
    }
    const uint32_t limit = g.transfer_limit > 0xFFFFFFu ? 0xFFFFFFu : g.transfer_limit;
    // Mends a hang: with a transfer limit of 0 every piece is empty and the
    // loop below never gets through the data.
    if (length && limit == 0) {
        logf("%s ERROR: the adapter allows no transfer\r\n", who);
        return kPtScsiIoError;
    }
    const uint32_t timeout = waits().command_timeout_ms;
    uint32_t done = 0;
    do {
        const uint32_t piece = length - done < limit ? length - done : limit;
        uint8_t cdb[10] = {opcode, static_cast<uint8_t>(mode & 0x03), buffer_id};
        put24(cdb + 3, offset + done);
        put24(cdb + 6, piece);
        ScsiLock lock;
        if (const uint32_t rc = lock.acquire(who)) return rc;
        if (const uint32_t rc = direct_command(cdb, direction, piece ? buffer + done : nullptr,
                                               piece, timeout, nullptr))
            return rc;
        done += piece;
    } while (done < length);
    return 0;
}

// WRITE(10) / READ(10) of whole blocks.
uint32_t block_transfer(const char* who, uint8_t opcode, uint8_t direction, void* buffer,
                        uint8_t kind, uint16_t id, uint32_t blocks) {
    if (!g.port) {
        logf("%s ERROR: SCSI is not open\r\n", who);
        return kPtScsiIoError;
    }
    const uint64_t bytes = uint64_t{blocks} * g.block_size;
    // Mends a wrong transfer: the command's block count is 24 bits and the
    // transfer's byte length 32 bits; past them the count and the length
    // would wrap and the command would move other data than it describes.
    if (blocks > 0xFFFFFFu || bytes > 0xFFFFFFFFu) {
        logf("%s ERROR: %u blocks of %u bytes do not fit one command\r\n", who, blocks,
             g.block_size);
        return kPtScsiIoError;
    }
    if (bytes && !buffer) {
        logf("%s ERROR: no buffer for %u blocks\r\n", who, blocks);
        return kPtScsiIoError;
    }
    uint8_t cdb[10] = {opcode, 0, kind};
    put16(cdb + 4, id);
    put24(cdb + 6, blocks);
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire(who)) return rc;
    return direct_command(cdb, direction, buffer, static_cast<uint32_t>(bytes),
                          waits().command_timeout_ms, nullptr);
}

// ptScsiSend / ptScsiReceive.
uint32_t block_sequence(const char* who, bool send, uint8_t* buffer, uint8_t kind, uint16_t id,
                        uint32_t blocks) {
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire(who)) {
        g_residue = blocks;
        return rc;
    }
    const uint32_t per = g.block_size ? g.transfer_limit / g.block_size : 0;
    // Mends a transfer that never ends: with a transfer limit below one
    // block every step would write or read 0 blocks and leave `left` as it
    // was, for ever.
    if (blocks && per == 0) {
        logf("%s ERROR: transfer limit %u is below one block of %u bytes\r\n", who,
             g.transfer_limit, g.block_size);
        g_residue += blocks;
        return kPtScsiIoError;
    }
    uint32_t left = blocks;
    while (left > 0) {
        const uint32_t n = left < per ? left : per;
        const uint32_t rc =
            send ? ptScsiWrite(buffer, kind, id, n) : ptScsiRead(buffer, kind, id, n);
        if (rc) {
            // The sense data told what the failed command left. Mends a wrong
            // count: without sense data the residue is an earlier command's,
            // so the blocks not sent, this command's included, are the
            // residue.
            if (g.sense_decoded)
                g_residue += left - n;
            else
                g_residue = left;
            return rc;
        }
        buffer += uint64_t{n} * g.block_size;
        left -= n;
    }
    return 0;
}

uint32_t mode_sense(uint8_t page, uint8_t* buffer, uint32_t length, uint32_t* transferred) {
    if (length > kPtDataAreaSize) {
        logf("scsi buffer size too small\r\n");
        return kPtScsiIoError;
    }
    uint8_t cdb[10] = {0x5A, 0, page};
    put16(cdb + 7, length);
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire("ptModeSense")) return rc;
    uint32_t got = 0;
    const uint32_t rc =
        general_command(cdb, 10, 1, nullptr, length, waits().command_timeout_ms, &got);
    if (got > length) got = length;
    if (buffer && length) std::memcpy(buffer, g.general->data, length);
    if (transferred) *transferred = got;
    if (kxsup::KxDBGetLevel() >= 10) {
        std::string line = "data = [";
        char byte[8];
        for (uint32_t i = 0; i < got; ++i) {
            std::snprintf(byte, sizeof(byte), "%02X,", g.general->data[i]);
            line += byte;
        }
        line += "]\r\n";
        kxsup::KxDBprintf(10, kxsup::kKxDBFile, "%s", line.c_str());
    }
    return rc;
}

// The two-step reads: a header first, then the length it gives.
uint32_t inquiry_two_step(const char* who, bool vpd, uint8_t page, uint8_t* buffer,
                          uint32_t* length) {
    if (!length || (*length && !buffer)) {
        logf("%s ERROR: no buffer\r\n", who);
        return kPtScsiIoError;
    }
    const uint32_t header = vpd ? 4 : 5;
    uint8_t cdb[6] = {0x12,
                      static_cast<uint8_t>(vpd ? 0x01 : 0x00),
                      vpd ? page : uint8_t{0},
                      0,
                      static_cast<uint8_t>(header),
                      0};
    const uint32_t timeout = waits().command_timeout_ms;
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire(who)) return rc;
    uint32_t got = 0;
    if (const uint32_t rc = general_command(cdb, 6, 1, nullptr, header, timeout, &got)) return rc;
    // Mends a length read from bytes the engine never sent: an answer
    // shorter than its header is refused.
    if (got < header) {
        logf("%s ERROR: the engine answered %u of %u header bytes\r\n", who, got, header);
        return kPtScsiIoError;
    }
    // Mends a wrapped length: the allocation length is one byte, so a longer
    // answer is cut to 255 instead of wrapping to a short one.
    uint32_t full = (vpd ? g.general->data[3] : g.general->data[4]) + header;
    if (full > 255) {
        logf("%s INFO: the engine claims %u bytes; 255 read\r\n", who, full);
        full = 255;
    }
    cdb[4] = static_cast<uint8_t>(full);
    if (const uint32_t rc = general_command(cdb, 6, 1, nullptr, full, timeout, &got)) return rc;
    uint32_t copy = got < full ? got : full;
    if (copy > *length) copy = *length;
    if (copy) std::memcpy(buffer, g.general->data, copy);
    *length = copy;
    return 0;
}

} // namespace

PtPortFactory ptScsiSetPortFactory(PtPortFactory factory) {
    std::lock_guard<std::mutex> lock(g_config_mu);
    PtPortFactory previous = std::move(g_port_factory);
    g_port_factory = std::move(factory);
    return previous;
}

void ptScsiSetWaits(const PtScsiWaits& w) {
    std::lock_guard<std::mutex> lock(g_config_mu);
    g_waits = w;
}

PtScsiWaits ptScsiGetWaits() {
    return waits();
}

void ptScsiSetKillEvent(plat::Waitable* kill_event) {
    g_kill = kill_event;
}

void ptScsiSetTextLoader(PtTextLoader loader) {
    std::lock_guard<std::mutex> lock(g_config_mu);
    g_text_loader = std::move(loader);
}

bool ptScsiIsOpen() {
    return g.port != nullptr;
}

uint32_t ptDecodeSense(const uint8_t* sense, uint32_t length, uint32_t* residue,
                       uint32_t* engine_error) {
    if (residue) *residue = 0;
    if (!sense || length < 7) return kPtScsiIoError;
    if (residue) *residue = be32(sense + 3);
    if (sense[2] != 0x09 || length < 14) return kPtScsiIoError;
    if (engine_error) *engine_error = be32(sense + 8);
    if (sense[12] == 0x81 && sense[13] == 0x00) return kPtTargetSystemError;
    if (sense[12] == 0x81 && sense[13] == 0x01) return kPtHostTooSlow;
    return kPtScsiIoError;
}

uint32_t ptScsiOpen(uint8_t port, uint8_t host_id, uint8_t target_id, bool probe) {
    if (host_id != kPtHostId) {
        logf("ptScsiOpen Illegal host controller ID %d\r\n", host_id);
        return kPtScsiIoError;
    }
    // An adapter opened again is closed first, so its lock and port are not
    // left behind.
    if (g.port || g.lock) ptScsiClose();

    g.lock = plat::NamedMutex::create("PlaterunwSCSILock", false);
    if (!g.lock) {
        logf("ptScsiOpen Failed to create lock mutex\r\n");
        return kPtScsiIoError;
    }
    if (g.lock->existed()) {
        logf("ptScsiOpen ERROR: failed as GetLastError returned %s\r\n",
             error_text(plat::kErrAlreadyExists).c_str());
        if (!probe) {
            std::string text;
            default_text(24, "Can only have one instance of platerun", "ID_PLATERUN_INPUT_REQUIRED",
                         text);
            plat::message_box(text, "PLATERUNW",
                              plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal);
            g.lock.reset();
            return kPtScsiIoError;
        }
        logf("ptScsiOpen INFO: A copy of platerun is already using the SCSI\r\n");
    }

    g.lock_kill = g_kill;
    g.target_id = target_id;
    g.host_id = kPtHostId;
    g.device_name = plat::scsi_device_name(port);
    PtPortFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_config_mu);
        factory = g_port_factory;
    }
    g.port = factory ? factory(port) : plat::ScsiPort::open(port);
    if (!g.port) {
        logf("Error opening %s. %s", g.device_name.c_str(), error_text(plat::last_error()).c_str());
        ptScsiClose();
        return kPtScsiIoError;
    }

    if (!g.port->capabilities(g.caps)) {
        logf("Error fetching capabilities %s", error_text(plat::last_error()).c_str());
        ptScsiClose();
        return kPtScsiIoError;
    }
    const uint64_t by_pages = g.caps.max_physical_pages > 1
                                  ? uint64_t{g.caps.max_physical_pages - 1} * plat::page_size()
                                  : 0;
    g.transfer_limit = static_cast<uint32_t>(
        by_pages < g.caps.max_transfer_length ? by_pages : g.caps.max_transfer_length);
    g.block_size = 512;

    g.general = std::make_unique<GeneralBlock>();
    g.direct = std::make_unique<DirectBlock>();

    if (g.caps.supports_async_events) {
        g.async_event = plat::NamedEvent::create("ptSCSIAsyncEvt", false, false);
        if (!g.async_event) {
            logf("Error creating async event %s", error_text(plat::last_error()).c_str());
            ptScsiClose();
            return kPtScsiIoError;
        }
    } else {
        logf("WARNING:this controller does not support Async event notification\r\n");
    }

    bool ready = probe;
    if (!probe) {
        uint8_t status = 0xFF;
        ready = ptTestUnitReady(&status) == 0 && status == 0;
        if (ready) return 0;
    }
    logf("Rescanning SCSI bus\r\n");
    if (!g.port->rescan() && plat::last_error() != plat::kErrIoPending) {
        logf("Rescan bus failed %s", error_text(plat::last_error()).c_str());
        return kPtScsiIoError;
    }
    logf("Rescan bus completed\r\n");
    return ready ? 0 : ptScsiWaitReady();
}

uint32_t ptScsiClose() {
    uint32_t result = 0;
    g.port.reset();
    g.async_event.reset();
    g.general.reset();
    g.direct.reset();
    if (g.lock) {
        // A lock still held by this thread (a close from inside a sequence)
        // is given up with the handle.
        while (g.lock->owned_by_caller())
            if (!g.lock->release()) {
                logf("ptScsiClose ERROR: releasing the lock %s",
                     error_text(plat::last_error()).c_str());
                result = kPtScsiIoError;
                break;
            }
        g.lock.reset();
    }
    g.lock_kill = nullptr;
    g.transfer_limit = 0;
    g.caps = {};
    return result;
}

uint32_t ptScsiSetTarget(uint8_t /*port*/, uint8_t target_id) {
    if (target_id == g.host_id) return kPtUnknownError;
    g.target_id = target_id;
    return 0;
}

uint32_t ptTestUnitReady(uint8_t* status) {
    const uint8_t cdb[6] = {0x00};
    uint8_t s = 0xFF;
    const uint32_t rc = simple_command("ptTestUnitReady", cdb, 6, waits().command_timeout_ms, &s);
    if (status) *status = rc == 0 || g.sense_decoded ? s : 0xFF;
    return rc;
}

uint32_t ptScsiReserve() {
    const uint8_t cdb[6] = {0x16};
    return simple_command("ptScsiReserve", cdb, 6, waits().command_timeout_ms);
}

uint32_t ptScsiRelease() {
    const uint8_t cdb[6] = {0x17};
    return simple_command("ptScsiRelease", cdb, 6, waits().command_timeout_ms);
}

uint32_t ptScsiInquiry(uint8_t* buffer, uint32_t* length) {
    return inquiry_two_step("ptScsiInquiry", false, 0, buffer, length);
}

uint32_t ptScsiInquiryPage(uint8_t page, uint8_t* buffer, uint32_t* length) {
    return inquiry_two_step("ptScsiInquiryPage", true, page, buffer, length);
}

uint32_t ptSendDiagnostic(uint8_t a, uint8_t b, bool self_test) {
    uint8_t cdb[6] = {0x1D, static_cast<uint8_t>(self_test ? 0x14 : 0x10)};
    const uint8_t data[2] = {a, b};
    const uint32_t length = self_test ? 0 : 2;
    put16(cdb + 3, length);
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire("ptSendDiagnostic")) return rc;
    return general_command(cdb, 6, self_test ? 2 : 0, data, length, waits().diagnostic_timeout_ms,
                           nullptr);
}

uint32_t ptReceiveDiagnostic(uint8_t* buffer, uint32_t* length) {
    if (!length || (*length && !buffer)) {
        logf("ptReceiveDiagnostic ERROR: no buffer\r\n");
        return kPtScsiIoError;
    }
    const uint32_t timeout = waits().diagnostic_timeout_ms;
    uint8_t cdb[6] = {0x1C};
    put16(cdb + 3, 4);
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire("ptReceiveDiagnostic")) return rc;
    uint32_t got = 0;
    if (const uint32_t rc = general_command(cdb, 6, 1, nullptr, 4, timeout, &got)) return rc;
    // Mends a length read from bytes the engine never sent: an answer
    // shorter than its header is refused.
    if (got < 4) {
        logf("ptReceiveDiagnostic ERROR: the engine answered %u of 4 header bytes\r\n", got);
        return kPtScsiIoError;
    }
    const uint32_t full = be16(g.general->data + 2) + 4;
    // Mend: the page is cut to the data area and to the caller's length (and
    // the length copied is returned); copied whole it overran the caller's
    // buffer and the data area.
    uint32_t fetch = full < kPtDataAreaSize ? full : kPtDataAreaSize;
    if (full > kPtDataAreaSize || full > *length)
        logf("ptReceiveDiagnostic WARNING: page of %u bytes, room for %u\r\n", full,
             *length < kPtDataAreaSize ? *length : kPtDataAreaSize);
    put16(cdb + 3, fetch);
    if (const uint32_t rc = general_command(cdb, 6, 1, nullptr, fetch, timeout, &got)) return rc;
    uint32_t copy = got < fetch ? got : fetch;
    if (copy > *length) copy = *length;
    if (copy) std::memcpy(buffer, g.general->data, copy);
    *length = copy;
    return 0;
}

uint32_t ptModeSelect(const uint8_t* data, uint32_t length) {
    if (length > kPtDataAreaSize) {
        logf("scsi buffer size too small\r\n");
        return kPtScsiIoError;
    }
    if (length && !data) {
        logf("ptModeSelect ERROR: no data\r\n");
        return kPtScsiIoError;
    }
    uint8_t cdb[10] = {0x55, 0x10};
    put16(cdb + 7, length);
    if (kxsup::KxDBGetLevel() >= 10) {
        std::string line = "data = [";
        char byte[8];
        for (uint32_t i = 0; i < length; ++i) {
            std::snprintf(byte, sizeof(byte), "%02X,", data[i]);
            line += byte;
        }
        line += "]\r\n";
        kxsup::KxDBprintf(10, kxsup::kKxDBFile, "%s", line.c_str());
    }
    ScsiLock lock;
    if (const uint32_t rc = lock.acquire("ptModeSelect")) return rc;
    return general_command(cdb, 10, 0, data, length, waits().command_timeout_ms, nullptr);
}

uint32_t ptModeSense(uint8_t page, uint8_t* buffer, uint32_t length) {
    return mode_sense(page, buffer, length, nullptr);
}

uint32_t ptScsiWrite(const void* buffer, uint8_t kind, uint16_t id, uint32_t blocks) {
    return block_transfer("ptScsiWrite", 0x2A, 0, const_cast<void*>(buffer), kind, id, blocks);
}

uint32_t ptScsiRead(void* buffer, uint8_t kind, uint16_t id, uint32_t blocks) {
    return block_transfer("ptScsiRead", 0x28, 1, buffer, kind, id, blocks);
}

uint32_t ptReadBuffer(void* buffer, uint8_t mode, uint8_t buffer_id, uint32_t offset,
                      uint32_t length) {
    return buffer_transfer("ptReadBuffer", 0x3C, 1, static_cast<uint8_t*>(buffer), mode, buffer_id,
                           offset, length);
}

uint32_t ptWriteBuffer(const void* buffer, uint8_t mode, uint8_t buffer_id, uint32_t offset,
                       uint32_t length) {
    return buffer_transfer("ptWriteBuffer", 0x3B, 0,
                           static_cast<uint8_t*>(const_cast<void*>(buffer)), mode, buffer_id,
                           offset, length);
}

uint32_t ptScsiWaitReady() {
    const uint32_t pause = waits().ready_retry_ms;
    for (int attempt = 0; attempt < 10; ++attempt) {
        uint8_t status = 0xFF;
        const uint32_t rc = ptTestUnitReady(&status);
        if (rc == 0 && status == 0) return 0;
        // Mends ten tries that could not run: a command refused on a kill
        // (the lock was held elsewhere) ends the wait at once.
        if (rc == kPtCommandAborted) return rc;
        plat::sleep_ms(pause);
    }
    logf("ptScsiError - NO CODE!!\r\n");
    return kPtScsiIoError;
}

uint32_t ptScsiSend(const void* buffer, uint8_t kind, uint16_t id, uint32_t blocks) {
    return block_sequence("ptScsiSend", true, static_cast<uint8_t*>(const_cast<void*>(buffer)),
                          kind, id, blocks);
}

uint32_t ptScsiReceive(void* buffer, uint8_t kind, uint16_t id, uint32_t blocks) {
    return block_sequence("ptScsiReceive", false, static_cast<uint8_t*>(buffer), kind, id, blocks);
}

uint32_t ptScsiGetBlockSize(uint32_t* block_size) {
    uint8_t reply[256];
    uint32_t got = 0;
    uint32_t rc = mode_sense(0x03, reply, sizeof(reply), &got);
    // Mends a read past the answer: the block length lies in bytes 13 to 15,
    // so an answer under 16 bytes holds none.
    if (rc == 0 && got < 16) {
        logf("ptScsiGetBlockSize ERROR: the engine answered %u bytes, no block descriptor\r\n",
             got);
        rc = kPtScsiIoError;
    }
    if (rc == 0) {
        const uint32_t length = be24(reply + 13);
        // Mends a division by zero: every transfer divides by the block
        // length, so a length of 0 is not taken.
        if (length == 0) {
            logf("ptScsiGetBlockSize ERROR: the engine gives a block length of 0\r\n");
            rc = kPtScsiIoError;
        } else {
            g.block_size = length;
        }
    }
    if (block_size) *block_size = g.block_size;
    return rc;
}

uint32_t ptScsiSetBlockSize(uint32_t length) {
    // Mends a wrong block length: the field holds 24 bits, and a longer
    // length would be cut to another one.
    if (length > 0xFFFFFFu) {
        logf("ptScsiSetBlockSize ERROR: block length %u does not fit\r\n", length);
        return kPtScsiIoError;
    }
    uint8_t data[16] = {};
    data[7] = 8;
    put24(data + 13, length);
    const uint32_t rc = ptModeSelect(data, sizeof(data));
    if (rc == 0) g.block_size = length ? length : 1;
    return rc;
}

// Hands back what the open read from the adapter; both are 0 while nothing
// is open.
uint32_t ptScsiGetAlignment(uint32_t* alignment_mask, uint32_t* transfer_limit) {
    if (alignment_mask) *alignment_mask = g.caps.alignment_mask;
    if (transfer_limit) *transfer_limit = g.transfer_limit;
    return 0;
}

uint32_t ptWriteBufferMark(uint32_t value) {
    return ptWriteBuffer(nullptr, 1, 0, value, 0);
}

uint32_t ptGetEngineError() {
    return g_engine_error.load();
}
void ptSetEngineError(uint32_t value) {
    g_engine_error = value;
}
uint32_t ptGetScsiResidue() {
    return g_residue.load();
}

void GetNanoSeconds(uint64_t* value) {
    const plat::SystemTime st = plat::system_time();
    plat::FileTime ft = 0;
    if (!plat::system_time_to_file_time(st, ft)) {
        logf("GetNanoSeconds Failed to convert systime to filetime\r\n");
        if (value) *value = 0;
        return;
    }
    if (value) *value = ft * 100;
}
