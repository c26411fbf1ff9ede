/*
 * Simulates a USB controller chip: its RAM and boot load, control requests on endpoint 0, and two
 * bulk endpoints that pass data to and from the FIFO. control() sorts requests into standard,
 * memory or page handling, then trims the answer and records the setup packet. Bulk transfers wait
 * in outs_ and ins_; advance() turns elapsed time into a byte budget, move_data() spends it
 * through the packet buffers ep2_ and ep6_, and the transfers it completes collect in completed_
 * until take_completed(). Page requests go unanswered while the CPU is held.
 */
#include "platesetter/usb_chip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platesetter/board_logic.h"
#include "platesetter/clock.h"
#include "platesetter/eeprom.h"
#include "platesetter/fifo.h"
#include "platesetter/pages.h"

namespace psim {

namespace {

constexpr uint16_t kVendorId = 0x5A44;
constexpr uint16_t kProductId = 0x0301;
constexpr uint16_t kDeviceRelease = 0x0100;
constexpr char kBuildStamp[] = "1412261030"; // 14.12.26 10:30
constexpr uint8_t kFirmwareVersion = 0x12;   // major 2 (low nibble), minor 1
constexpr uint8_t kEepromId = 1;
constexpr uint64_t kNsPerTick = 62500; // the chip's 62.5 us tick

constexpr uint8_t kDescDevice = 1, kDescConfiguration = 2, kDescString = 3, kDescQualifier = 6,
                  kDescOtherSpeed = 7;

// USB descriptors carry 16-bit fields low byte first, unlike the status page below, which is
// big-endian.
void put_le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// The first byte is the descriptor's whole length, 2 + 2 * units: ten units give 22. It is a
// single byte, so 126 units are the most it can describe.
std::vector<uint8_t> string_descriptor(const std::u16string& units) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units.size()), kDescString};
    for (char16_t u : units)
        put_le16(d, static_cast<uint16_t>(u));
    return d;
}

std::vector<uint8_t> string_descriptor(const std::string& text) {
    std::u16string units;
    // The cast through uint8_t keeps a byte above 0x7F from being sign-extended into a 0xFFxx
    // unit.
    for (char c : text)
        units.push_back(static_cast<uint8_t>(c));
    return string_descriptor(units);
}

// The total length of 32 is the sum of the parts: 9 for the configuration, 9 for the interface and
// 7 for each of the two endpoints. Adding an endpoint means changing both that total and the
// endpoint count in the interface descriptor.
std::vector<uint8_t> configuration(uint8_t type, uint16_t max_packet) {
    std::vector<uint8_t> d{9, type, 32, 0, 1, 1, 0, 0xC0, 50};
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xFF, 0, 0, 0});
    for (uint8_t address : {uint8_t{0x02}, uint8_t{0x86}}) {
        d.insert(d.end(), {7, 5, address, 2});
        put_le16(d, max_packet);
        d.push_back(0);
    }
    return d;
}

ControlAnswer stall() {
    return {};
}
ControlAnswer no_answer() {
    return {ControlAnswer::Kind::None, {}};
}
ControlAnswer answer(std::vector<uint8_t> data) {
    return {ControlAnswer::Kind::Data, std::move(data)};
}

} // namespace

UsbChip::UsbChip(SimClock& clock, Eeprom& eeprom, Fifo& fifo, BoardLogic& logic,
                 const PageRegistry& pages)
    : clock_(clock), eeprom_(eeprom), fifo_(fifo), logic_(logic), pages_(pages) {
    // ep2_room() bounds what move_data() inserts, so ep2_ stays within this capacity and its
    // inserts do not reallocate.
    ep2_.reserve(kPacket * kPacketsPerEndpoint);
}

void UsbChip::set_serial(const std::u16string& ten_units) {
    serial_ = ten_units;
}

