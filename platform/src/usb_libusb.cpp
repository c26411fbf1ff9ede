// The real-board back end of the USB driver stand-in, over libusb-1.0.
//
// Which devices belong to an interface class is configured, as a driver's
// installation would register them: PLATE_USB_IDS="guid=vvvv:pppp,..." lists
// vendor and product ids (hexadecimal) per interface GUID (braces optional,
// any case). A class with no entry has no real devices, and libusb is not
// even started for it.
//
// One libusb context serves the process. Each open device has its own event
// thread, which runs libusb's event handling (and so the transfer call-backs)
// until the device is shut down. Bulk transfers are asynchronous libusb
// transfers on buffers of their own; a call-back removes its transfer from
// the device's table under the device's lock and then reports it. Endpoint-0
// transfers are synchronous libusb control transfers; shutdown waits for the
// synchronous calls under way before it closes the handle.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/error.h"
#include "platform/usb.h"
#include "usb_backend.h"

namespace plat::usb_detail {
namespace {

// One pairing of an interface class with a vendor and a product id. A class served by several
// kinds of device has several entries.
struct IdEntry {
    GUID guid;
    uint16_t vendor;
    uint16_t product;
};

// Strips spaces and tabs, nothing else, from both ends; a string made up of them gives an empty
// one. For " ab " b is 1 and e is 2, so two characters are kept.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Takes one to four hexadecimal digits of either case, with no prefix or sign, so the value fits
// 16 bits. "1a2B" runs through 1, 26 and 418 to 6699. On failure `v` keeps its old value.
bool parse_hex16(const std::string& s, uint16_t& v) {
    if (s.empty() || s.size() > 4) return false;
    unsigned value = 0;
    for (char ch : s) {
        int d = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    v = static_cast<uint16_t>(value);
    return true;
}

// The entries of PLATE_USB_IDS; malformed ones are logged and skipped.
std::vector<IdEntry> configured_ids() {
    std::vector<IdEntry> out;
    const char* v = std::getenv("PLATE_USB_IDS");
    if (!v) return out;
    const std::string text = v;
    size_t start = 0;
    // After the last item `start` is one past the size, which ends the loop. A trailing comma
    // leaves it equal to the size; substr then gives an empty item, which is skipped without a log
    // line.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;
        IdEntry e{};
        const auto eq = item.find('=');
        // Searching from the '=' on puts the colon behind it, so that the length colon - eq - 1
        // below cannot wrap around.
        const auto colon = item.find(':', eq == std::string::npos ? 0 : eq);
        bool ok = eq != std::string::npos && colon != std::string::npos;
        if (ok) {
            std::string g = trim(item.substr(0, eq));
            // 38 is the 36 characters of the GUID text plus the two braces.
            if (g.size() == 38 && g.front() == '{' && g.back() == '}') g = g.substr(1, 36);
            // The chain stops at the first part that fails and can leave `e` half filled, so `e`
            // is stored only when all three parts were read.
            ok = uuid_from_string(g, e.guid) == 0 &&
                 parse_hex16(trim(item.substr(eq + 1, colon - eq - 1)), e.vendor) &&
                 parse_hex16(trim(item.substr(colon + 1)), e.product);
        }
        if (ok)
            out.push_back(e);
        else
            usb_log("PLATE_USB_IDS: entry \"" + item + "\" ignored (guid=vvvv:pppp expected)");
    }
    return out;
}

// Pads with zeros to four lower-case digits: 5 gives "0005".
std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04x", v);
    return buf;
}

// The process's libusb context, started on first use; null when libusb
// cannot start (then there are no real devices).
libusb_context* context() {
    static std::mutex mu;
    static libusb_context* ctx = nullptr;
    // Makes a failed start final: later calls return null without a second attempt or log line.
    static bool tried = false;
    std::lock_guard lock(mu);
    if (!tried) {
        tried = true;
        const int rc = libusb_init(&ctx);
        if (rc != 0) {
            usb_log(std::string("libusb could not start: ") + libusb_error_name(rc));
            ctx = nullptr;
        }
    }
    return ctx;
}

// Codes without a case of their own end as a general failure. Some libusb calls return a byte
// count as a positive value; that must be taken out before, as control() does.
uint32_t error_of(int rc) {
    switch (rc) {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_TIMEOUT:
        return kErrSemTimeout;
    case LIBUSB_ERROR_PIPE:
        return kErrGenFailure;
    case LIBUSB_ERROR_OVERFLOW:
        return kErrCrc;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return kErrDeviceNotConnected;
    case LIBUSB_ERROR_ACCESS:
        return kErrAccessDenied;
    case LIBUSB_ERROR_BUSY:
        return kErrBusy;
    case LIBUSB_ERROR_NO_MEM:
        return kErrNotEnoughMemory;
    case LIBUSB_ERROR_INVALID_PARAM:
        return kErrInvalidParameter;
    case LIBUSB_ERROR_INTERRUPTED:
        return kErrOperationAborted;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return kErrNotSupported;
    default:
        return kErrGenFailure;
    }
}

// The same mapping for the end of an asynchronous transfer, which libusb reports in a separate
// enumeration. Cancellation by cancel(), abort_endpoint() or shutdown() arrives here as
// LIBUSB_TRANSFER_CANCELLED.
uint32_t error_of_status(libusb_transfer_status s) {
    switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_CANCELLED:
        return kErrOperationAborted;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return kErrSemTimeout;
    case LIBUSB_TRANSFER_STALL:
        return kErrGenFailure;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return kErrDeviceNotConnected;
    case LIBUSB_TRANSFER_OVERFLOW:
        return kErrCrc;
    default:
        return kErrGenFailure;
    }
}

