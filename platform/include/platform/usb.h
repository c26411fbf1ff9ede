#pragma once
// The generic USB driver and the device-interface enumeration in the form the
// engine library was written against: devices found by the GUID of their
// interface class, opened by device path or by index, and driven through
// I/O control codes with the driver's 38-byte transfer header in front of the
// data. Calls return false (or a null handle) and leave an error number of
// error.h in last_error() when they fail.
//
// Two back ends sit behind these calls (platform/usb.md tells the details):
// - the simulated board: a Unix stream socket named
//   "<guid>-<instance>.sock" in $PLATE_USB_DIR, else in the runtime
//   folder's "usb" folder, spoken to with the board's socket protocol;
// - a real board through libusb-1.0, for the vendor/product ids that
//   $PLATE_USB_IDS ("guid=vvvv:pppp,...") lists for the interface class.
// Enumeration lists the simulated boards first (ascending instance), then the
// real ones (bus and address order).
//
// Transfers. Every I/O control but the bulk transfer completes before the
// call returns. The bulk transfer (kUsbIoctlBulkTransfer) with a completion
// record runs on: the call returns false with last error kErrIoPending, the
// record's status reads kErrIoPending, and when the transfer ends the record
// gets the byte count (header included, as the driver returns it) and the
// status (0 or an error), then its event is set. The output buffer must stay
// valid until then. Read a running record's status through std::atomic_ref
// (or after its event), since the driver writes it from another thread.
//
// Errors a transfer ends with: kErrOperationAborted (995) cancelled, aborted
// or its handle closed; kErrSemTimeout (121) an endpoint-0 request the board
// did not answer within the header's TimeOut; kErrGenFailure (31) the device
// refused the request (stall); kErrCrc (23) a protocol error on the bus;
// kErrDeviceNotConnected (1167) the board went away.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/uuid.h"

namespace plat {

// An open device interface; null is no handle.
using UsbHandle = void*;

// The driver's I/O control codes.
enum : uint32_t {
    kUsbIoctlGetDriverVersion = 0x220000,         // in 4 bytes, out the same 4: version
    kUsbIoctlGetHostControllerVersion = 0x220004, // in 4 bytes, out the same 4
    kUsbIoctlGetNumberOfEndpoints = 0x220014,     // out 1 byte
    kUsbIoctlGetDevicePowerState = 0x220018,      // in 1 byte, out the same byte
    kUsbIoctlSetDevicePowerState = 0x22001C,      // in 1 byte: state to set, out the same
    kUsbIoctlEndpoint0Transfer = 0x220020,        // header + data in and out
    kUsbIoctlBulkTransfer = 0x220024,             // header + data, endpoint 0x02 or 0x86
    kUsbIoctlResetEndpoint = 0x22002C,            // in 1 byte: endpoint address
    kUsbIoctlResetParentPort = 0x220030,          // no data
    kUsbIoctlGetDeviceName = 0x22003C,            // out: zero-terminated text
    kUsbIoctlGetFriendlyName = 0x220040,          // out: zero-terminated text
    kUsbIoctlAbortEndpoint = 0x220044,            // in 1 byte: endpoint address
};

// The transfer header in front of the data of the two transfer codes
// (little-endian): 0 bmRequestType, 1 bRequest, 2 wValue, 4 wIndex,
// 6 wLength, 8 TimeOut (ms, endpoint 0 only; 0 waits without limit),
// 12 reserved, 13 Endpoint, 14..29 unused, 30 BufferOffset, 34 BufferLength.
// Bytes returned = BufferOffset + data bytes moved (38 when no data moves).
constexpr uint32_t kUsbTransferHeaderSize = 38;
constexpr uint8_t kUsbBulkOutEndpoint = 0x02;
constexpr uint8_t kUsbBulkInEndpoint = 0x86;
// The largest bulk IN transfer; bulk OUT transfers may be longer.
constexpr uint32_t kUsbMaxBulkInBytes = 1048576;

// What the version codes answer (major in the high 16 bits).
constexpr uint32_t kUsbDriverVersion = 0x00010000;
constexpr uint32_t kUsbHostControllerVersion = 0x00010000;
// Power states of the power-state codes: 1 (fully on) to 4 (off).
constexpr uint8_t kUsbPowerFullyOn = 1;

// Where the layer's log lines go (default: the standard error stream). An
// empty sink restores the default; returns the previous sink.
using UsbLogSink = std::function<void(const std::string& line)>;
UsbLogSink set_usb_log_sink(UsbLogSink sink);

// How long requests without a TimeOut of their own (opening, endpoint reset
// and abort, port reset) wait for the board's answer; 5000 ms by default.
void set_usb_request_timeout_ms(uint32_t ms);

// The folder of simulated boards ($PLATE_USB_DIR, else "<runtime>/usb"),
// created with mode 0700 and checked to be private. Empty (last error set)
// when it cannot be used.
std::string usb_sim_dir();

// The device paths of the interfaces of the class that are present, index
// order. False (last error set) when the enumeration itself fails; no device
// is success with an empty list.
bool usb_enumerate_interfaces(const GUID& interface_class, std::vector<std::string>& paths);
bool usb_interface_count(const GUID& interface_class, uint32_t& count);
// The path of interface `index`; false with kErrNoMoreItems (259) past the last.
bool usb_interface_path(const GUID& interface_class, uint32_t index, std::string& path);

// Opens a device path (read-write, overlapped allowed). Null with last error:
// kErrFileNotFound (2) nothing there or nobody listening, kErrAccessDenied (5)
// a socket of another user, kErrGenFailure (31) a board that refused the
// protocol version, kErrSemTimeout (121) a board that did not answer.
UsbHandle usb_open(const std::string& path);
// Opens interface `index` of the class; its path goes to `path` when given.
// Null with kErrNoMoreItems (259) past the last interface.
UsbHandle usb_open_interface(const GUID& interface_class, uint32_t index,
                             std::string* path = nullptr);
// Closes the handle. Transfers still pending on it complete with
// kErrOperationAborted before the call returns. False with kErrInvalidHandle
// for a handle that is not open.
bool usb_close(UsbHandle handle);

// Carries out one I/O control. `returned` receives the bytes written to `out`.
// Unknown codes fail with kErrInvalidFunction (1), malformed headers and
// buffers with kErrInvalidParameter (87), outputs too small with
// kErrInsufficientBuffer (122), a closed handle with kErrInvalidHandle (6).
bool device_io_control(UsbHandle handle, uint32_t code, const void* in, uint32_t in_size, void* out,
                       uint32_t out_size, uint32_t* returned, Completion* completion);

// The result of a transfer started with `completion`: bytes returned
// (header included) and true, or false with the transfer's error as last
// error (bytes then holds what moved before it ended). A transfer still
// running gives false with kErrIoIncomplete (996) unless `wait`.
bool get_overlapped_result(UsbHandle handle, Completion& completion, uint32_t* bytes, bool wait);

// Cancels the transfers that the calling thread started on the handle; they
// complete with kErrOperationAborted and the bytes moved so far. Does not
// wait for them.
bool cancel_io(UsbHandle handle);

} // namespace plat