// Clears the RAM, loads the EEPROM image if its first byte is 0xC2, and then starts the firmware
// state in either case.
void UsbChip::power_up() {
    ram_.fill(0);
    const auto& image = eeprom_.contents();
    if (image[0] == 0xC2) {
        // The loader copies the code records into RAM up to the record that
        // releases CPUCS; a broken record ends the load.
        uint32_t pos = 8;
        while (pos + 4 <= Eeprom::kSize) {
            const uint8_t* r = image.data() + pos;
            // A record has a 4-byte header, a 10-bit length and a 16-bit address, both high byte
            // first, followed by its data. The header 01 00 02 00 means 256 bytes for address
            // 0x0200, and the next record starts 260 bytes further on.
            uint32_t length = static_cast<uint32_t>(r[0] & 3) << 8 | r[1];
            uint32_t address = static_cast<uint32_t>(r[2]) << 8 | r[3];
            // This check comes before the look at r[4], which is a data byte and exists only if
            // the record has a length and lies within the image.
            if (length == 0 || pos + 4 + length > Eeprom::kSize) break;
            if (length == 1 && address == kCpucs && r[4] == 0) break;
            if (address + length > ram_.size()) break;
            std::memcpy(ram_.data() + address, r + 4, length);
            pos += 4 + length;
        }
        // An earlier, longer record may have covered this address, and a load that broke off had
        // no releasing record, so the byte is set to its released value here.
        ram_[kCpucs] = 0;
    }
    // Zeroed first, so the count is 1 after power-up and grows with each later restart through
    // write_ram().
    ipl_count_ = 0;
    initial_program_load();
}

// Resets what the firmware counts from its start: the uptime origin, the last setup packet and the
// setup and error counts. RAM, packet buffers, queued transfers and the selected configuration are
// left alone.
void UsbChip::initial_program_load() {
    ipl_ns_ = clock_.now_ns();
    ++ipl_count_;
    temperature_at_ipl_ = temperature_;
    last_setup_.fill(0);
    setup_count_ = 0;
    error_count_ = 0;
}

// ---- endpoint 0 -------------------------------------------------------------

ControlAnswer UsbChip::control(const Setup& setup, const uint8_t* data, uint32_t length) {
    ControlAnswer result;
    // Bits 5 and 6 hold the request type, 0 for standard and 2 for vendor: 0xC0 gives 2. A request
    // that none of the branches below takes keeps the default answer, which is the one stall()
    // returns.
    uint8_t type = (setup.request_type >> 5) & 3;
    bool out = !(setup.request_type & 0x80);
    // A data stage that does not match the setup packet stalls.
    bool matching = out ? length == setup.length : length == 0;
    if (!matching)
        result = stall();
    else if (type == 0)
        result = standard_request(setup, data, length);
    else if (type == 2 && (setup.request == 0xA0 || setup.request == 0xA2))
        result = memory_request(setup, data, length);
    else if (type == 2 && setup.request == 0xB0)
        result = page_request(setup, data, length);

    // Only stalls count as errors; a request left without an answer does not.
    if (result.kind == ControlAnswer::Kind::Stall) ++error_count_;
    if (result.kind == ControlAnswer::Kind::Data && (setup.request_type & 0x80)) {
        // The handlers build their full answer and the cut to the host's length happens here: a
        // host asking for 8 bytes of the 18-byte device descriptor gets the first 8.
        if (result.data.size() > setup.length) result.data.resize(setup.length);
        bool chosen =
            short_ep0_page_ < 0 || (setup.request == 0xB0 && setup.value == short_ep0_page_);
        // The short_ep0 knob cuts the answer further. With short_ep0_page_ negative it applies to
        // every IN request, otherwise only to reads of that one page. A value of 10 turns the
        // 64-byte status page into 10 bytes, and 0 into an empty answer.
        if (short_ep0_ >= 0 && chosen && result.data.size() > static_cast<size_t>(short_ep0_))
            result.data.resize(static_cast<size_t>(short_ep0_));
    }
    // This is tested after the request has run. The write that releases the CPU resets the
    // counters inside write_ram() and is then recorded here as setup number 1, while the write
    // that holds the CPU is not recorded. It also means a read of the status page reports the
    // setup packet before its own.
    if (!held()) {
        last_setup_ = {setup.request_type,
                       setup.request,
                       static_cast<uint8_t>(setup.value),
                       static_cast<uint8_t>(setup.value >> 8),
                       static_cast<uint8_t>(setup.index),
                       static_cast<uint8_t>(setup.index >> 8),
                       static_cast<uint8_t>(setup.length),
                       static_cast<uint8_t>(setup.length >> 8)};
        ++setup_count_;
    }
    return result;
}