// Bus 1, address 5 gives "libusb:001:005", the form libusb_open_path() reads back. The address is
// assigned when a device is attached, so a path does not outlast unplugging.
std::string path_of(libusb_device* dev) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s%03u:%03u", kLibusbPathPrefix,
                  static_cast<unsigned>(libusb_get_bus_number(dev)),
                  static_cast<unsigned>(libusb_get_device_address(dev)));
    return buf;
}

// Takes over an open handle on which interface 0 is claimed; shutdown() gives both back.
// Synchronous calls are counted in users_, bulk transfers are listed in transfers_, and the handle
// may go only when both are empty.
class LibusbBackend final : public Backend {
public:
    LibusbBackend(libusb_context* ctx, libusb_device_handle* handle, TransferSink& sink)
        : ctx_(ctx), handle_(handle), sink_(sink) {
        // Started in the body because the loop reads stop_, which is declared, and so initialised,
        // after events_. The context is shared by the open devices, so this loop can run their
        // call-backs too; done() therefore finds its object through the transfer.
        events_ = std::thread([this] {
            while (!stop_.load()) {
                // Waits at most 100,000 microseconds, so stop_ is looked at about ten times a
                // second even without USB traffic.
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            }
        });
    }
    ~LibusbBackend() override { shutdown(); }

    uint32_t control(const SetupPacket& s, uint8_t* data, uint32_t timeout_ms,
                     uint32_t& transferred) override {
        transferred = 0;
        Use use(*this);
        if (!use) return kErrOperationAborted;
        const int rc = libusb_control_transfer(handle_, s.request_type, s.request, s.value, s.index,
                                               data, s.length, timeout_ms);
        // A negative result is an error; zero or more is the count of data bytes, which may be
        // below s.length for a short answer. libusb takes a time-out of 0 as no limit.
        if (rc < 0) return error_of(rc);
        transferred = static_cast<uint32_t>(rc);
        return 0;
    }

