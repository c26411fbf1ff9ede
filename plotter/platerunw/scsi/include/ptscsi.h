#pragma once
// The plate output driver's SCSI command layer: one connection to the plate
// engine per process (open, probe, close), the lock that serialises commands
// between threads and program instances, one operation per SCSI command and
// the composites built on them.
//
// Every operation returns 0 or an error code: 2021 SCSI I/O error, 2023 host
// too slow, 2024 target system error (the engine's own code then stays
// available through ptGetEngineError), 2014 command aborted (the kill event
// ended the wait for the lock; nothing was sent), 20 unknown error.
//
// Locking. Every command first waits for the named mutex
// "PlaterunwSCSILock" or the process's kill event (ptScsiSetKillEvent). A
// command goes out only while the mutex is held; when the kill event ends
// the wait, the command is not sent and gives 2014. The mutex is recursive,
// so ptScsiSend and ptScsiReceive hold it around their whole sequence.
//
// Time-outs. Each command carries its time-out (1200 s; 3600 s for the
// diagnostic commands) to the port and waits at most that long for its
// completion; a command that does not complete in time gives 2021.
// ptScsiSetWaits shortens these and the 1000 ms pause of ptScsiWaitReady.
#include <cstdint>
#include <functional>
#include <string>

namespace plat {
class Waitable;
}

enum : uint32_t {
    kPtUnknownError = 20,
    kPtCommandAborted = 2014,
    kPtScsiIoError = 2021,
    kPtHostTooSlow = 2023,
    kPtTargetSystemError = 2024,
};

constexpr uint8_t kPtHostId = 7;
constexpr uint32_t kPtDataAreaSize = 512; // the general block's data area
constexpr uint32_t kPtSenseSize = 24;

// Waits of the layer; the defaults are the engine's.
struct PtScsiWaits {
    uint32_t command_timeout_ms = 1200u * 1000u;
    uint32_t diagnostic_timeout_ms = 3600u * 1000u;
    uint32_t ready_retry_ms = 1000;
};
void ptScsiSetWaits(const PtScsiWaits& waits);
PtScsiWaits ptScsiGetWaits();

// The process's global kill event (manual reset), the second member of the
// lock's wait set; null: the lock waits for the mutex alone.
void ptScsiSetKillEvent(plat::Waitable* kill_event);

// Where the user texts come from (the program's text library). The loader
// returns 0 with the text, 1 when the library cannot be loaded (its path in
// `detail`), 2 when it has no such string. Without a loader every text is
// its built-in default (logged as a library that cannot be loaded).
using PtTextLoader = std::function<int(int id, std::string& text, std::string& detail)>;
void ptScsiSetTextLoader(PtTextLoader loader);

// Connection.
uint32_t ptScsiOpen(uint8_t port, uint8_t host_id, uint8_t target_id, bool probe);
uint32_t ptScsiClose();
uint32_t ptScsiSetTarget(uint8_t port, uint8_t target_id);
bool ptScsiIsOpen();

// One command each.
uint32_t ptTestUnitReady(uint8_t* status);
uint32_t ptScsiReserve();
uint32_t ptScsiRelease();
// `length`: in, the caller's buffer size; out, the bytes copied (at most 255).
uint32_t ptScsiInquiry(uint8_t* buffer, uint32_t* length);
uint32_t ptScsiInquiryPage(uint8_t page, uint8_t* buffer, uint32_t* length);
uint32_t ptSendDiagnostic(uint8_t a, uint8_t b, bool self_test);
// `length`: in, the caller's buffer size; out, the bytes copied (at most the
// 512-byte data area; a longer page the engine claims is logged and cut).
uint32_t ptReceiveDiagnostic(uint8_t* buffer, uint32_t* length);
uint32_t ptModeSelect(const uint8_t* data, uint32_t length);
uint32_t ptModeSense(uint8_t page, uint8_t* buffer, uint32_t length);
uint32_t ptScsiWrite(const void* buffer, uint8_t kind, uint16_t id, uint32_t blocks);
uint32_t ptScsiRead(void* buffer, uint8_t kind, uint16_t id, uint32_t blocks);
uint32_t ptReadBuffer(void* buffer, uint8_t mode, uint8_t buffer_id, uint32_t offset,
                      uint32_t length);
uint32_t ptWriteBuffer(const void* buffer, uint8_t mode, uint8_t buffer_id, uint32_t offset,
                       uint32_t length);

// Composites.
uint32_t ptScsiWaitReady();
uint32_t ptScsiSend(const void* buffer, uint8_t kind, uint16_t id, uint32_t blocks);
uint32_t ptScsiReceive(void* buffer, uint8_t kind, uint16_t id, uint32_t blocks);
uint32_t ptScsiGetBlockSize(uint32_t* block_size);
uint32_t ptScsiSetBlockSize(uint32_t length);
uint32_t ptScsiGetAlignment(uint32_t* alignment_mask, uint32_t* transfer_limit);
uint32_t ptWriteBufferMark(uint32_t value);

// The last vendor sense values.
uint32_t ptGetEngineError();
void ptSetEngineError(uint32_t value);
uint32_t ptGetScsiResidue();

// The system time (UTC) in nanoseconds since 1601; 0 when it cannot be
// converted (logged).
void GetNanoSeconds(uint64_t* value);

// Decodes the sense bytes of a command that ended with a status other than
// GOOD: the residue (bytes 3-6) and, for the vendor sense key (byte 2
// exactly 9), the engine's code (bytes 8-11) and ASC/ASCQ 0x81/0x00 (2024)
// or 0x81/0x01 (2023). Reads only the `length` bytes given; every other case
// is 2021. `residue` is set to 0 when the bytes do not hold it.
uint32_t ptDecodeSense(const uint8_t* sense, uint32_t length, uint32_t* residue,
                       uint32_t* engine_error);