ControlAnswer UsbChip::standard_request(const Setup& setup, const uint8_t* data, uint32_t length) {
    bool in = setup.request_type & 0x80;
    uint8_t recipient = setup.request_type & 3;
    switch (setup.request) {
    case 0: // GET_STATUS
        if (!in) return stall();
        // Bit 0 says self-powered and agrees with the 0xC0 attributes in configuration().
        // Interfaces and endpoints report 0, so no endpoint is ever shown as halted.
        return answer({static_cast<uint8_t>(recipient == 0 ? 1 : 0), 0});
    case 6: // GET_DESCRIPTOR
        if (!in || recipient != 0) return stall();
        return descriptor(setup);
    case 8: // GET_CONFIGURATION
        if (!in || recipient != 0) return stall();
        return answer({configuration_});
    case 9: // SET_CONFIGURATION
        // The one configuration has the value 1, and 0 means unconfigured; anything higher stalls
        // and leaves configuration_ as it was.
        if (in || recipient != 0 || setup.value > 1) return stall();
        configuration_ = static_cast<uint8_t>(setup.value);
        return answer({});
    default:
        return stall();
    }
}

// The high byte of the value is the type and the low byte the index, so 0x0302 asks for string 2.
// For the device, qualifier and configuration types, indexes 0 and 1 give the same answer and
// higher ones stall.
ControlAnswer UsbChip::descriptor(const Setup& setup) const {
    uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    uint8_t index = static_cast<uint8_t>(setup.value);
    switch (type) {
    case kDescDevice: {
        if (index > 1) return stall();
        std::vector<uint8_t> d{18, kDescDevice};
        put_le16(d, 0x0200);
        d.insert(d.end(), {0xFF, 0xFF, 0xFF, 64});
        put_le16(d, kVendorId);
        put_le16(d, kProductId);
        put_le16(d, kDeviceRelease);
        // These are the string indexes for manufacturer, product and serial number, answered by
        // the string cases below, and then the number of configurations.
        d.insert(d.end(), {1, 2, 3, 1});
        return answer(std::move(d));
    }
    case kDescQualifier: {
        if (index > 1) return stall();
        std::vector<uint8_t> d{10, kDescQualifier};
        put_le16(d, 0x0200);
        d.insert(d.end(), {0xFF, 0xFF, 0xFF, 64, 1, 0});
        return answer(std::move(d));
    }
    case kDescConfiguration:
        if (index > 1) return stall();
        return answer(configuration(kDescConfiguration, 512));
    case kDescOtherSpeed:
        if (index > 1) return stall();
        // The other-speed form differs from the configuration above in its type byte and in the
        // bulk packet size, 64 bytes at full speed against 512 at high speed.
        return answer(configuration(kDescOtherSpeed, 64));
    case kDescString:
        switch (index) {
        case 0:
            return answer({4, kDescString, 0x09, 0x04});
        case 1:
            return answer(string_descriptor("Corvane Designs"));
        case 2:
            return answer(string_descriptor("Vessik Platesetter Controller"));
        case 3:
            return answer(string_descriptor(serial_));
        default:
            // An empty string descriptor ends a walk over the strings.
            return answer({2, kDescString});
        }
    default:
        return stall();
    }
}

ControlAnswer UsbChip::memory_request(const Setup& setup, const uint8_t* data, uint32_t length) {
    bool in = setup.request_type & 0x80;
    uint32_t address = setup.value;
    // The sum is formed in 32 bits, so a start near 0xFFFF cannot wrap round and pass. The RAM
    // size bounds EEPROM requests as well, and this check is what write_ram() relies on.
    if (setup.length > kMaxControlData || address + setup.length > ram_.size()) return stall();
    if (setup.request == 0xA0) {
        if (in) return answer({ram_.begin() + address, ram_.begin() + address + setup.length});
        write_ram(setup.value, data, length);
        return answer({});
    }
    // From here on the request is 0xA2, the EEPROM. A forced mismatch XORs the last byte with 1 to
    // 255 and never with 0, so the byte does change: a counter of 0 gives 1, 254 gives 255 and 255
    // gives 1 again.
    if (in) {
        std::vector<uint8_t> bytes(setup.length);
        if (!eeprom_.read(address, bytes.data(), setup.length)) return stall();
        // The wrong byte differs from one read to the next, so that a read
        // compared with the data written and one compared with an earlier
        // read both disagree.
        if (eeprom_.verify_mismatch() && !bytes.empty())
            bytes.back() ^= static_cast<uint8_t>(1 + mismatched_reads_++ % 255);
        return answer(std::move(bytes));
    }
    if (!eeprom_.write(address, data, length)) return stall();
    return answer({});
}