    uint32_t start_bulk(uint64_t id, uint8_t endpoint, std::span<const uint8_t> out_data,
                        uint32_t in_length) override {
        // Bit 7 of an endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
        const bool in = (endpoint & 0x80) != 0;
        auto x = std::make_unique<Transfer>();
        x->owner = this;
        x->id = id;
        x->endpoint = endpoint;
        x->in = in;
        // The buffer must live until the call-back, so OUT data is copied and the caller's memory
        // is not needed after the return.
        if (in)
            x->buffer.resize(in_length);
        else
            x->buffer.assign(out_data.begin(), out_data.end());
        // libusb takes the length as an int. The check comes before the libusb transfer is
        // allocated, so nothing has to be freed by hand here.
        if (x->buffer.size() > static_cast<size_t>(INT32_MAX)) return kErrInvalidParameter;
        x->transfer = libusb_alloc_transfer(0);
        if (!x->transfer) return kErrNotEnoughMemory;
        // The last argument, 0, sets no time-out: the transfer ends by completion, error or
        // cancellation. `x` travels as user data and comes back in done().
        libusb_fill_bulk_transfer(x->transfer, handle_, endpoint, x->buffer.data(),
                                  static_cast<int>(x->buffer.size()), &LibusbBackend::done, x.get(),
                                  0);
        // Held from the submit to the table entry. The call-back can run on an event thread before
        // emplace, but it needs this lock to remove its entry, so it cannot erase too early or
        // free the object before release().
        std::lock_guard lock(mu_);
        if (stopping_) {
            libusb_free_transfer(x->transfer);
            return kErrOperationAborted;
        }
        const int rc = libusb_submit_transfer(x->transfer);
        // A transfer that was not submitted gets no call-back, so it is freed here and the error
        // is the only report.
        if (rc != 0) {
            libusb_free_transfer(x->transfer);
            return error_of(rc);
        }
        // From here on done() owns the object; the table merely points to it. Ids must be unique
        // among the transfers under way, since emplace keeps an older entry of the same id.
        Transfer* raw = x.release();
        transfers_.emplace(id, raw);
        return 0;
    }

    void cancel(uint64_t id) override {
        std::lock_guard lock(mu_);
        auto it = transfers_.find(id);
        // An entry found under the lock still has its libusb transfer, because done() erases the
        // entry before it frees the transfer. An unknown or finished id is ignored.
        if (it != transfers_.end()) libusb_cancel_transfer(it->second->transfer);
    }

    uint32_t abort_endpoint(uint8_t endpoint) override {
        std::unique_lock lock(mu_);
        for (auto& [id, x] : transfers_)
            if (x->endpoint == endpoint) libusb_cancel_transfer(x->transfer);
        // The wait gives up the lock so that done() can empty the table. Since done() reports
        // before it erases, a return of 0 means the sink has heard of those transfers. After a
        // time-out the rest stay listed and are reported later.
        const bool ended = cv_.wait_for(lock, std::chrono::milliseconds(request_timeout_ms()), [&] {
            return std::none_of(transfers_.begin(), transfers_.end(),
                                [&](const auto& kv) { return kv.second->endpoint == endpoint; });
        });
        return ended ? uint32_t{0} : uint32_t{kErrSemTimeout};
    }

    uint32_t reset_endpoint(uint8_t endpoint) override {
        Use use(*this);
        return use ? error_of(libusb_clear_halt(handle_, endpoint)) : kErrOperationAborted;
    }

    uint32_t reset_port() override {
        Use use(*this);
        // libusb answers NOT_FOUND when the device has to be found anew after the reset;
        // error_of() turns that into kErrDeviceNotConnected.
        return use ? error_of(libusb_reset_device(handle_)) : kErrOperationAborted;
    }

