// The USB driver stand-in: handles, the decoding of the driver's I/O
// controls and the completion records of bulk transfers.
//
// A handle is a number in a process-wide table of open devices; each call
// looks its device up and keeps it alive (shared_ptr) while it runs, so a
// handle closed by another thread makes later calls fail with 6 but never
// frees a device under a running call.
//
// A device keeps the bulk transfers it has started (id -> record) under its
// mutex. A transfer is registered before the back end starts it and removed
// by finish(), which writes the caller's output buffer and completion record
// and then sets the record's event. Lock order: a device's mutex is never
// held while calling into its back end; the back end calls finish() without
// holding a lock of its own.
#include "platform/usb.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/sync.h"
#include "usb_backend.h"

namespace plat {
namespace usb_detail {
namespace {

// Guards the sink and stays held while the sink runs, so a sink must not call usb_log() or
// set_usb_log_sink() itself.
std::mutex g_log_mu;
UsbLogSink g_log_sink;
std::atomic<uint32_t> g_request_timeout_ms{5000};

// Little-endian and read byte by byte, so the address needs no alignment: the bytes 34 12 give
// 0x1234.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted by 24
    // as an int would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The fields of the transfer header that the driver reads.
struct TransferHeader {
    SetupPacket setup;
    uint32_t timeout_ms = 0;
    uint8_t endpoint = 0;
    uint32_t buffer_offset = 0;
    uint32_t buffer_length = 0;
};

// Reads up to byte 37 without a size check, so callers first compare the input size with
// kUsbTransferHeaderSize. The fields at 30 and 34 are not aligned, hence the byte-wise readers.
TransferHeader parse_header(const uint8_t* p) {
    TransferHeader h;
    h.setup.request_type = p[0];
    h.setup.request = p[1];
    h.setup.value = get16(p + 2);
    h.setup.index = get16(p + 4);
    h.setup.length = get16(p + 6);
    h.timeout_ms = get32(p + 8);
    h.endpoint = p[13];
    h.buffer_offset = get32(p + 30);
    h.buffer_length = get32(p + 34);
    return h;
}

// Pairs with the release stores of the status: a thread that sees a final status here also sees
// the byte count and the data written before it.
uint32_t load_status(Completion& c) {
    return std::atomic_ref<uint32_t>(c.status).load(std::memory_order_acquire);
}

} // namespace

void usb_log(const std::string& line) {
    std::lock_guard lock(g_log_mu);
    if (g_log_sink) {
        g_log_sink(line);
        return;
    }
    std::fprintf(stderr, "platform/usb: %s\n", line.c_str());
    std::fflush(stderr);
}

uint32_t request_timeout_ms() {
    return g_request_timeout_ms.load();
}

std::string braced(const GUID& id) {
    return "{" + uuid_to_string(id) + "}";
}

namespace {

// One open device. Callers enter through io_control(), overlapped_result() and
// cancel_calling_thread(), while the back end reports the end of each bulk transfer through
// finish(), possibly on another thread.
class Device final : public TransferSink {
public:
    explicit Device(std::string path) : path_(std::move(path)) {}
    ~Device() { close(); }

    bool open() {
        uint32_t error = 0;
        // rfind with position 0 tests for a prefix only; a path without it goes to the simulated
        // back end.
        if (path_.rfind(kLibusbPathPrefix, 0) == 0)
            backend_ = libusb_open_path(path_, *this, error);
        else
            backend_ = sim_open(path_, *this, error);
        if (!backend_) {
            // The general failure code stands in when the back end gave no reason, so a failed
            // open does not leave 0 as the last error.
            set_last_error(error ? error : kErrGenFailure);
            return false;
        }
        return true;
    }

    // closed_ is set first so that bulk() registers nothing new, then the back end is shut down,
    // then the leftovers are aborted. Later calls return at once, so usb_close() and the
    // destructor can both come here.
    void close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
        }
        // Called without the mutex because the back end may call finish(), which takes it. The
        // pointer is null when open() failed and the destructor runs.
        if (backend_) backend_->shutdown();
        // Whatever the back end did not end itself ends here, so that no
        // record stays pending after the handle is gone.
        std::vector<uint64_t> left;
        {
            // The ids are copied first because finish() locks the same mutex and erases from the
            // map being walked.
            std::lock_guard lock(mu_);
            for (const auto& [id, t] : pending_)
                left.push_back(id);
        }
        for (uint64_t id : left)
            finish(id, kErrOperationAborted, nullptr, 0);
    }