// Restarts the firmware only on the step from held to running. Writing the released value to a CPU
// that already runs changes the byte but keeps the counters and the uptime. The caller has checked
// the range.
void UsbChip::write_ram(uint16_t address, const uint8_t* data, uint32_t length) {
    bool was_held = held();
    if (length > 0) std::memcpy(ram_.data() + address, data, length);
    if (was_held && !held()) initial_program_load();
}

// The order of the checks decides the answer: an unknown page stalls even while the logic is not
// ready, but a known page that needs the logic gets no answer until it is.
ControlAnswer UsbChip::page_request(const Setup& setup, const uint8_t* data, uint32_t length) {
    // The pages are the firmware's; a held CPU answers nothing.
    if (held()) return no_answer();
    const PageHandler* page = pages_.find(setup.value);
    if (!page) return stall();
    if (!page->chip_local && !logic_.ready()) return no_answer();
    if (silent_page_ == static_cast<int64_t>(setup.value)) {
        const uint64_t now = clock_.now_ns();
        // The wait starts with the first request for the page, not when the knob is set. With 5
        // ms, requests are answered until 5 ms of board time after that first one; with 0, the
        // first already goes unanswered.
        if (silent_from_ns_ < 0) silent_from_ns_ = static_cast<int64_t>(now);
        if (now - static_cast<uint64_t>(silent_from_ns_) >= silent_after_ns_) return no_answer();
    }
    // Pages move whole: a request for more or fewer bytes than the page holds stalls in either
    // direction.
    if (setup.length != page->size) return stall();
    if (setup.request_type & 0x80) {
        std::vector<uint8_t> bytes(page->size);
        page->read(bytes.data());
        // Counted after the read has run, so stalled and unanswered requests do not show up in the
        // "reads." values of get().
        ++page_reads_[setup.value];
        return answer(std::move(bytes));
    }
    // A page without a write handler is read-only, and a handler can refuse the data by returning
    // false; both stall.
    if (!page->write || length != page->size || !page->write(data)) return stall();
    return answer({});
}

// ---- chip-local pages -------------------------------------------------------

void UsbChip::read_status_page(uint8_t* out) const {
    // The gaps between the fields, bytes 17 to 31, 39 to 50 and 60 to 63, read as zero because of
    // this.
    std::memset(out, 0, 64);
    // Ten characters without the terminating zero; the version byte follows directly.
    std::memcpy(out, kBuildStamp, 10);
    out[10] = kFirmwareVersion;
    out[11] = chip_revision_;
    out[12] = kEepromId;
    put_be16(out + 13, eeprom_.free_begin());
    put_be16(out + 15, static_cast<uint16_t>(temperature_at_ipl_));
    out[32] = error_count_;
    // Uptime in ticks since the last program load, 16000 to the second of board time. The 32-bit
    // value wraps after about 74 hours.
    put_be32(out + 33, static_cast<uint32_t>((clock_.now_ns() - ipl_ns_) / kNsPerTick));
    put_be16(out + 37, static_cast<uint16_t>(temperature_));
    std::memcpy(out + 51, last_setup_.data(), 8);
    out[59] = setup_count_;
}