    // Counts the endpoints of the first setting of the first interface; the descriptor's number
    // leaves out endpoint 0. A device being shut down or without a readable configuration gives 0.
    uint8_t endpoint_count() override {
        Use use(*this);
        if (!use) return 0;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(handle_), &config) != 0) return 0;
        uint8_t n = 0;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
            n = config->interface[0].altsetting[0].bNumEndpoints;
        libusb_free_config_descriptor(config);
        return n;
    }

    std::string friendly_name() override {
        Use use(*this);
        if (!use) return {};
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(libusb_get_device(handle_), &d);
        unsigned char text[128] = {};
        // An index of 0 means the device has no product string. Then, or when reading it fails,
        // the name is made from the ids, as in "USB device 1a2b:0005".
        if (d.iProduct &&
            libusb_get_string_descriptor_ascii(handle_, d.iProduct, text, sizeof(text)) > 0)
            return reinterpret_cast<char*>(text);
        return "USB device " + hex4(d.idVendor) + ":" + hex4(d.idProduct);
    }

    // Must not be called from inside finish(): the transfer being reported is still in the table,
    // so the wait below would not end. A later call, such as the destructor's, returns at once.
    void shutdown() override {
        {
            std::unique_lock lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            for (auto& [id, x] : transfers_)
                libusb_cancel_transfer(x->transfer);
            // libusb owns a submitted transfer (its buffer and this object)
            // until its call-back has run, and a cancelled transfer always
            // gets one: wait for all of them before the handle goes.
            cv_.wait(lock, [&] { return transfers_.empty() && users_ == 0; });
        }
        // The event thread has to run until the table is empty, because the call-backs are what
        // empties it. It is joined before the handle is closed, so it no longer works for this
        // device then.
        stop_.store(true);
        events_.join();
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }

private:
    // Keeps the device handle open while a synchronous call uses it.
    class Use {
    public:
        // Counts the caller in unless shutdown has begun; the two are decided under one lock, so
        // shutdown() either sees the user or turns it away. The lock is not kept during the USB
        // call, so cancel() can go on meanwhile.
        explicit Use(LibusbBackend& b) : b_(b) {
            std::lock_guard lock(b_.mu_);
            ok_ = !b_.stopping_;
            if (ok_) ++b_.users_;
        }
        ~Use() {
            if (!ok_) return;
            std::lock_guard lock(b_.mu_);
            --b_.users_;
            // abort_endpoint() waits on the same condition variable, so it wakes too and checks
            // its own condition again.
            b_.cv_.notify_all();
        }
        explicit operator bool() const { return ok_; }

    private:
        LibusbBackend& b_;
        bool ok_ = false;
    };

    // Owned by start_bulk() until the submit succeeds, then by libusb's user data, and by done()
    // at the end.
    struct Transfer {
        LibusbBackend* owner = nullptr;
        uint64_t id = 0;
        uint8_t endpoint = 0;
        bool in = false;
        libusb_transfer* transfer = nullptr;
        std::vector<uint8_t> buffer;
    };

    static void LIBUSB_CALL done(libusb_transfer* t) {
        std::unique_ptr<Transfer> x(static_cast<Transfer*>(t->user_data));
        LibusbBackend* self = x->owner;
        // A transfer that failed or was cancelled may have moved part of its data; that count is
        // reported along with the error.
        const uint32_t bytes = t->actual_length > 0 ? static_cast<uint32_t>(t->actual_length) : 0;
        // Reported before it leaves the table, so that shutdown(), which
        // waits for an empty table, returns after the last report.
        self->sink_.finish(x->id, error_of_status(t->status), x->in ? x->buffer.data() : nullptr,
                           bytes);
        {
            std::lock_guard lock(self->mu_);
            self->transfers_.erase(x->id);
            self->cv_.notify_all();
        }
        // Freed after the entry is gone, so cancel() cannot reach a freed transfer. The object and
        // its buffer go when `x` leaves scope.
        libusb_free_transfer(t);
    }

    libusb_context* ctx_;
    libusb_device_handle* handle_;
    TransferSink& sink_;
    std::thread events_;
    std::atomic<bool> stop_{false};
    // Guards transfers_, stopping_ and users_. stop_ is atomic instead, because the event loop
    // reads it without the lock.
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<uint64_t, Transfer*> transfers_;
    // Turns new work away from the start of shutdown; stop_ ends the event loop later, once the
    // old work is done.
    bool stopping_ = false;
    unsigned users_ = 0;
};

} // namespace