    void finish(uint64_t id, uint32_t status, const uint8_t* data, uint32_t bytes) override {
        Event* event = nullptr;
        {
            std::lock_guard lock(mu_);
            auto it = pending_.find(id);
            // The first finish() for an id wins. A completion, a cancel and a close may compete
            // for one transfer, and the later ones find no entry and leave the caller's memory
            // alone.
            if (it == pending_.end()) return;
            Pending& t = it->second;
            // Limits the copy below to the buffer range that bulk() checked, whatever count the
            // back end reports.
            if (bytes > t.length) bytes = t.length;
            if (t.out) {
                // The header comes from the copy taken at the start, so the caller's input buffer
                // is not read here.
                std::memcpy(t.out, t.header, kUsbTransferHeaderSize);
                if (data && bytes) std::memcpy(t.out + t.offset, data, bytes);
            }
            // The count runs from the start of the output buffer, not of the data: 20 bytes moved
            // with a buffer at offset 100 give 120. Without a buffer it is the header size alone.
            t.completion->bytes_done = (t.length ? t.offset : kUsbTransferHeaderSize) + bytes;
            // Fetched before the status is stored, since the store tells a polling caller that the
            // record is done. The byte count and data must likewise be written before it.
            event = t.completion->event;
            std::atomic_ref<uint32_t>(t.completion->status)
                .store(status, std::memory_order_release);
            pending_.erase(it);
            // The event is set under the lock so that a caller who frees the
            // record after get_overlapped_result cannot race with us.
            if (event) event->set();
        }
        // All waiters share one condition variable but wait for different records, so each one has
        // to wake and check its own.
        cv_.notify_all();
    }

    bool io_control(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                    uint32_t out_size, uint32_t* returned, Completion* completion);
    bool overlapped_result(Completion& c, uint32_t* bytes, bool wait);
    void cancel_calling_thread();

private:
    // What finish() needs to end a transfer. completion and out point into the caller's memory,
    // which must stay valid until the transfer has ended.
    struct Pending {
        // The serial of the thread that started the transfer; cancel_calling_thread() selects by
        // it.
        uint64_t issuer = 0;
        uint8_t endpoint = 0;
        Completion* completion = nullptr;
        uint8_t* out = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        uint8_t header[kUsbTransferHeaderSize] = {};
    };

