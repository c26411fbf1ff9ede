#pragma once
// The back-end interface of the USB driver stand-in (usb.cpp holds the
// handles, decodes the I/O controls and keeps the completion records; a back
// end moves the transfers).
//
// Threads: control() and the other synchronous calls block the calling
// thread. start_bulk() returns at once; the back end reports the end of each
// started transfer exactly once through TransferSink::finish(), from its own
// thread or from the caller's, never while holding a lock of its own.
// shutdown() returns after the last finish() call; nothing is reported later.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/uuid.h"

namespace plat::usb_detail {

class TransferSink {
public:
    // `status` is 0 or an error number; `bytes` data bytes moved; `data` the
    // bytes received by an IN transfer (null for OUT).
    virtual void finish(uint64_t id, uint32_t status, const uint8_t* data, uint32_t bytes) = 0;

protected:
    ~TransferSink() = default;
};

struct SetupPacket {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // One endpoint-0 transfer. `data` holds setup.length bytes: those to send
    // (host to device) or the room for the answer. Returns 0 or an error;
    // `transferred` gets the data bytes moved.
    virtual uint32_t control(const SetupPacket& setup, uint8_t* data, uint32_t timeout_ms,
                             uint32_t& transferred) = 0;
    // Starts a bulk transfer: OUT sends `out_data`, IN asks for `in_length`
    // bytes. 0 when started, else an error (and no finish() for it).
    virtual uint32_t start_bulk(uint64_t id, uint8_t endpoint, std::span<const uint8_t> out_data,
                                uint32_t in_length) = 0;
    // Asks for a started transfer to end early (it finishes with 995).
    virtual void cancel(uint64_t id) = 0;
    // Ends every transfer on the endpoint with 995.
    virtual uint32_t abort_endpoint(uint8_t endpoint) = 0;
    virtual uint32_t reset_endpoint(uint8_t endpoint) = 0;
    virtual uint32_t reset_port() = 0;
    virtual uint8_t endpoint_count() = 0;
    virtual std::string friendly_name() = 0;
    // Ends every started transfer with 995 and stops the back end's threads.
    virtual void shutdown() = 0;
};

// Writes one log line through the sink of set_usb_log_sink.
void usb_log(const std::string& line);
uint32_t request_timeout_ms();

// Win32-shaped GUID text, braced, lower case.
std::string braced(const GUID& id);

// Simulated boards (usb_sim.cpp).
bool sim_enumerate(const GUID& interface_class, std::vector<std::string>& paths);
std::unique_ptr<Backend> sim_open(const std::string& path, TransferSink& sink, uint32_t& error);

// Real boards through libusb (usb_libusb.cpp). Paths start with this prefix.
constexpr const char* kLibusbPathPrefix = "libusb:";
bool libusb_enumerate(const GUID& interface_class, std::vector<std::string>& paths);
std::unique_ptr<Backend> libusb_open_path(const std::string& path, TransferSink& sink,
                                          uint32_t& error);

} // namespace plat::usb_detail
