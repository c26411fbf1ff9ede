// The engine's command set. handle() checks the target, the lun, the
// reservation and the completion knobs, then hands the command to one
// function per opcode; each fills the reply (status, sense, data) and what
// it took of the data-out. All of it runs under mutex_.
#include "scsiengine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace scsisim {

namespace {

constexpr uint32_t kBuffer1Size = 1u << 20;
constexpr uint32_t kMaxBlockLength = 1u << 20;
constexpr uint32_t kMaxTransfer = 64u << 20;

enum SenseKey : uint8_t {
    kNoSense = 0x00,
    kNotReady = 0x02,
    kIllegalRequest = 0x05,
    kBlankCheck = 0x08,
};

enum Asc : uint8_t {
    kAscNone = 0x00,
    kAscNotReady = 0x04,
    kAscParameterLength = 0x1A,
    kAscInvalidOpcode = 0x20,
    kAscInvalidCdbField = 0x24,
    kAscLunNotSupported = 0x25,
    kAscInvalidParameter = 0x26,
};

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    put16(p + 1, v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    s.reserve(n * 3);
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// Fixed-format sense data; `info` sets the VALID bit and bytes 3..6.
std::vector<uint8_t> fixed_sense(uint8_t byte2, uint8_t asc, uint8_t ascq,
                                 std::optional<uint32_t> info = std::nullopt,
                                 uint32_t command_info = 0) {
    std::vector<uint8_t> s(18, 0);
    s[0] = info ? 0xF0 : 0x70;
    s[2] = byte2;
    put32(&s[3], info.value_or(0));
    s[7] = 10;
    put32(&s[8], command_info);
    s[12] = asc;
    s[13] = ascq;
    return s;
}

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

// Default diagnostic results: 32-bit fields from page byte 4 on.
std::vector<uint32_t> default_results(uint8_t page) {
    switch (page) {
    case 127: // divisor, five readings
        return {1000, 1000, 2000, 3000, 4000, 5000};
    case 128: // a, four values, b
        return {100, 1, 2, 3, 4, 50};
    case 129: { // divisor, then fields 48, 52, 64, 68
        std::vector<uint32_t> v(17, 0);
        v[0] = 100;
        v[11] = 500;
        v[12] = 600;
        v[15] = 700;
        v[16] = 800;
        return v;
    }
    default: // 130: no fields
        return {0};
    }
}

bool parse_number(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-') return false;
    out = v;
    return true;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

struct Engine::Command {
    int connection;
    const Request& request;
    const std::vector<uint8_t>& out;
    const uint8_t* cdb;
    Outcome outcome;
    std::optional<uint32_t> moved_out;

    void check(uint8_t key, uint8_t asc, uint8_t ascq = 0,
               std::optional<uint32_t> info = std::nullopt, uint32_t command_info = 0) {
        outcome.reply.status = kCheckCondition;
        outcome.reply.sense = fixed_sense(key, asc, ascq, info, command_info);
        outcome.reply.data.clear();
    }
    void illegal(uint8_t asc, uint8_t ascq = 0) { check(kIllegalRequest, asc, ascq); }
    void data(std::vector<uint8_t> d, size_t allocation) {
        if (d.size() > allocation) d.resize(allocation);
        outcome.reply.data = std::move(d);
    }
    // The data-out holds at least n bytes; else a parameter-list error.
    bool have_out(size_t n) {
        if (out.size() >= n) return true;
        illegal(kAscParameterLength);
        return false;
    }
};

struct Engine::Capture {
    int number = 0;
    std::ofstream file;
    uint64_t received = 0;
    uint64_t expected = 0;
    uint32_t bytes_per_line = 0;
    uint32_t y_resolution = 0;
};

Engine::Engine(EngineOptions options)
    : options_(std::move(options)), store_(options_.store), buffer1_(kBuffer1Size, 0) {
    expose_page_.assign(54, 0);
    expose_page_[0] = 0x20;
    expose_page_[1] = 52;
    config_page_.assign(99, 0);
    config_page_[0] = 0x3B;
    config_page_[1] = 96;
    if (!options_.record.empty()) {
        record_.open(options_.record, std::ios::out | std::ios::app);
        record_failed_ = !record_;
    }
}

Engine::~Engine() = default;

bool Engine::ready(std::string& error) const {
    if (record_failed_) {
        error = "cannot write the record file " + options_.record;
        return false;
    }
    if (!options_.capture.empty()) {
        std::ofstream probe(options_.capture + ".txt", std::ios::app);
        if (!probe) {
            error = "cannot write the capture record " + options_.capture + ".txt";
            return false;
        }
    }
    return store_.ready(error);
}

// ---- knobs and scripts ----

bool Engine::set_knob(const std::string& name, const std::string& raw, std::string& error) {
    std::lock_guard lock(mutex_);
    std::string value = trim(raw);
    uint64_t n = 0;
    auto number = [&](uint64_t max) {
        if (!parse_number(value, n) || n > max) {
            error = "bad value for " + name + ": " + value;
            return false;
        }
        return true;
    };
    auto u32 = [&](uint32_t& field) {
        return number(UINT32_MAX) && (field = static_cast<uint32_t>(n), true);
    };
    auto u16 = [&](uint16_t& field) {
        return number(0xFFFF) && (field = static_cast<uint16_t>(n), true);
    };
    auto u8 = [&](uint8_t& field) {
        return number(0xFF) && (field = static_cast<uint8_t>(n), true);
    };
    auto flag = [&](bool& field) { return number(1) && (field = n != 0, true); };
    auto text = [&](std::string& field, size_t max) {
        if (value.size() > max) {
            error = name + " is longer than " + std::to_string(max) + " characters";
            return false;
        }
        field = value;
        return true;
    };

    if (name == "device_type") return u8(knobs_.device_type);
    if (name == "type_modifier") return u8(knobs_.type_modifier);
    if (name == "vendor") return text(knobs_.vendor, 8);
    if (name == "product") return text(knobs_.product, 16);
    if (name == "revision") return text(knobs_.revision, 4);
    if (name == "version") return text(knobs_.version, 250);
    if (name == "engine_id") {
        engine_id_present_ = !value.empty();
        return text(engine_id_, 64);
    }
    if (name == "not_ready") return u32(knobs_.not_ready);
    if (name == "reserve_conflicts") return u32(knobs_.reserve_conflicts);
    if (name == "error_code") return u32(knobs_.error_code);
    if (name == "error_text") return text(knobs_.error_text, 4096);
    if (name == "vendor_sense_write") return u32(knobs_.vendor_sense_write);
    if (name == "vendor_sense_byte2") return u8(knobs_.vendor_sense_byte2);
    if (name == "vendor_sense_ascq") return u8(knobs_.vendor_sense_ascq);
    if (name == "never_complete") return u32(knobs_.never_complete);
    if (name == "drop_after") return u32(knobs_.drop_after);
    if (name == "delay_ms") return u32(knobs_.delay_ms);
    if (name == "max_transfer") return u32(knobs_.caps.max_transfer);
    if (name == "max_pages") return u32(knobs_.caps.max_pages);
    if (name == "async")
        return number(1) && (knobs_.caps.async_events = static_cast<uint32_t>(n), true);
    if (name == "alignment_mask") return u32(knobs_.caps.alignment_mask);
    if (name == "lie_diag_length") return flag(knobs_.lie_diag_length);
    if (name == "lie_vpd_count") return flag(knobs_.lie_vpd_count);
    if (name == "lie_block_descriptor") return flag(knobs_.lie_block_descriptor);
    if (name == "lie_inquiry_length") return flag(knobs_.lie_inquiry_length);
    if (name == "lie_identity_count") return flag(knobs_.lie_identity_count);
    if (name == "bad_names") return flag(knobs_.bad_names);
    if (name == "zero_divisors") return u32(knobs_.zero_divisors);
    if (name == "area_fast") return u32(knobs_.area_fast);
    if (name == "area_slow") return u32(knobs_.area_slow);
    if (name == "autoloader") return flag(knobs_.autoloader);
    if (name == "loader_status") return u16(knobs_.loader_status);
    if (name == "loader_word") return u32(knobs_.loader_word);
    if (name == "cassette") return u8(knobs_.cassette);
    if (name == "plate") return flag(knobs_.plate);
    if (name == "health_due") return flag(knobs_.health_due);
    if (name == "on_time") return u32(knobs_.on_time);
    if (name == "filter_divisor")
        return number(UINT32_MAX) && (knobs_.filter_divisor = static_cast<int32_t>(n), true);
    if (name == "thermometer_divisor") return u32(knobs_.thermometer_divisor);
    if (name == "states") {
        // code[/flags[/value B]], comma-separated
        std::deque<StateEntry> states;
        for (const auto& item : split(value, ',')) {
            auto parts = split(trim(item), '/');
            StateEntry e;
            uint64_t v = 0;
            if (parts.empty() || parts.size() > 3 || !parse_number(parts[0], v) || v > 255) {
                error = "bad state entry: " + item;
                return false;
            }
            e.code = static_cast<uint8_t>(v);
            if (parts.size() > 1) {
                if (!parse_number(parts[1], v) || v > 255) {
                    error = "bad state flags: " + item;
                    return false;
                }
                e.flags = static_cast<uint8_t>(v);
            }
            if (parts.size() > 2) {
                if (!parse_number(parts[2], v) || v > UINT32_MAX) {
                    error = "bad state value: " + item;
                    return false;
                }
                e.value_b = static_cast<uint32_t>(v);
            }
            states.push_back(e);
        }
        knobs_.states = std::move(states);
        return true;
    }
    if (name == "filters" || name == "thermometers") {
        bool filters = name == "filters";
        std::vector<Filter> fs;
        std::vector<Thermometer> ts;
        for (const auto& item : split(value, ',')) {
            if (trim(item).empty()) continue;
            auto parts = split(trim(item), ':');
            std::vector<uint64_t> v(parts.size());
            bool ok = parts.size() == (filters ? 2u : 3u);
            for (size_t i = 0; ok && i < parts.size(); ++i)
                ok = parse_number(parts[i], v[i]) && v[i] <= UINT32_MAX;
            if (!ok) {
                error = "bad " + name + " entry: " + item;
                return false;
            }
            if (filters)
                fs.push_back({static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1])});
            else
                ts.push_back({static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]),
                              static_cast<uint32_t>(v[2])});
        }
        // The page is at most 255 bytes: 12 bytes of head, then the entries.
        if (fs.size() > 30 || ts.size() > 20) {
            error = "too many " + name + " for one page";
            return false;
        }
        if (filters)
            knobs_.filters = std::move(fs);
        else
            knobs_.thermometers = std::move(ts);
        return true;
    }
    if (name == "diag") {
        // PAGE v1 v2 ...: one more result of that page, fields from byte 4
        std::istringstream in(value);
        std::string word;
        std::vector<uint32_t> fields;
        uint64_t page = 0;
        if (!(in >> word) || !parse_number(word, page) || page < 127 || page > 130) {
            error = "diag needs a page 127-130: " + value;
            return false;
        }
        while (in >> word) {
            uint64_t v = 0;
            bool negative = word[0] == '-';
            if (!parse_number(negative ? word.substr(1) : word, v) || v > UINT32_MAX) {
                error = "bad diag value: " + word;
                return false;
            }
            fields.push_back(negative ? static_cast<uint32_t>(-static_cast<int64_t>(v))
                                      : static_cast<uint32_t>(v));
        }
        if (fields.size() > 60) {
            error = "too many diag fields";
            return false;
        }
        knobs_.diag_results[static_cast<uint8_t>(page)].push_back(fields);
        return true;
    }
    error = "unknown knob " + name;
    return false;
}

