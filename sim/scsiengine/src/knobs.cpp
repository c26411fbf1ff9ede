// Knobs by name and knob scripts.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "engine_private.h"

namespace scsisim {

namespace {

// Base 0 lets the text choose: "16", "0x10" and "020" all give 16. The whole text must be a
// number, and overflow shows in errno, which is why it is cleared first. strtoull would accept
// "-1" and wrap it, so a leading minus is refused; callers trim first so that the sign is at index
// 0.
bool parse_number(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-') return false;
    out = v;
    return true;
}

// A 32-bit value given as unsigned or negative (two's complement).
bool parse_word(const std::string& text, uint32_t& out) {
    // The sign is taken off and the size checked apart, so the range is -2147483648 to 4294967295.
    // "-1" becomes 0xFFFFFFFF.
    bool negative = !text.empty() && text[0] == '-';
    uint64_t v = 0;
    if (!parse_number(negative ? text.substr(1) : text, v)) return false;
    if (negative ? v > 0x80000000u : v > UINT32_MAX) return false;
    out =
        negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

// Empty parts between separators are kept, but one after the last separator is not: "1,,2" gives
// three parts, "1," gives one and empty text gives none.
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

// code[/flags[/value B]], comma-separated.
bool parse_states(const std::string& value, std::deque<StateEntry>& out, std::string& error) {
    // The entries are gathered here and moved to `out` only when all are good, so a bad entry
    // leaves the old queue alone. "4/1/200" gives code 4, flags 1 and value B 200. An empty value
    // empties the queue.
    std::deque<StateEntry> states;
    for (const auto& item : split(value, ',')) {
        auto parts = split(trim(item), '/');
        // Limits by position: code and flags must fit a byte and value B 32 bits.
        const uint64_t max[] = {255, 255, UINT32_MAX};
        uint64_t v[3] = {0, 0, 0};
        bool ok = !parts.empty() && parts.size() <= 3;
        for (size_t i = 0; ok && i < parts.size(); ++i)
            ok = parse_number(trim(parts[i]), v[i]) && v[i] <= max[i];
        if (!ok) {
            error = "bad state entry: " + item;
            return false;
        }
        StateEntry e;
        e.code = static_cast<uint8_t>(v[0]);
        e.flags = static_cast<uint8_t>(v[1]);
        // Set only when given, so that an entry without it keeps the default of StateEntry.
        if (parts.size() > 2) e.value_b = static_cast<uint32_t>(v[2]);
        states.push_back(e);
    }
    out = std::move(states);
    return true;
}

// Comma-separated entries of `width` colon-separated 32-bit values.
bool parse_entries(const std::string& value, size_t width, size_t most,
                   std::vector<std::vector<uint32_t>>& out, std::string& error) {
    // Empty entries are skipped, so an empty value is a valid empty list. `out` may be half filled
    // on failure, which is why the callers pass a list of their own and touch the knob only after
    // success.
    out.clear();
    for (const auto& item : split(value, ',')) {
        if (trim(item).empty()) continue;
        auto parts = split(trim(item), ':');
        std::vector<uint32_t> v(parts.size());
        bool ok = parts.size() == width;
        for (size_t i = 0; ok && i < parts.size(); ++i)
            ok = parse_word(trim(parts[i]), v[i]);
        if (!ok) {
            error = "bad entry: " + item;
            return false;
        }
        out.push_back(v);
    }
    // The page is at most 255 bytes: 12 bytes of head, then the entries.
    if (out.size() > most) {
        error = "more than " + std::to_string(most) + " entries do not fit one page";
        return false;
    }
    return true;
}

bool parse_filters(const std::string& value, std::vector<Filter>& out, std::string& error) {
    std::vector<std::vector<uint32_t>> entries;
    // Two values make 8 bytes an entry, so 30 entries and the 12-byte head come to 252 bytes.
    if (!parse_entries(value, 2, 30, entries, error)) return false;
    out.clear();
    for (const auto& e : entries)
        out.push_back({static_cast<int32_t>(e[0]), static_cast<int32_t>(e[1])});
    return true;
}

bool parse_thermometers(const std::string& value, std::vector<Thermometer>& out,
                        std::string& error) {
    std::vector<std::vector<uint32_t>> entries;
    // Three values make 12 bytes an entry, so 20 entries and the head again come to 252 bytes.
    if (!parse_entries(value, 3, 20, entries, error)) return false;
    out.clear();
    for (const auto& e : entries)
        out.push_back({e[0], e[1], e[2]});
    return true;
}

// PAGE v1 v2 ...: one more result of that page, fields from byte 4.
bool parse_diag(const std::string& value,
                std::map<uint8_t, std::deque<std::vector<uint32_t>>>& results, std::string& error) {
    // "128 1 -1" queues the fields 1 and 0xFFFFFFFF for page 128. The page alone is valid too and
    // queues a result with no fields.
    std::istringstream in(value);
    std::string word;
    std::vector<uint32_t> fields;
    uint64_t page = 0;
    if (!(in >> word) || !parse_number(word, page) || page < 127 || page > 130) {
        error = "diag needs a page 127-130: " + value;
        return false;
    }
    while (in >> word) {
        uint32_t v = 0;
        if (!parse_word(word, v)) {
            error = "bad diag value: " + word;
            return false;
        }
        fields.push_back(v);
    }
    if (fields.size() > 60) {
        error = "too many diag fields";
        return false;
    }
    // Adds to the end of the page's queue, unlike the list knobs, which replace their contents.
    // Nothing is queued when a field was bad.
    results[static_cast<uint8_t>(page)].push_back(fields);
    return true;
}

} // namespace

// Sets one knob by name under mutex_, so a command sees it either before or after the change. A
// refused value leaves the knob as it was and puts the reason in `error`.
bool Engine::set_knob(const std::string& name, const std::string& raw, std::string& error) {
    std::lock_guard lock(mutex_);
    std::string value = trim(raw);
    uint64_t n = 0;
    // Parses into the shared n and checks the limit. The setters below cast n only after this
    // succeeds, so the casts lose nothing.
    auto number = [&](uint64_t max) {
        if (!parse_number(value, n) || n > max) {
            error = "bad value for " + name + ": " + value;
            return false;
        }
        return true;
    };
    auto u32 = [&](uint32_t& field) {
        // The comma makes the result true whatever was assigned; without it, setting a knob to 0
        // would look like a failure.
        return number(UINT32_MAX) && (field = static_cast<uint32_t>(n), true);
    };
    auto u16 = [&](uint16_t& field) {
        return number(0xFFFF) && (field = static_cast<uint16_t>(n), true);
    };
    auto u8 = [&](uint8_t& field) {
        return number(0xFF) && (field = static_cast<uint8_t>(n), true);
    };
    auto flag = [&](bool& field) { return number(1) && (field = n != 0, true); };
    // Too long a text is refused, not cut. The limits for vendor, product and revision are the
    // field widths in the INQUIRY reply.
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
    // With its closing NUL the version takes up to 251 bytes, which the one-byte page length in
    // vpd_page() can still hold.
    if (name == "version") return text(knobs_.version, 250);
    if (name == "engine_id") {
        // An empty value is accepted and marks the id as absent.
        if (!text(engine_id_, 64)) return false;
        engine_id_present_ = !value.empty();
        return true;
    }
    // This knob and the next are countdowns that the commands themselves lower, so they must be
    // set again for another round.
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
    if (name == "flip_read") return flag(knobs_.flip_read);
    if (name == "max_transfer") return u32(knobs_.caps.max_transfer);
    if (name == "max_pages") return u32(knobs_.caps.max_pages);
    if (name == "async")
        return number(1) && (knobs_.caps.async_events = static_cast<uint32_t>(n), true);
    if (name == "alignment_mask") return u32(knobs_.caps.alignment_mask);
    if (name == "lie_diag_length") return flag(knobs_.lie_diag_length);
    if (name == "diag_cut") return u32(knobs_.diag_cut);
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
    if (name == "health_due") return flag(knobs_.health_due);
    if (name == "on_time") return u32(knobs_.on_time);
    if (name == "saved_value2") return u16(knobs_.saved_value2);
    if (name == "config_exact") return flag(knobs_.config_exact);
    if (name == "filter_divisor")
        return number(UINT32_MAX) && (knobs_.filter_divisor = static_cast<int32_t>(n), true);
    if (name == "thermometer_divisor") return u32(knobs_.thermometer_divisor);
    if (name == "states") return parse_states(value, knobs_.states, error);
    if (name == "filters") return parse_filters(value, knobs_.filters, error);
    if (name == "thermometers") return parse_thermometers(value, knobs_.thermometers, error);
    if (name == "diag") return parse_diag(value, knobs_.diag_results, error);
    error = "unknown knob " + name;
    return false;
}

// Applies the lines one after another and stops at the first bad one; the knobs set before it stay
// set. The lock is taken in set_knob() for each line, so a command can run between two lines.
bool Engine::run_script_text(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so the number in the error is that of the line in
        // the text.
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The name ends at the first space, tab or "=", so "not_ready=2" and "not_ready 2" are the
        // same. A line with the name alone passes an empty value, which clears a text knob but is
        // an error for a numeric one.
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

// Reads the whole file before the first line is applied, so a file that cannot be opened changes
// no knob.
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

} // namespace scsisim