    uint32_t endpoint0(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                       uint32_t& returned);
    bool bulk(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
              uint32_t* returned, Completion* completion);
    uint32_t simple(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                    uint32_t out_size, uint32_t& returned);
    // A snapshot only: the device may be closed right after it. bulk() therefore tests closed_
    // again under the lock that registers the transfer.
    bool is_closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::string path_;
    // Set by open() before the device enters the handle table and kept after shutdown(), so calls
    // still running during a close have an object to call.
    std::unique_ptr<Backend> backend_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<uint64_t, Pending> pending_;
    uint64_t next_id_ = 1;
    bool closed_ = false;
    // Holds the last state set through the power control, for the matching query; the back end is
    // not told.
    std::atomic<uint8_t> power_{kUsbPowerFullyOn};
};

// Runs a control transfer to its end before returning. The result is an error code, and returned
// is written only on success.
uint32_t Device::endpoint0(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                           uint32_t& returned) {
    if (!in || in_size < kUsbTransferHeaderSize || !out || out_size < kUsbTransferHeaderSize)
        return kErrInvalidParameter;
    const TransferHeader h = parse_header(in);
    // The top bit of the request type gives the direction: set means from device to host.
    const bool to_host = (h.setup.request_type & 0x80) != 0;
    // Added in 64 bits, because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits
    // and pass the range check.
    const uint64_t end = uint64_t{h.buffer_offset} + h.buffer_length;
    // Data from the device must fit the output buffer, data to the device must lie in the input
    // buffer. The offset may not reach into the header.
    if (h.buffer_length > 0 &&
        (h.buffer_offset < kUsbTransferHeaderSize || end > (to_host ? out_size : in_size)))
        return kErrInvalidParameter;
    if (h.setup.length > h.buffer_length) return kErrInvalidParameter;

    // The back end works on a separate copy, so the caller may pass the same memory as input and
    // output. Outgoing data must be taken before the output header is written.
    std::vector<uint8_t> data(h.setup.length);
    if (!to_host && h.setup.length) std::memcpy(data.data(), in + h.buffer_offset, h.setup.length);
    uint32_t moved = 0;
    const uint32_t err = backend_->control(h.setup, data.data(), h.timeout_ms, moved);
    if (err) return err;
    if (moved > h.setup.length) moved = h.setup.length;
    // memmove, since the two buffers may overlap without starting at the same address.
    if (out != in) std::memmove(out, in, kUsbTransferHeaderSize);
    if (to_host && moved) std::memcpy(out + h.buffer_offset, data.data(), moved);
    returned = (h.buffer_length ? h.buffer_offset : kUsbTransferHeaderSize) + moved;
    return 0;
}

// Checks the request, registers it, starts it, then either waits (no record given) or returns
// false with kErrIoPending, which means the transfer is under way.
bool Device::bulk(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                  uint32_t* returned, Completion* completion) {
    if (!in || in_size < kUsbTransferHeaderSize || !out || out_size < kUsbTransferHeaderSize) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    const TransferHeader h = parse_header(in);
    const bool is_in = h.endpoint == kUsbBulkInEndpoint;
    const uint64_t end = uint64_t{h.buffer_offset} + h.buffer_length;
    bool ok = h.endpoint == kUsbBulkOutEndpoint || is_in;
    if (h.buffer_length > 0)
        ok = ok && h.buffer_offset >= kUsbTransferHeaderSize && end <= (is_in ? out_size : in_size);
    // An IN transfer needs room for data and is capped in size; an OUT transfer may be empty.
    if (is_in) ok = ok && h.buffer_length > 0 && h.buffer_length <= kUsbMaxBulkInBytes;
    if (!ok) {
        set_last_error(kErrInvalidParameter);
        return false;
    }

    // Stands in for the caller's record in a blocking call. It lives on this stack, so the
    // function must not return while pending_ still points to it.
    Completion own;
    Completion& c = completion ? *completion : own;
    uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        // Tested under the lock that also adds the entry: either close() finds this transfer in
        // pending_, or this call sees closed_.
        if (closed_) {
            set_last_error(kErrInvalidHandle);
            return false;
        }
        id = next_id_++;
        Pending& t = pending_[id];
        t.issuer = thread_serial();
        t.endpoint = h.endpoint;
        t.completion = &c;
        t.out = out;
        t.offset = h.buffer_offset;
        t.length = h.buffer_length;
        std::memcpy(t.header, in, kUsbTransferHeaderSize);
        c.bytes_done = 0;
        // Must be in place before the back end starts, because finish() may store the final status
        // before start_bulk() has returned.
        std::atomic_ref<uint32_t>(c.status).store(kErrIoPending, std::memory_order_release);
        // The record's event is reset when the transfer starts.
        if (c.event) c.event->reset();
    }
    std::span<const uint8_t> out_data;
    if (!is_in && h.buffer_length) out_data = {in + h.buffer_offset, h.buffer_length};
    const uint32_t err =
        backend_->start_bulk(id, h.endpoint, out_data, is_in ? h.buffer_length : 0);
    // If the erase finds nothing, finish() has already filled the record, and the code goes on as
    // for a started transfer: a blocking caller reads that final status, any other gets
    // kErrIoPending.
    if (err) {
        std::lock_guard lock(mu_);
        // Not started: unless a close has ended it meanwhile, it never was.
        if (pending_.erase(id)) {
            std::atomic_ref<uint32_t>(c.status).store(err, std::memory_order_release);
            set_last_error(err);
            return false;
        }
    }
    if (!completion) {
        std::unique_lock lock(mu_);
        // No time limit applies here; the wait ends when finish() stores a status, which close()
        // also brings about.
        cv_.wait(lock, [&] { return load_status(own) != kErrIoPending; });
        if (returned) *returned = own.bytes_done;
        if (own.status) {
            set_last_error(own.status);
            return false;
        }
        return true;
    }
    if (returned) *returned = 0;
    set_last_error(kErrIoPending);
    return false;
}