bool Engine::run_script_text(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t cut = line.find_first_of(" \t=");
        std::string name = line.substr(0, cut);
        std::string value = cut == std::string::npos ? "" : line.substr(cut + 1);
        if (!set_knob(name, value, error)) {
            error = "line " + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

bool Engine::run_script(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the script " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return run_script_text(text.str(), error);
}

// ---- connections and dispatch ----

int Engine::connect() {
    std::lock_guard lock(mutex_);
    int id = next_connection_++;
    if (record_) {
        record_ << "open\tconn=" << id << '\n';
        record_.flush();
    }
    return id;
}

void Engine::disconnect(int connection) {
    std::lock_guard lock(mutex_);
    if (reserved_by_ == connection) reserved_by_ = 0;
    last_sense_.erase(connection);
    if (record_) {
        record_ << "close\tconn=" << connection << '\n';
        record_.flush();
    }
}

void Engine::record_bad(int connection, const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (record_) {
        record_ << "bad\tconn=" << connection << "\treason=" << reason << '\n';
        record_.flush();
    }
}

void Engine::record(int connection, const Request& r, const std::vector<uint8_t>& out,
                    const Outcome& o, const char* what) {
    if (!record_) return;
    std::ostringstream line;
    line << what << "\tconn=" << connection;
    if (r.type == RequestType::Command) {
        char status[8];
        std::snprintf(status, sizeof status, "%02X", o.reply.status);
        line << "\ttarget=" << int(r.target) << "\tlun=" << int(r.lun)
             << "\tcdb=" << hex(r.cdb.data(), r.cdb_length)
             << "\tdir=" << direction_name(r.direction) << "\tout=" << r.data_out_length
             << "\tin=" << r.data_in_length << "\ttimeout=" << r.timeout_ms;
        if (o.withhold)
            line << "\tstatus=none";
        else if (o.drop)
            line << "\tstatus=dropped";
        else
            line << "\tstatus=" << status << "\thost=" << int(o.reply.host_status)
                 << "\tdata_in=" << o.reply.data.size() << "\tresidue=" << o.reply.residue;
        if (!o.reply.sense.empty())
            line << "\tsense=" << hex(o.reply.sense.data(), o.reply.sense.size());
        uint8_t op = r.cdb[0];
        if ((op == 0x55 || op == 0x1D) && !out.empty())
            line << "\tdata=" << hex(out.data(), out.size());
    }
    record_ << line.str() << '\n';
    record_.flush();
}

Outcome Engine::handle(int connection, const Request& request,
                       const std::vector<uint8_t>& data_out) {
    std::lock_guard lock(mutex_);
    Command c{connection, request, data_out, request.cdb.data(), {}, {}};
    Reply& reply = c.outcome.reply;
    reply.type = request.type;
    c.outcome.delay_ms = knobs_.delay_ms;

    if (request.type == RequestType::Capabilities) {
        reply.caps = knobs_.caps;
        record(connection, request, data_out, c.outcome, "capabilities");
        return c.outcome;
    }
    if (request.type == RequestType::Rescan) {
        record(connection, request, data_out, c.outcome, "rescan");
        return c.outcome;
    }
    if (request.target != options_.target) {
        reply.host_status = kHostNoTarget;
        record(connection, request, data_out, c.outcome, "cmd");
        return c.outcome;
    }
    if (knobs_.never_complete && --knobs_.never_complete == 0) {
        c.outcome.withhold = true;
        record(connection, request, data_out, c.outcome, "cmd");
        return c.outcome;
    }
    if (knobs_.drop_after && --knobs_.drop_after == 0) {
        c.outcome.drop = true;
        record(connection, request, data_out, c.outcome, "cmd");
        return c.outcome;
    }

    uint8_t op = c.cdb[0];
    // CDB length by group: 6 for group 0, 10 for groups 1 and 2.
    uint8_t needed = op < 0x20 ? 6 : op < 0x60 ? 10 : 16;
    bool exempt = op == 0x12 || op == 0x03 || op == 0x17;
    if (request.cdb_length < needed) {
        c.illegal(kAscInvalidCdbField);
    } else if (request.lun != 0) {
        if (op == 0x12) {
            // No logical unit here: qualifier 3, type 0x1F.
            std::vector<uint8_t> d(36, 0);
            d[0] = 0x7F;
            d[4] = 31;
            c.data(d, be16(c.cdb + 3));
        } else {
            c.illegal(kAscLunNotSupported);
        }
    } else if (reserved_by_ && reserved_by_ != connection && !exempt) {
        reply.status = kReservationConflict;
    } else {
        switch (op) {
        case 0x00:
            test_unit_ready(c);
            break;
        case 0x03:
            request_sense(c);
            break;
        case 0x12:
            inquiry(c);
            break;
        case 0x16:
            reserve(c);
            break;
        case 0x17:
            release(c);
            break;
        case 0x1C:
            receive_diagnostic(c);
            break;
        case 0x1D:
            send_diagnostic(c);
            break;
        case 0x28:
            read10(c);
            break;
        case 0x2A:
            write10(c);
            break;
        case 0x3B:
            write_buffer(c);
            break;
        case 0x3C:
            read_buffer(c);
            break;
        case 0x55:
            mode_select(c);
            break;
        case 0x5A:
            mode_sense(c);
            break;
        default:
            c.illegal(kAscInvalidOpcode);
        }
    }

    if (reply.data.size() > request.data_in_length) reply.data.resize(request.data_in_length);
    if (request.direction == Direction::In) {
        reply.residue = request.data_in_length - static_cast<uint32_t>(reply.data.size());
    } else if (request.direction == Direction::Out) {
        uint32_t moved = c.moved_out.value_or(reply.status == kGood ? request.data_out_length : 0);
        reply.residue = request.data_out_length - std::min(moved, request.data_out_length);
    }
    if (reply.status == kCheckCondition && op != 0x03) last_sense_[connection] = reply.sense;
    record(connection, request, data_out, c.outcome, "cmd");
    return c.outcome;
}

// ---- identity ----

void Engine::inquiry(Command& c) {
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
    d[0] = knobs_.device_type & 0x1F;
    d[1] = knobs_.type_modifier & 0x7F;
    d[2] = 0x02;
    d[3] = 0x02;
    d[4] = knobs_.lie_inquiry_length ? 255 : 31;
    std::string ids =
        padded(knobs_.vendor, 8) + padded(knobs_.product, 16) + padded(knobs_.revision, 4);
    std::copy(ids.begin(), ids.end(), d.begin() + 8);
    c.data(d, allocation);
}

void Engine::vpd_page(Command& c, uint8_t page) {
    std::vector<uint8_t> d(4, 0);
    d[0] = knobs_.device_type & 0x1F;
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
    std::vector<uint8_t> d = it != last_sense_.end() ? it->second : fixed_sense(kNoSense, 0, 0);
    if (it != last_sense_.end()) last_sense_.erase(it);
    c.data(d, c.cdb[4]);
}

// ---- mode pages ----

std::vector<uint8_t> Engine::state_page() {
    if (!knobs_.states.empty()) {
        state_ = knobs_.states.front();
        knobs_.states.pop_front();
    }
    std::vector<uint8_t> p(16, 0);
    p[0] = 0x27;
    p[1] = 14;
    uint8_t flags = state_.flags;
    if (knobs_.health_due) flags |= 0x01;
    uint32_t position = 0;
    if (capture_ && capture_->bytes_per_line && capture_->y_resolution) {
        if (capture_->received > 0 && capture_->received < capture_->expected) flags |= 0x20;
        double lines = static_cast<double>(capture_->received / capture_->bytes_per_line);
        position = std::min<uint32_t>(to_units(lines * 25.4 / capture_->y_resolution), 0xFFFFFF);
    }
    p[2] = flags;
    put24(&p[3], position);
    put32(&p[6], state_.value_b.value_or(state_.code == 130 ? knobs_.error_code : 0));
    p[10] = state_.code;
    return p;
}

std::vector<uint8_t> Engine::mode_page(uint8_t code) {
    std::vector<uint8_t> p;
    switch (code) {
    case 0x03:
        p.assign(12, 0);
        p[0] = 0x03;
        p[1] = 10;
        p[2] = unit_;
        put16(&p[4], knobs_.zero_divisors & kZeroUnits ? 0 : divisor_);
        break;
    case 0x20:
        p = expose_page_;
        break;
    case 0x27:
        p = state_page();
        break;
    case 0x37:
        p.assign(21, 0);
        p[0] = 0x37;
        p[1] = 19;
        put32(&p[4], knobs_.autoloader ? 0 : 1);
        put16(&p[10], knobs_.loader_status);
        put32(&p[12], knobs_.loader_word);
        p[16] = knobs_.cassette;
        break;
    case 0x3A: {
        p.assign(70, 0);
        p[0] = 0x3A;
        p[1] = 68;
        p[2] = engine_id_present_ ? 0x01 : 0x00;
        size_t n = std::min<size_t>(engine_id_.size(), 64);
        p[4] = knobs_.lie_identity_count ? 200 : static_cast<uint8_t>(n);
        std::copy_n(engine_id_.begin(), n, p.begin() + 5);
        break;
    }
    case 0x3B:
        p = config_page_;
        put32(&p[50], knobs_.on_time);
        p[2] = 0;
        break;
    case 0x3C: {
        p.assign(78, 0);
        p[0] = 0x3C;
        p[1] = 76;
        const std::string& set = store_.current_set();
        p[6] = set.empty() ? 0 : 1;
        p[9] = kKindSet;
        std::copy_n(set.begin(), std::min<size_t>(set.size(), 64), p.begin() + 11);
        break;
    }
    case 0x3E:
        p.assign(16, 0);
        p[0] = 0x3E;
        p[1] = 14;
        p[6] = store_.status();
        break;
    default:
        break;
    }
    return p;
}

void Engine::mode_sense(Command& c) {
    bool no_descriptor = c.cdb[1] & 0x08;
    uint8_t code = c.cdb[2] & 0x3F;
    uint16_t allocation = be16(c.cdb + 7);
    std::vector<uint8_t> pages;
    if (code == 0x3F) {
        for (uint8_t each : {0x03, 0x20, 0x27, 0x37, 0x3A, 0x3B, 0x3C, 0x3E}) {
            auto p = mode_page(each);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else {
        pages = mode_page(code);
        if (pages.empty()) return c.illegal(kAscInvalidCdbField);
    }
    std::vector<uint8_t> d(no_descriptor ? 8 : 16, 0);
    if (!no_descriptor) {
        put16(&d[6], knobs_.lie_block_descriptor ? 600 : 8);
        put24(&d[13], block_length_);
    }
    d.insert(d.end(), pages.begin(), pages.end());
    put16(&d[0], static_cast<uint32_t>(d.size() - 2));
    c.data(std::move(d), allocation);
}

void Engine::mode_select(Command& c) {
    uint16_t length = be16(c.cdb + 7);
    if (length == 0) return;
    if (!c.have_out(length)) return;
    const uint8_t* d = c.out.data();
    if (length < 8) return c.illegal(kAscParameterLength);
    uint16_t descriptor = be16(d + 6);
    if (descriptor != 0 && descriptor != 8) return c.illegal(kAscInvalidParameter);
    if (8u + descriptor > length) return c.illegal(kAscParameterLength);

    // Split the pages first; a page whose length byte runs past the list,
    // or leaves less than a page head behind it, takes the rest of the list
    // (some pages carry a length byte that counts the whole list).
    struct Span {
        uint8_t code;
        size_t at;
        size_t size;
    };
    std::vector<Span> spans;
    size_t at = 8u + descriptor;
    while (length - at >= 2) {
        size_t claimed = 2u + d[at + 1];
        size_t size = claimed >= length - at || length - at - claimed < 2 ? length - at : claimed;
        spans.push_back({static_cast<uint8_t>(d[at] & 0x3F), at, size});
        at += size;
    }
    for (const auto& s : spans)
        if (s.code != 0x03 && s.code != 0x20 && s.code != 0x37 && s.code != 0x3A &&
            s.code != 0x3B && s.code != 0x3C && s.code != 0x3E)
            return c.illegal(kAscInvalidParameter);
    if (descriptor == 8) {
        uint32_t block = be24(d + 13);
        if (block > kMaxBlockLength) return c.illegal(kAscInvalidParameter);
        block_length_ = block ? block : 1;
    }
    for (const auto& s : spans)
        if (!apply_page(c, s.code, d + s.at, s.size)) return;
}

bool Engine::apply_page(Command& c, uint8_t code, const uint8_t* p, size_t size) {
    auto too_short = [&](size_t need) {
        if (size >= need) return false;
        c.illegal(kAscParameterLength);
        return true;
    };
    switch (code) {
    case 0x03: {
        if (too_short(6)) return false;
        uint16_t divisor = be16(p + 4);
        if (divisor == 0) {
            c.illegal(kAscInvalidParameter);
            return false;
        }
        unit_ = p[2];
        divisor_ = divisor;
        return true;
    }
    case 0x20:
        if (too_short(54)) return false;
        expose_page_.assign(p, p + 54);
        start_capture();
        return true;
    case 0x37: {
        if (too_short(4)) return false;
        uint16_t command = be16(p + 2);
        if (!knobs_.autoloader || command < 1 || command > 4) {
            c.illegal(kAscInvalidParameter);
            return false;
        }
        if (command == 1) {
            knobs_.plate = true;
            if (state_.code == 4) state_.code = 0;
        } else if (command == 2) {
            knobs_.plate = false;
            if (state_.code == 128) state_.code = 0;
        } else if (command == 3) {
            knobs_.loader_status &= static_cast<uint16_t>(~0x3000);
        } else {
            knobs_.loader_status |= 0x3000;
        }
        return true;
    }
    case 0x3A: {
        if (too_short(5)) return false;
        if (p[2] & 0x01) {
            size_t n = std::min<size_t>({p[4], 64, size - 5});
            size_t len = 0;
            while (len < n && p[5 + len])
                ++len;
            engine_id_.assign(reinterpret_cast<const char*>(p + 5), len);
            engine_id_present_ = true;
        } else {
            engine_id_.clear();
            engine_id_present_ = false;
        }
        return true;
    }
    case 0x3B: {
        if (too_short(99)) return false;
        uint8_t groups = p[2];
        auto take = [&](size_t from, size_t to) {
            std::copy(p + from, p + to + 1, config_page_.begin() + static_cast<ptrdiff_t>(from));
        };
        if (groups & 0x80) take(4, 47);
        if (groups & 0x40) {
            take(59, 61);
            take(64, 91);
        }
        if (groups & 0x20) take(3, 3);
        if (groups & 0x10) take(54, 57);
        if (groups & 0x08) take(94, 98);
        return true;
    }
    case 0x3C:
        if (store_.load_calibration(p, size) != kFsOk) {
            c.illegal(kAscInvalidParameter, 0x02);
            return false;
        }
        return true;
    case 0x3E:
        if (store_.command(p, size, knobs_.bad_names) != kFsOk) {
            c.illegal(kAscInvalidParameter, 0x02);
            return false;
        }
        return true;
    default:
        c.illegal(kAscInvalidParameter);
        return false;
    }
}

// ---- data transfers ----

void Engine::start_capture() {
    capture_ = std::make_unique<Capture>();
    capture_->number = ++capture_count_;
    const uint8_t* p = expose_page_.data();
    uint32_t sy = be32(p + 26), sx = be32(p + 30), ey = be32(p + 34), ex = be32(p + 38);
    uint32_t width = sx > ex ? sx - ex : ex - sx;
    uint32_t lines = sy > ey ? sy - ey : ey - sy;
    capture_->bytes_per_line = static_cast<uint32_t>((uint64_t{width} + 7) / 8);
    capture_->expected = uint64_t{capture_->bytes_per_line} * lines;
    capture_->y_resolution = be32(p + 2);
    if (options_.capture.empty()) return;
    std::string file = options_.capture + "." + std::to_string(capture_->number);
    capture_->file.open(file, std::ios::binary | std::ios::trunc);
    std::ofstream txt(options_.capture + ".txt", std::ios::app);
    txt << capture_->number << "\tfile=" << file << "\tyres=" << be32(p + 2)
        << "\txres=" << be32(p + 6) << "\texpose=" << be32(p + 10) << ',' << be32(p + 14) << ','
        << be32(p + 18) << ',' << be32(p + 22) << "\tdata=" << sy << ',' << sx << ',' << ey << ','
        << ex << "\tscanrate=" << be32(p + 42) << "\tbits48=" << int(p[48])
        << "\tbits49=" << int(p[49]) << "\tpower=" << be32(p + 50)
        << "\tbytes_per_line=" << capture_->bytes_per_line << "\tlines=" << lines
        << "\tpage=" << hex(p, 54) << '\n';
}

void Engine::raster(Command&, const uint8_t* data, size_t size) {
    if (!capture_) start_capture();
    capture_->received += size;
    if (capture_->file.is_open()) {
        capture_->file.write(reinterpret_cast<const char*>(data),
                             static_cast<std::streamsize>(size));
        capture_->file.flush();
    }
}

void Engine::read10(Command& c) {
    uint8_t kind = c.cdb[2];
    uint16_t id = be16(c.cdb + 4);
    uint32_t count = be24(c.cdb + 6);
    uint64_t bytes = uint64_t{count} * block_length_;
    bool replies = kind == 4 && id == 0;
    bool host = kind == 0x90 && id == 4;
    if ((!replies && !host) || bytes > kMaxTransfer) return c.illegal(kAscInvalidCdbField);
    size_t left = replies ? store_.reply_left() : store_.host_out_left();
    if (left >= bytes) {
        c.outcome.reply.data = replies ? store_.take_reply(bytes) : store_.take_host_out(bytes);
        return;
    }
    // Past the end: what is left, padded to whole blocks, and the blocks not
    // moved in the sense data's information field.
    std::vector<uint8_t> d = replies ? store_.take_reply(left) : store_.take_host_out(left);
    uint32_t blocks = static_cast<uint32_t>((left + block_length_ - 1) / block_length_);
    d.resize(uint64_t{blocks} * block_length_, 0);
    store_.set_status(kFsEndOfData);
    c.check(kBlankCheck, kAscNone, 0x05, count - blocks);
    c.outcome.reply.data = std::move(d);
}

void Engine::write10(Command& c) {
    uint8_t kind = c.cdb[2];
    uint16_t id = be16(c.cdb + 4);
    uint32_t count = be24(c.cdb + 6);
    uint64_t bytes = uint64_t{count} * block_length_;
    bool raster_data = kind == 0 && id == 1;
    if ((!raster_data && kind != 0x90) || bytes > kMaxTransfer)
        return c.illegal(kAscInvalidCdbField);
    if (c.out.size() != bytes) return c.illegal(kAscInvalidCdbField);
    if (knobs_.vendor_sense_write && --knobs_.vendor_sense_write == 0) {
        c.check(knobs_.vendor_sense_byte2, 0x81, knobs_.vendor_sense_ascq, count,
                knobs_.error_code);
        c.moved_out = 0;
        return;
    }
    if (bytes == 0) return;
    uint8_t status = kFsOk;
    if (raster_data)
        raster(c, c.out.data(), c.out.size());
    else if (id == 4)
        status = store_.host_in(c.out.data(), c.out.size());
    else
        status = store_.calibration_block(id, c.out.data(), c.out.size());
    if (status != kFsOk) c.illegal(kAscInvalidParameter, 0x02);
}

void Engine::read_buffer(Command& c) {
    uint8_t mode = c.cdb[1] & 0x1F;
    uint8_t id = c.cdb[2];
    uint32_t offset = be24(c.cdb + 3);
    uint32_t length = be24(c.cdb + 6);
    if (mode != 1 || id > 1) return c.illegal(kAscInvalidCdbField);
    if (id == 0) {
        // The text of the engine error code given as the offset.
        std::string text = offset == knobs_.error_code && !knobs_.error_text.empty()
                               ? knobs_.error_text
                               : "Unknown engine error " + std::to_string(offset);
        std::vector<uint8_t> d(4, 0);
        put32(d.data(), static_cast<uint32_t>(text.size() + 1));
        d.insert(d.end(), text.begin(), text.end());
        d.push_back(0);
        return c.data(std::move(d), length);
    }
    if (uint64_t{offset} + length > kBuffer1Size) return c.illegal(kAscInvalidCdbField);
    c.outcome.reply.data.assign(buffer1_.begin() + offset, buffer1_.begin() + offset + length);
}

void Engine::write_buffer(Command& c) {
    uint8_t mode = c.cdb[1] & 0x1F;
    uint8_t id = c.cdb[2];
    uint32_t offset = be24(c.cdb + 3);
    uint32_t length = be24(c.cdb + 6);
    if (mode != 1 || id > 1) return c.illegal(kAscInvalidCdbField);
    if (id == 0) {
        if (length != 0) return c.illegal(kAscInvalidCdbField);
        mark_ = offset;
        return;
    }
    if (uint64_t{offset} + length > kBuffer1Size) return c.illegal(kAscInvalidCdbField);
    if (c.out.size() != length) return c.illegal(kAscParameterLength);
    std::copy(c.out.begin(), c.out.end(), buffer1_.begin() + offset);
}

// ---- diagnostics ----

void Engine::send_diagnostic(Command& c) {
    bool self_test = c.cdb[1] & 0x04;
    uint16_t length = be16(c.cdb + 3);
    if (self_test || length == 0) return;
    if (length < 2) return c.illegal(kAscParameterLength);
    if (!c.have_out(length)) return;
    uint8_t page = c.out[0];
    uint8_t parameter = c.out[1];
    if (page < 127 || page > 133) return c.illegal(kAscInvalidParameter);
    if (page <= 130) last_diag_page_ = page;
    if (page == 133 && (parameter == 1 || parameter == 2 || parameter == 5))
        knobs_.health_due = false;
}

void Engine::receive_diagnostic(Command& c) {
    uint16_t allocation = be16(c.cdb + 3);
    std::vector<uint8_t> d(4, 0);
    if (last_diag_page_ == 0) {
        // Supported diagnostic pages.
        for (uint8_t p : {0x00, 127, 128, 129, 130, 131, 132, 133})
            d.push_back(p);
    } else {
        uint8_t page = static_cast<uint8_t>(last_diag_page_);
        d[0] = page;
        std::vector<uint32_t> fields = default_results(page);
        auto& queue = knobs_.diag_results[page];
        if (!queue.empty()) {
            const auto& scripted = queue.front();
            for (size_t i = 0; i < scripted.size(); ++i) {
                if (i >= fields.size()) fields.push_back(0);
                fields[i] = scripted[i];
            }
            if (queue.size() > 1) queue.pop_front();
        }
        if ((page == 127 && knobs_.zero_divisors & kZeroPowerDetector) ||
            (page == 129 && knobs_.zero_divisors & kZeroLaser))
            fields[0] = 0;
        for (uint32_t v : fields) {
            uint8_t b[4];
            put32(b, v);
            d.insert(d.end(), b, b + 4);
        }
    }
    put16(&d[2], knobs_.lie_diag_length ? 1000 : static_cast<uint32_t>(d.size() - 4));
    c.data(std::move(d), allocation);
}

} // namespace scsisim