// Moves or drops buffered data by hand. Bit 7 of the second byte means skip and the rest is the
// endpoint, so 01 86 clears ep6_. Unlike move_data(), it does not look at which way the FIFO is
// set to run. Other combinations of direction and endpoint only get stored for reading back.
void UsbChip::manage_endpoint(const uint8_t* in) {
    std::memcpy(manage_page_.data(), in, 4);
    bool to_chip = in[0] == 1;
    uint8_t endpoint = in[1] & 0x7F;
    bool skip = in[1] & 0x80;
    if (to_chip && endpoint == 6) {
        // FIFO to the chip's IN buffers: skip drops what the buffers hold;
        // otherwise what the FIFO holds is committed as a packet, short if
        // below a full packet.
        if (skip)
            ep6_.clear();
        else if (ep6_.size() < kPacketsPerEndpoint && fifo_.fill() > 0)
            commit_in_packet(kPacket);
    } else if (!to_chip && endpoint == 2) {
        // The chip's OUT buffers to the FIFO: skip drops them; otherwise
        // they pass on as far as the FIFO has room.
        uint32_t n = skip ? static_cast<uint32_t>(ep2_.size())
                          : fifo_.push(ep2_.data(), static_cast<uint32_t>(ep2_.size()));
        // When the FIFO is nearly full, push() takes only part; the rest stays at the front of
        // ep2_ in order.
        ep2_.erase(ep2_.begin(), ep2_.begin() + n);
    }
}

// Both pages are chip-local, so page_request() serves them even while the board logic is not
// ready. The handlers capture this, so the chip must outlive the registry's use of them.
void UsbChip::register_pages(PageRegistry& pages) {
    PageHandler status;
    status.size = 64;
    status.chip_local = true;
    status.read = [this](uint8_t* out) { read_status_page(out); };
    pages.add(kPageCypressStatus, std::move(status));

    PageHandler manage;
    manage.chip_local = true;
    manage.read = [this](uint8_t* out) { std::memcpy(out, manage_page_.data(), 4); };
    manage.write = [this](const uint8_t* in) {
        manage_endpoint(in);
        return true;
    };
    pages.add(kPageManageEndPoint, std::move(manage));
}

// ---- bulk endpoints ---------------------------------------------------------

uint64_t UsbChip::submit_out(std::vector<uint8_t> data) {
    // OUT and IN transfers draw from the same counter, which lets finish() find either kind by id
    // alone. With the endpoint's empty_bulk bit set, the transfer completes at once with zero
    // bytes and is never queued.
    uint64_t id = next_id_++;
    if (empty_bulk_ & 1)
        completed_.push_back({id, false, XferStatus::Ok, 0, {}});
    else
        outs_.push_back({id, std::move(data), 0});
    return id;
}

uint64_t UsbChip::submit_in(uint32_t wanted) {
    uint64_t id = next_id_++;
    if (empty_bulk_ & 2)
        completed_.push_back({id, true, XferStatus::Ok, 0, {}});
    else
        ins_.push_back({id, wanted, {}});
    return id;
}

// Ends one pending transfer early with the given status. An OUT transfer reports the bytes already
// taken, which stay in the buffers, and an IN transfer hands over what it has received. An id no
// longer queued gives nullopt, also when its completion still waits in completed_.
std::optional<Completion> UsbChip::finish(uint64_t id, XferStatus status) {
    for (auto it = outs_.begin(); it != outs_.end(); ++it)
        if (it->id == id) {
            Completion c{id, false, status, it->taken, {}};
            outs_.erase(it);
            return c;
        }
    for (auto it = ins_.begin(); it != ins_.end(); ++it)
        if (it->id == id) {
            Completion c{id, true, status, 0, std::move(it->data)};
            ins_.erase(it);
            return c;
        }
    return std::nullopt;
}

// Ends the transfers queued on one endpoint, in order, with their partial results. Any address
// other than 0x02 and 0x86 gives an empty list.
std::vector<Completion> UsbChip::finish_endpoint(uint8_t endpoint, XferStatus status) {
    std::vector<Completion> out;
    if (endpoint == 0x02)
        for (auto& x : outs_)
            out.push_back({x.id, false, status, x.taken, {}});
    if (endpoint == 0x86)
        for (auto& x : ins_)
            out.push_back({x.id, true, status, 0, std::move(x.data)});
    if (endpoint == 0x02) outs_.clear();
    if (endpoint == 0x86) ins_.clear();
    return out;
}

std::vector<Completion> UsbChip::take_completed() {
    std::vector<Completion> out;
    // The swap empties the member, so each completion is handed out once.
    out.swap(completed_);
    return out;
}