// Gives true even when no device is found or libusb cannot start; `paths` then stays as it was.
bool libusb_enumerate(const GUID& interface_class, std::vector<std::string>& paths) {
    std::vector<IdEntry> ids;
    for (const auto& e : configured_ids())
        if (e.guid == interface_class) ids.push_back(e);
    if (ids.empty()) return true;
    std::string wanted;
    for (const auto& e : ids)
        wanted += (wanted.empty() ? "" : ", ") + hex4(e.vendor) + ":" + hex4(e.product);

    libusb_context* ctx = context();
    // The key is bus * 256 + address, so the result is in bus order whatever order libusb lists:
    // bus 1, address 5 gives 261 and bus 2, address 1 gives 513.
    std::vector<std::pair<uint16_t, std::string>> found; // bus-address key, path
    if (ctx) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            const bool match = std::any_of(ids.begin(), ids.end(), [&](const IdEntry& e) {
                return e.vendor == d.idVendor && e.product == d.idProduct;
            });
            if (match)
                found.emplace_back(static_cast<uint16_t>(libusb_get_bus_number(list[i]) << 8 |
                                                         libusb_get_device_address(list[i])),
                                   path_of(list[i]));
        }
        // A negative n is an error and leaves no list to free. The 1 also drops the list's
        // references to the devices; the paths are plain text and outlive them.
        if (n >= 0) libusb_free_device_list(list, 1);
    }
    if (found.empty())
        usb_log("no USB device " + wanted + " present for interface " + braced(interface_class));
    std::sort(found.begin(), found.end());
    for (auto& f : found)
        paths.push_back(std::move(f.second));
    return true;
}

std::unique_ptr<Backend> libusb_open_path(const std::string& path, TransferSink& sink,
                                          uint32_t& error) {
    // The answer for the early returns below: a malformed path or a missing libusb looks like a
    // device that is not there.
    error = kErrFileNotFound;
    unsigned bus = 0, address = 0;
    char tail = 0;
    // The path must begin with the prefix, which is skipped unchecked. `tail` catches extra text:
    // "001:005" fills two fields and passes, "001:005x" fills three and is refused.
    if (std::sscanf(path.c_str() + std::strlen(kLibusbPathPrefix), "%3u:%3u%c", &bus, &address,
                    &tail) != 2)
        return nullptr;
    libusb_context* ctx = context();
    if (!ctx) return nullptr;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* handle = nullptr;
    // Stays in place when no device matches or the list cannot be read, so both cases take the
    // error branch below.
    int rc = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_bus_number(list[i]) == bus &&
            libusb_get_device_address(list[i]) == address) {
            rc = libusb_open(list[i], &handle);
            break;
        }
    }
    // An opened handle keeps its own reference to the device, so the list can go before the handle
    // is used.
    if (n >= 0) libusb_free_device_list(list, 1);
    if (rc != 0) {
        // A device that has gone counts as a missing file here, not as the kErrDeviceNotConnected
        // that error_of() would give.
        error = rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NO_DEVICE ? kErrFileNotFound
                                                                             : error_of(rc);
        usb_log(path + ": cannot open (" + libusb_error_name(rc) + ")");
        return nullptr;
    }
    // Lets the claim below take the interface from a kernel driver, which gets it back on release.
    // The result is not checked: where this is unsupported, the claim decides.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    rc = libusb_claim_interface(handle, 0);
    if (rc != 0) {
        usb_log(path + ": cannot claim interface 0 (" + libusb_error_name(rc) + ")");
        // No back end owns the handle yet, so it is closed here; after make_unique below,
        // shutdown() does it.
        libusb_close(handle);
        error = error_of(rc);
        return nullptr;
    }
    error = 0;
    return std::make_unique<LibusbBackend>(ctx, handle, sink);
}

} // namespace plat::usb_detail