// Handles the controls that need no transfer buffers. It returns an error code and sets returned
// only where output was written.
uint32_t Device::simple(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                        uint32_t out_size, uint32_t& returned) {
    auto put_text = [&](const std::string& text) -> uint32_t {
        if (!out || out_size == 0) return kErrInsufficientBuffer;
        // Text that does not fit is cut and still ends in a zero: 10 characters into 8 bytes copy
        // 7, and returned is 8.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(text.size()), out_size - 1);
        std::memcpy(out, text.data(), n);
        out[n] = 0;
        returned = n + 1;
        return 0;
    };
    auto endpoint_arg = [&](uint8_t& ep) -> bool {
        if (!in || in_size < 1) return false;
        ep = in[0];
        // Accepts endpoint 0 and the two bulk endpoints, so no other number reaches the back end.
        return ep == 0 || ep == kUsbBulkOutEndpoint || ep == kUsbBulkInEndpoint;
    };
    switch (code) {
    case kUsbIoctlGetDriverVersion:
    case kUsbIoctlGetHostControllerVersion: {
        if (!out || out_size < 4) return kErrInsufficientBuffer;
        const uint32_t v =
            code == kUsbIoctlGetDriverVersion ? kUsbDriverVersion : kUsbHostControllerVersion;
        // Written low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(v >> (8 * i));
        returned = 4;
        return 0;
    }
    case kUsbIoctlGetNumberOfEndpoints:
        if (!out || out_size < 1) return kErrInsufficientBuffer;
        out[0] = backend_->endpoint_count();
        returned = 1;
        return 0;
    case kUsbIoctlGetDevicePowerState:
        if (!out || out_size < 1) return kErrInsufficientBuffer;
        out[0] = power_.load();
        returned = 1;
        return 0;
    case kUsbIoctlSetDevicePowerState:
        if (!in || in_size < 1 || in[0] < 1 || in[0] > 4) return kErrInvalidParameter;
        power_.store(in[0]);
        // The output buffer is optional for this control; when there is one, it echoes the new
        // state.
        if (out && out_size >= 1) {
            out[0] = in[0];
            returned = 1;
        }
        return 0;
    case kUsbIoctlResetEndpoint: {
        uint8_t ep = 0;
        if (!endpoint_arg(ep)) return kErrInvalidParameter;
        return backend_->reset_endpoint(ep);
    }
    case kUsbIoctlAbortEndpoint: {
        uint8_t ep = 0;
        if (!endpoint_arg(ep)) return kErrInvalidParameter;
        return backend_->abort_endpoint(ep);
    }
    case kUsbIoctlResetParentPort:
        return backend_->reset_port();
    case kUsbIoctlGetDeviceName:
        return put_text(path_);
    case kUsbIoctlGetFriendlyName:
        return put_text(backend_->friendly_name());
    default:
        return kErrInvalidFunction;
    }
}

bool Device::io_control(uint32_t code, const uint8_t* in, uint32_t in_size, uint8_t* out,
                        uint32_t out_size, uint32_t* returned, Completion* completion) {
    if (returned) *returned = 0;
    if (is_closed()) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    // Bulk transfers leave here because bulk() fills the record and last error itself; the code
    // below would mark a pending record as done.
    if (code == kUsbIoctlBulkTransfer)
        return bulk(in, in_size, out, out_size, returned, completion);
    uint32_t moved = 0;
    const uint32_t err = code == kUsbIoctlEndpoint0Transfer
                             ? endpoint0(in, in_size, out, out_size, moved)
                             : simple(code, in, in_size, out, out_size, moved);
    if (returned) *returned = err ? 0 : moved;
    // A record given to a call that completes at once is completed too.
    if (completion) {
        completion->bytes_done = err ? 0 : moved;
        std::atomic_ref<uint32_t>(completion->status).store(err, std::memory_order_release);
        if (completion->event) completion->event->set();
    }
    // Success sets the last error to 0, so no older code is left behind.
    set_last_error(err);
    return err == 0;
}

// A finished record is answered without the lock or a look at pending_, which also covers records
// that io_control() completed at once.
bool Device::overlapped_result(Completion& c, uint32_t* bytes, bool wait) {
    if (load_status(c) == kErrIoPending) {
        if (!wait) {
            set_last_error(kErrIoIncomplete);
            return false;
        }
        std::unique_lock lock(mu_);
        bool known = false;
        // Looks for the record by its address. Waiting for one that no pending transfer points to
        // would never end.
        for (const auto& [id, t] : pending_)
            known = known || t.completion == &c;
        // The status is read again because the transfer may have finished, and left pending_,
        // between the first test and taking the lock.
        if (!known && load_status(c) == kErrIoPending) {
            set_last_error(kErrInvalidParameter); // not a transfer of this handle
            return false;
        }
        cv_.wait(lock, [&] { return load_status(c) != kErrIoPending; });
    }
    if (bytes) *bytes = c.bytes_done;
    const uint32_t status = load_status(c);
    set_last_error(status);
    return status == 0;
}

// Asks the back end to cancel and does not wait; the records are completed through finish(). Ids
// are gathered first because cancel() must run without the mutex. Some may have ended by then.
void Device::cancel_calling_thread() {
    const uint64_t self = thread_serial();
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, t] : pending_)
            if (t.issuer == self) ids.push_back(id);
    }
    for (uint64_t id : ids)
        backend_->cancel(id);
}