// Aborts both queues, listing OUT transfers before IN ones, and selects configuration 1 again. The
// packet buffers and completions not yet collected survive.
std::vector<Completion> UsbChip::bus_reset() {
    auto out = finish_endpoint(0x02, XferStatus::Aborted);
    auto in = finish_endpoint(0x86, XferStatus::Aborted);
    for (auto& c : in)
        out.push_back(std::move(c));
    configuration_ = 1;
    return out;
}

uint32_t UsbChip::ep2_room() const {
    return kPacket * kPacketsPerEndpoint - static_cast<uint32_t>(ep2_.size());
}

uint32_t UsbChip::ep6_bytes() const {
    uint32_t n = 0;
    // The front packet may be partly read, so its offset is subtracted.
    for (const auto& p : ep6_)
        n += static_cast<uint32_t>(p.bytes.size() - p.offset);
    return n;
}

// Moves up to max_bytes from the FIFO into one new packet, marked short if below kPacket. An empty
// FIFO gives false, never an empty packet. The callers check that ep6_ has room.
bool UsbChip::commit_in_packet(uint32_t max_bytes) {
    uint32_t n = std::min(max_bytes, fifo_.fill());
    if (n == 0) return false;
    Packet p;
    p.bytes.resize(n);
    fifo_.pop(p.bytes.data(), n);
    p.short_packet = n < kPacket;
    ep6_.push_back(std::move(p));
    return true;
}

// Repeats four steps until a pass moves nothing: ep2_ to the FIFO, the front OUT transfer to ep2_,
// the FIFO to ep6_, and ep6_ to the front IN transfer. Emptying a buffer in one pass makes room
// for the next. Only the steps between host and chip use up the budget, which both directions
// share.
void UsbChip::move_data(uint64_t budget) {
    for (;;) {
        bool progress = false;
        if (!ep2_.empty() && fifo_.fills_from_usb()) {
            uint32_t n = fifo_.push(ep2_.data(), static_cast<uint32_t>(ep2_.size()));
            ep2_.erase(ep2_.begin(), ep2_.begin() + n);
            progress |= n > 0;
        }
        if (!outs_.empty()) {
            OutXfer& x = outs_.front();
            uint64_t n = std::min<uint64_t>({budget, ep2_room(), x.data.size() - x.taken});
            ep2_.insert(ep2_.end(), x.data.begin() + x.taken, x.data.begin() + x.taken + n);
            x.taken += static_cast<uint32_t>(n);
            budget -= n;
            // A transfer of zero length meets this at once and completes without any budget.
            if (x.taken == x.data.size()) {
                completed_.push_back({x.id, false, XferStatus::Ok, x.taken, {}});
                outs_.pop_front();
                progress = true;
            }
            progress |= n > 0;
        }
        // A full packet goes as soon as there is a free buffer; a smaller remainder waits in the
        // FIFO until force_short().
        while (fifo_.empties_into_usb() && ep6_.size() < kPacketsPerEndpoint &&
               (fifo_.fill() >= kPacket || fifo_.force_short()) && commit_in_packet(kPacket))
            progress = true;
        if (!ins_.empty() && !ep6_.empty() && budget > 0) {
            InXfer& x = ins_.front();
            Packet& p = ep6_.front();
            uint64_t n =
                std::min<uint64_t>({budget, p.bytes.size() - p.offset, x.wanted - x.data.size()});
            x.data.insert(x.data.end(), p.bytes.begin() + p.offset, p.bytes.begin() + p.offset + n);
            p.offset += static_cast<uint32_t>(n);
            budget -= n;
            bool ended_short = false;
            if (p.offset == p.bytes.size()) {
                // Read before pop_front(), which destroys the packet p refers to. A short packet
                // ends the transfer early: with 1024 bytes wanted, a 100-byte packet completes it
                // with 100. If the transfer fills first, the rest of the packet goes to the next
                // one.
                ended_short = p.short_packet;
                ep6_.pop_front();
            }
            if (x.data.size() == x.wanted || ended_short) {
                completed_.push_back({x.id, true, XferStatus::Ok, 0, std::move(x.data)});
                ins_.pop_front();
            }
            progress = true;
        }
        if (!progress) break;
    }
    budget_ = static_cast<double>(budget);
}

