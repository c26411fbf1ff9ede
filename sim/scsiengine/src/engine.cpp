// The engine's command set. handle() checks the target, the lun, the
// reservation and the completion knobs, then hands the command to one
// function per opcode; each fills the reply (status, sense, data) and what
// it took of the data-out. All of it runs under mutex_.
#include "scsiengine/engine.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "engine_private.h"

namespace scsisim {

namespace {

const char* direction_name(Direction d) {
    switch (d) {
    case Direction::Out:
        return "out";
    case Direction::In:
        return "in";
    default:
        return "none";
    }
}

} // namespace

// Building store_ from options_.store rather than from the moved-from parameter works only while
// options_ is declared before store_. The first two bytes of expose_page_ are its code and the
// count of what follows, 54 - 2 = 52. A record file that cannot be opened is only noted in
// record_failed_; ready() turns it into an error text.
Engine::Engine(EngineOptions options) : options_(std::move(options)), store_(options_.store) {
    expose_page_.assign(54, 0);
    expose_page_[0] = 0x20;
    expose_page_[1] = 52;
    config_page_.assign(99, 0);
    config_page_[0] = 0x3B;
    config_page_[1] = 96;
    if (!options_.record.empty()) {
        record_.open(options_.record, std::ios::out | std::ios::trunc);
        record_failed_ = !record_;
    }
    // The temporary stream is closed at once; its use is to empty an earlier capture record or to
    // make a new one.
    if (!options_.capture.empty()) std::ofstream(options_.capture + ".txt", std::ios::trunc);
}

Engine::~Engine() = default;

// Reports the first thing that stops the engine from working: the record file, then the capture
// record, then the store's folders. Later problems stay hidden until the earlier ones are cured.
bool Engine::ready(std::string& error) const {
    if (record_failed_) {
        error = "cannot write the record file " + options_.record;
        return false;
    }
    if (!options_.capture.empty()) {
        // Append mode tests that the file can be written without cutting what it already holds, so
        // ready() may be called after captures have been noted there.
        std::ofstream probe(options_.capture + ".txt", std::ios::app);
        if (!probe) {
            error = "cannot write the capture record " + options_.capture + ".txt";
            return false;
        }
    }
    return store_.ready(error);
}

// ---- connections and dispatch ----

int Engine::connect() {
    std::lock_guard lock(mutex_);
    // An id must not be 0, because reserved_by_ uses 0 for "nobody holds the unit".
    int id = next_connection_++;
    if (record_.is_open()) {
        record_ << "open\tconn=" << id << '\n';
        record_.flush();
    }
    return id;
}

// Frees what the connection held: without the first step a host that leaves without RELEASE would
// lock the others out, and without the second its pending sense would stay in the map.
void Engine::disconnect(int connection) {
    std::lock_guard lock(mutex_);
    if (reserved_by_ == connection) reserved_by_ = 0;
    last_sense_.erase(connection);
    if (record_.is_open()) {
        record_ << "close\tconn=" << connection << '\n';
        record_.flush();
    }
}

void Engine::record_bad(int connection, const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (record_.is_open()) {
        record_ << "bad\tconn=" << connection << "\treason=" << reason << '\n';
        record_.flush();
    }
}

// Writes one tab-separated line and flushes it, so the file is current after each command. It
// takes no lock itself; handle() calls it with mutex_ held, which keeps lines whole.
void Engine::record(int connection, const Request& r, const std::vector<uint8_t>& out,
                    const Outcome& o, const char* what) {
    if (!record_.is_open()) return;
    std::ostringstream line;
    line << what << "\tconn=" << connection;
    if (r.type == RequestType::Command) {
        char status[8];
        std::snprintf(status, sizeof status, "%02X", o.reply.status);
        line << "\ttarget=" << int(r.target) << "\tlun=" << int(r.lun)
             << "\tcdb=" << hex(r.cdb.data(), r.cdb_length)
             << "\tdir=" << direction_name(r.direction) << "\tout=" << r.data_out_length
             << "\tin=" << r.data_in_length << "\ttimeout=" << r.timeout_ms;
        // A withheld or dropped command has no status to show, and withhold is tested first. The
        // other lines give status, host status, data size and residue.
        if (o.withhold)
            line << "\tstatus=none";
        else if (o.drop)
            line << "\tstatus=dropped";
        else
            line << "\tstatus=" << status << "\thost=" << int(o.reply.host_status)
                 << "\tdata_in=" << o.reply.data.size() << "\tresidue=" << o.reply.residue;
        if (!o.reply.sense.empty())
            line << "\tsense=" << hex(o.reply.sense.data(), o.reply.sense.size());
        // Only the parameter lists of MODE SELECT (0x55) and SEND DIAGNOSTIC (0x1D) are written
        // out in hex; for other commands the line gives just the data-out length.
        uint8_t op = r.cdb[0];
        if ((op == 0x55 || op == 0x1D) && !out.empty())
            line << "\tdata=" << hex(out.data(), out.size());
    }
    record_ << line.str() << '\n';
    record_.flush();
}

// answer_command() searches this table from the top, so a new opcode needs an entry here and a CDB
// length in the group rule there. An opcode without an entry ends as an invalid opcode.
const Engine::Operation Engine::kOperations[] = {
    {0x00, &Engine::test_unit_ready}, {0x03, &Engine::request_sense},
    {0x12, &Engine::inquiry},         {0x16, &Engine::reserve},
    {0x17, &Engine::release},         {0x1C, &Engine::receive_diagnostic},
    {0x1D, &Engine::send_diagnostic}, {0x28, &Engine::read10},
    {0x2A, &Engine::write10},         {0x3B, &Engine::write_buffer},
    {0x3C, &Engine::read_buffer},     {0x55, &Engine::mode_select},
    {0x5A, &Engine::mode_sense},
};

// Holds mutex_ for the whole command, so the countdown knobs, the reservation and the saved sense
// change for one command at a time. When answer_before_command() has dealt with the request it has
// also recorded it, hence the early return; finish_command() is then skipped and the saved sense
// stays as it was.
Outcome Engine::handle(int connection, const Request& request,
                       const std::vector<uint8_t>& data_out) {
    std::lock_guard lock(mutex_);
    Command c{connection, request, data_out, request.cdb.data(), {}, {}};
    c.outcome.reply.type = request.type;
    // The delay is only passed on in the outcome. Nothing sleeps here, so mutex_ is not held for
    // that time.
    c.outcome.delay_ms = knobs_.delay_ms;
    if (answer_before_command(c)) return c.outcome;
    answer_command(c);
    finish_command(c);
    record(connection, request, data_out, c.outcome, "cmd");
    return c.outcome;
}

// Returns true when the request is settled without reaching an opcode function. The order matters:
// capabilities, rescans and wrong targets are taken first and so do not use up the two countdowns.
// With never_complete at 3, two commands pass, the third is withheld, and the knob is then 0,
// which means off. A command that passes the first countdown is also counted by drop_after.
bool Engine::answer_before_command(Command& c) {
    const Request& request = c.request;
    Reply& reply = c.outcome.reply;
    const char* what = "cmd";
    if (request.type == RequestType::Capabilities) {
        reply.caps = knobs_.caps;
        what = "capabilities";
    } else if (request.type == RequestType::Rescan) {
        what = "rescan";
    } else if (request.target != options_.target) {
        reply.host_status = kHostNoTarget;
        // No device took the command, so the whole length asked for is left over.
        reply.residue =
            request.direction == Direction::In ? request.data_in_length : request.data_out_length;
    } else if (knobs_.never_complete && --knobs_.never_complete == 0) {
        c.outcome.withhold = true;
    } else if (knobs_.drop_after && --knobs_.drop_after == 0) {
        c.outcome.drop = true;
    } else {
        return false;
    }
    record(c.connection, request, c.out, c.outcome, what);
    return true;
}

// Runs the checks in a fixed order: CDB length, lun, reservation, opcode. The length comes first
// because the later steps and the opcode functions read CDB bytes by fixed offset.
void Engine::answer_command(Command& c) {
    const uint8_t op = c.cdb[0];
    // CDB length by group: 6 for group 0, 10 for groups 1 and 2, 16 for
    // group 4, 12 for group 5; the others are refused by opcode.
    const uint8_t needed = op < 0x20                 ? 6
                           : op < 0x60               ? 10
                           : op >= 0x80 && op < 0xA0 ? 16
                           : op >= 0xA0 && op < 0xC0 ? 12
                                                     : 6;
    // INQUIRY, REQUEST SENSE and RELEASE pass another connection's reservation. A RELEASE from a
    // connection that is not the holder changes nothing, as release() compares the ids.
    const bool exempt = op == 0x12 || op == 0x03 || op == 0x17;
    if (c.request.cdb_length < needed) return c.illegal(kAscInvalidCdbField);
    if (c.request.lun != 0) {
        if (op != 0x12) return c.illegal(kAscLunNotSupported);
        // No logical unit here: qualifier 3, type 0x1F.
        std::vector<uint8_t> d(36, 0);
        d[0] = 0x7F;
        d[4] = 31;
        return c.data(d, be16(c.cdb + 3));
    }
    // The conflict is told by the status alone, with no sense data.
    if (reserved_by_ && reserved_by_ != c.connection && !exempt) {
        c.outcome.reply.status = kReservationConflict;
        return;
    }
    for (const Operation& operation : kOperations)
        if (operation.code == op) return (this->*operation.answer)(c);
    c.illegal(kAscInvalidOpcode);
}

// Fits the reply to what the host asked for and works out the residue. An INQUIRY reply of 36
// bytes to a host that offered 255 leaves 219.
void Engine::finish_command(Command& c) {
    const Request& request = c.request;
    Reply& reply = c.outcome.reply;
    if (reply.data.size() > request.data_in_length) reply.data.resize(request.data_in_length);
    if (request.direction == Direction::In) {
        reply.residue = request.data_in_length - static_cast<uint32_t>(reply.data.size());
    } else if (request.direction == Direction::Out) {
        // A function that took only part of the data-out says so in moved_out. Otherwise a good
        // status means all of it and another status means none. The min() below keeps the
        // subtraction from wrapping.
        uint32_t moved = c.moved_out.value_or(reply.status == kGood ? request.data_out_length : 0);
        reply.residue = request.data_out_length - std::min(moved, request.data_out_length);
    }
    // REQUEST SENSE reports the sense of the command before it.
    if (c.cdb[0] != 0x03) {
        // Sense lives for one command: a check condition stores it, and another outcome, a
        // reservation conflict included, removes it.
        if (reply.status == kCheckCondition)
            last_sense_[c.connection] = reply.sense;
        else
            last_sense_.erase(c.connection);
    }
}

// ---- identity ----

void Engine::inquiry(Command& c) {
    // With the EVPD bit set, vpd_page() builds the whole page and the allocation length is applied
    // afterwards, and only on a good status, so that a refused page keeps its empty data. Without
    // the bit, a page code other than 0 is an error.
    bool evpd = c.cdb[1] & 0x01;
    uint8_t page = c.cdb[2];
    uint16_t allocation = be16(c.cdb + 3);
    if (evpd) {
        vpd_page(c, page);
        if (c.outcome.reply.status == kGood) {
            auto d = std::move(c.outcome.reply.data);
            c.data(std::move(d), allocation);
        }
        return;
    }
    if (page) return c.illegal(kAscInvalidCdbField);
    std::vector<uint8_t> d(36, 0);
    d[0] = knobs_.device_type; // the whole byte: qualifier and type
    d[1] = knobs_.type_modifier & 0x7F;
    d[2] = 0x02;
    d[3] = 0x02;
    // The count is of the bytes after byte 4, 36 - 5 = 31. With the knob on it claims 255 while
    // the reply still holds 36 bytes.
    d[4] = knobs_.lie_inquiry_length ? 255 : 31;
    std::string ids =
        padded(knobs_.vendor, 8) + padded(knobs_.product, 16) + padded(knobs_.revision, 4);
    // The three padded fields make 8 + 16 + 4 = 28 bytes and fill bytes 8 to 35 exactly, so the
    // copy depends on padded() giving fixed widths.
    std::copy(ids.begin(), ids.end(), d.begin() + 8);
    c.data(d, allocation);
}

// Builds a page behind a four-byte head whose length byte can be set only at the end, when the
// size is known. That byte holds at most 255, which the limits in set_knob() respect.
void Engine::vpd_page(Command& c, uint8_t page) {
    std::vector<uint8_t> d(4, 0);
    d[0] = knobs_.device_type;
    d[1] = page;
    auto add32 = [&](uint32_t v) {
        uint8_t b[4];
        put32(b, v);
        d.insert(d.end(), b, b + 4);
    };
    switch (page) {
    case 0x00:
        for (uint8_t p : {0x00, 0x02, 0xE0, 0xFD, 0xFE})
            d.push_back(p);
        break;
    case 0x02:
        // The area knobs are in hundredths of a millimetre: 21590 is 215.9 mm, or 8.5 inches, and
        // goes out as 8500 when unit_ is 0 and divisor_ is 1000.
        add32(to_units(knobs_.area_fast / 100.0));
        add32(to_units(knobs_.area_slow / 100.0));
        break;
    case 0xE0:
        d.insert(d.end(), knobs_.version.begin(), knobs_.version.end());
        d.push_back(0);
        break;
    case 0xFD:
    case 0xFE: {
        bool filters = page == 0xFE;
        size_t count = filters ? knobs_.filters.size() : knobs_.thermometers.size();
        // With lie_vpd_count the page claims 100 entries but carries two at most; the length byte
        // still tells the true size.
        size_t shown = knobs_.lie_vpd_count ? std::min<size_t>(count, 2) : count;
        add32(knobs_.lie_vpd_count ? 100 : static_cast<uint32_t>(count));
        uint32_t divisor =
            filters ? static_cast<uint32_t>(knobs_.filter_divisor) : knobs_.thermometer_divisor;
        if (knobs_.zero_divisors & (filters ? kZeroFilters : kZeroThermometers)) divisor = 0;
        add32(divisor);
        for (size_t i = 0; i < shown; ++i) {
            if (filters) {
                add32(static_cast<uint32_t>(knobs_.filters[i].id));
                add32(static_cast<uint32_t>(knobs_.filters[i].value));
            } else {
                add32(knobs_.thermometers[i].id1);
                add32(knobs_.thermometers[i].id2);
                add32(knobs_.thermometers[i].value);
            }
        }
        break;
    }
    default:
        return c.illegal(kAscInvalidCdbField);
    }
    d[3] = static_cast<uint8_t>(d.size() - 4);
    c.outcome.reply.data = std::move(d);
}

// Unit 1 keeps millimetres, unit 0 gives inches and other values give points, 72 to the inch.
// Clamping before the cast matters, since casting a double outside the range of uint32_t is
// undefined.
uint32_t Engine::to_units(double mm) const {
    double units = unit_ == 1 ? mm : unit_ == 0 ? mm / 25.4 : mm / 25.4 * 72.0;
    double v = std::llround(units * divisor_);
    return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

// ---- readiness and reservation ----

void Engine::test_unit_ready(Command& c) {
    if (knobs_.not_ready) {
        --knobs_.not_ready;
        c.check(kNotReady, kAscNotReady, 0x01);
    }
}

// Another connection's reservation was already refused in answer_command(), so here the unit is
// free or held by this same connection, which may reserve again. The knob forces that many
// conflicts first.
void Engine::reserve(Command& c) {
    if (knobs_.reserve_conflicts) {
        --knobs_.reserve_conflicts;
        c.outcome.reply.status = kReservationConflict;
        return;
    }
    reserved_by_ = c.connection;
}

void Engine::release(Command& c) {
    if (reserved_by_ == c.connection) reserved_by_ = 0;
}

void Engine::request_sense(Command& c) {
    auto it = last_sense_.find(c.connection);
    // The copy is taken before the entry is erased. Sense is reported once; a second REQUEST SENSE
    // in a row gets "no sense".
    std::vector<uint8_t> d = it != last_sense_.end() ? it->second : fixed_sense(kNoSense, 0, 0);
    if (it != last_sense_.end()) last_sense_.erase(it);
    c.data(d, c.cdb[4]);
}

} // namespace scsisim