// The open handles. Handle values are never reused within the process.
std::mutex g_handles_mu;
std::unordered_map<uintptr_t, std::shared_ptr<Device>>& handles() {
    // Allocated once and never deleted, so devices still open at exit are not torn down along with
    // static objects.
    static auto* table = new std::unordered_map<uintptr_t, std::shared_ptr<Device>>;
    return *table;
}
// Guarded by g_handles_mu. It starts at 1 because a handle of 0 would equal the null that
// usb_open() returns on failure.
uintptr_t g_next_handle = 1;

std::shared_ptr<Device> find_device(UsbHandle handle) {
    std::lock_guard lock(g_handles_mu);
    auto it = handles().find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles().end()) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    return it->second;
}

} // namespace
} // namespace usb_detail

using namespace usb_detail;

// Waits for a log call in progress, so the old sink is no longer running for usb_log() once it is
// handed back.
UsbLogSink set_usb_log_sink(UsbLogSink sink) {
    std::lock_guard lock(g_log_mu);
    UsbLogSink old = std::move(g_log_sink);
    g_log_sink = std::move(sink);
    return old;
}

void set_usb_request_timeout_ms(uint32_t ms) {
    g_request_timeout_ms.store(ms);
}

bool usb_enumerate_interfaces(const GUID& interface_class, std::vector<std::string>& paths) {
    paths.clear();
    std::vector<std::string> real;
    // Simulated devices come first in the list, which fixes the indexes that usb_interface_path()
    // uses. If the second search fails, paths still holds them.
    if (!sim_enumerate(interface_class, paths)) return false;
    if (!libusb_enumerate(interface_class, real)) return false;
    paths.insert(paths.end(), real.begin(), real.end());
    set_last_error(0);
    return true;
}

bool usb_interface_count(const GUID& interface_class, uint32_t& count) {
    std::vector<std::string> paths;
    if (!usb_enumerate_interfaces(interface_class, paths)) return false;
    count = static_cast<uint32_t>(paths.size());
    return true;
}

bool usb_interface_path(const GUID& interface_class, uint32_t index, std::string& path) {
    std::vector<std::string> paths;
    // The list is built anew on each call, so an index may name another device once devices come
    // or go.
    if (!usb_enumerate_interfaces(interface_class, paths)) return false;
    if (index >= paths.size()) {
        set_last_error(kErrNoMoreItems);
        return false;
    }
    path = paths[index];
    return true;
}

UsbHandle usb_open(const std::string& path) {
    auto device = std::make_shared<Device>(path);
    // Opened before it enters the table, so no other thread can reach a half-open device and a
    // failed one uses up no handle value.
    if (!device->open()) return nullptr;
    std::lock_guard lock(g_handles_mu);
    const uintptr_t value = g_next_handle++;
    handles().emplace(value, std::move(device));
    set_last_error(0);
    return reinterpret_cast<UsbHandle>(value);
}

UsbHandle usb_open_interface(const GUID& interface_class, uint32_t index, std::string* path) {
    std::string p;
    if (!usb_interface_path(interface_class, index, p)) return nullptr;
    UsbHandle h = usb_open(p);
    // path is written only when the open succeeded.
    if (h && path) *path = p;
    return h;
}

bool usb_close(UsbHandle handle) {
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(g_handles_mu);
        auto it = handles().find(reinterpret_cast<uintptr_t>(handle));
        if (it == handles().end()) {
            set_last_error(kErrInvalidHandle);
            return false;
        }
        // Taken out of the table first, so a second close of the same handle fails. The table lock
        // is released before close(), which may take time and would hold up calls on other
        // handles.
        device = std::move(it->second);
        handles().erase(it);
    }
    device->close();
    set_last_error(0);
    return true;
}

bool device_io_control(UsbHandle handle, uint32_t code, const void* in, uint32_t in_size, void* out,
                       uint32_t out_size, uint32_t* returned, Completion* completion) {
    if (returned) *returned = 0;
    auto device = find_device(handle);
    if (!device) return false;
    return device->io_control(code, static_cast<const uint8_t*>(in), in_size,
                              static_cast<uint8_t*>(out), out_size, returned, completion);
}

// Needs a handle that is still open: after usb_close() it fails with kErrInvalidHandle, even for a
// record that has been completed.
bool get_overlapped_result(UsbHandle handle, Completion& completion, uint32_t* bytes, bool wait) {
    auto device = find_device(handle);
    if (!device) return false;
    return device->overlapped_result(completion, bytes, wait);
}

// Affects only transfers started by the calling thread, and succeeds even when there are none.
bool cancel_io(UsbHandle handle) {
    auto device = find_device(handle);
    if (!device) return false;
    device->cancel_calling_thread();
    set_last_error(0);
    return true;
}

} // namespace plat