void UsbChip::advance(uint64_t now_ns, uint64_t step_ns) {
    // The bus runs at the host's pace: its rate counts real time, whatever
    // the speed of the board's clock. It moves at most 20 ms worth of data in
    // one step, so a late step does not release a burst.
    double real_s = static_cast<double>(step_ns) / clock_.speed() / 1e9;
    // The 4096-byte floor matters at slow rates: at 1000 bytes per second, 20 ms would allow only
    // 20 bytes.
    double cap = std::max(static_cast<double>(rate_) * 0.02, 4096.0);
    budget_ = std::min(cap, budget_ + static_cast<double>(rate_) * real_s);
    // Called even when the budget is zero, because the moves between the buffers and the FIFO cost
    // none.
    move_data(static_cast<uint64_t>(budget_));
    // Idle time earns no credit: a transfer submitted later starts from an empty budget.
    if (outs_.empty() && ins_.empty()) budget_ = 0;
}

// ---- knobs and state --------------------------------------------------------

bool UsbChip::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "usb_rate") {
        if (value < 1000 || value > 10000000000ll)
            error = "usb_rate must lie between 1000 and 10000000000 bytes per second";
        else
            rate_ = static_cast<uint64_t>(value);
    } else if (name == "short_ep0") {
        short_ep0_ = value < 0 ? -1 : value;
    } else if (name == "short_ep0_page") {
        short_ep0_page_ = value < 0 ? -1 : value;
    } else if (name == "silent_page") {
        silent_page_ = value < 0 ? -1 : value;
        // Forgets the start of the wait, so the next request for the page begins a new one.
        silent_from_ns_ = -1;
    } else if (name == "silent_after_ms") {
        if (value < 0)
            error = "silent_after_ms is board time in milliseconds, 0 or more";
        else
            silent_after_ns_ = static_cast<uint64_t>(value) * 1000000u;
        silent_from_ns_ = -1;
    } else if (name == "empty_bulk") {
        if (value < 0 || value > 3)
            error = "empty_bulk is 0 to 3 (1: the OUT endpoint, 2: the IN endpoint)";
        else
            empty_bulk_ = static_cast<uint8_t>(value);
    } else if (name == "chip_revision") {
        chip_revision_ = static_cast<uint8_t>(value);
    } else if (name == "temperature") {
        // The status page shows a new temperature at once in its later field, while the earlier
        // one keeps the value from the last program load.
        if (value < -32768 || value > 32767)
            error = "temperature is in half degrees, a signed 16-bit number";
        else
            temperature_ = static_cast<int16_t>(value);
    } else {
        return false;
    }
    return true;
}

bool UsbChip::get(std::string_view name, std::string& value) const {
    if (name == "cpucs")
        value = std::to_string(ram_[kCpucs]);
    else if (name == "held")
        value = held() ? "1" : "0";
    else if (name == "ipl_count")
        value = std::to_string(ipl_count_);
    else if (name == "config")
        value = std::to_string(configuration_);
    else if (name == "ep2.bytes")
        value = std::to_string(ep2_.size());
    else if (name == "ep6.bytes")
        value = std::to_string(ep6_bytes());
    else if (name == "pending.out")
        value = std::to_string(outs_.size());
    else if (name == "pending.in")
        value = std::to_string(ins_.size());
    else if (name == "serial") {
        // Printable ASCII as it is, any other unit as \uXXXX.
        value.clear();
        for (char16_t u : serial_) {
            if (u >= 0x20 && u < 0x7F && u != '\\') {
                value += static_cast<char>(u);
            } else {
                // Backslash, u, four hex digits and the terminating zero take 7 bytes; a 16-bit
                // unit never needs more digits.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(u));
                value += escaped;
            }
        }
    } else if (name.substr(0, 6) == "reads.") {
        // strtoul needs a terminated string, which a string_view does not promise.
        const std::string number(name.substr(6));
        char* end = nullptr;
        const unsigned long id = std::strtoul(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || id > 0xFFFF) return false;
        const auto it = page_reads_.find(static_cast<uint16_t>(id));
        value = std::to_string(it == page_reads_.end() ? 0 : it->second);
    } else
        return false;
    return true;
}

} // namespace psim
