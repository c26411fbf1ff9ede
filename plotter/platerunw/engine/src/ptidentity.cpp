// Engine identity, state and waiting.
//
// waitForPlotter is a loop over the state page: each pass reads page 0x27,
// decides (ready, not ready with a status text, an autoloader command, the
// health check) and either returns or pauses on the kill event. It holds no
// lock of its own; every SCSI command takes the layer's lock by itself.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/sync.h"
#include "ptengine.h"
#include "ptengine_private.h"
#include "ptscsi.h"
#include "pttexts.h"

using ptengine::be16;
using ptengine::be32;
using ptengine::logl;

namespace {
// Turns raw engine replies into checked values: version, device type, state, units, exposure area
// and error texts. Pages are fetched through sense_page, which limits them to the bytes the engine
// returned, and the readers then refuse a page too short for their fields. ReadPlotterState feeds
// both the platen check and the wait loop, where a pass may itself command the autoloader. When
// the engine reports an error, its code is stored by ReadPlotterState and later turned into text
// by ReportEngineError. The pause lengths are shared atomics, while each wait keeps its state on
// the stack.
std::atomic<uint32_t> g_state_pause_ms{500};
std::atomic<uint32_t> g_diag_pause_ms{300};

void status(const std::string& text, const char* text2 = "") {
    ptSendParentStatus(0, 20, 0, text.c_str(), text2);
}

// The status text of a state code that is reported and waited out.
bool state_text(uint8_t state, std::string* text) {
    struct Row {
        uint8_t state;
        int id;
        const char* fallback;
        const char* identifier;
    };
    static const Row kRows[] = {
        {3, 14, "MediaJam", "ID_PLATERUN_MEDIA_JAM"},
        {10, 12, "VacuumFail", "ID_PLATERUN_VACUUM_FAIL"},
        {250, 13, "CassetteIsEmpty", "ID_PLATERUN_CASSETTE_EMPTY"},
        {251, 15, "PlatePositionerFail", "ID_PLATERUN_POSITIONER_FAIL"},
        {252, 16, "UnloaderFail", "ID_PLATERUN_UNLOADER_FAIL"},
        {253, 17, "UnloaderJam", "ID_PLATERUN_UNLOADER_JAM"},
        {254, 18, "LoaderFail", "ID_PLATERUN_LOADER_FAIL"},
        {255, 19, "LoaderJam", "ID_PLATERUN_LOADER_JAM"},
    };
    for (const Row& r : kRows)
        if (r.state == state) {
            *text = PtText(r.id, r.fallback, r.identifier);
            return true;
        }
    return false;
}
} // namespace

namespace ptengine {

uint32_t sense_page(uint8_t page, uint8_t* data, uint32_t size, uint32_t* at, uint32_t* length,
                    uint32_t* received) {
    std::memset(data, 0, size);
    if (const uint32_t rc = ptModeSense(page, data, size)) return rc;
    // The length field does not count its own two bytes, so a value of 30 means 32 bytes. It is
    // capped at the buffer: 300 in a 255-byte buffer gives 255.
    const uint32_t bytes = std::min<uint32_t>(be16(data) + 2u, size);
    // Set before the page is searched for, so the caller has the count even when the page is
    // missing.
    if (received) *received = bytes;
    return PtLocateModePage(data, bytes, page, at, length);
}

bool killed_within(uint32_t ms) {
    // The pause and the kill test are one wait, so a kill cuts the pause short.
    return plat::wait(PtGlobalKill(), ms) == plat::kWaitObject0;
}

uint32_t state_pause_ms() {
    return g_state_pause_ms.load();
}
uint32_t diagnostic_pause_ms() {
    return g_diag_pause_ms.load();
}

} // namespace ptengine

// Takes effect at the next pause, also for a wait already running, because the value is loaded
// anew each time.
void PtSetEnginePauses(uint32_t state_ms, uint32_t diagnostic_ms) {
    g_state_pause_ms.store(state_ms);
    g_diag_pause_ms.store(diagnostic_ms);
}

uint32_t ReadPlotterVersion(char* buffer, uint32_t size) {
    uint8_t data[255] = {};
    uint32_t length = sizeof data;
    if (const uint32_t rc = ptScsiInquiryPage(0xE0, data, &length)) return rc;
    // The reported count is capped before it limits any index into `data`.
    length = std::min<uint32_t>(length, sizeof data);
    std::string text;
    if (length > 4) {
        // Mends a version read past the page: the text stops at the page
        // length the engine gave in byte 3.
        const uint32_t end = std::min<uint32_t>(length, 4u + data[3]);
        // The text starts at byte 4 and ends at a zero, the page length or the received count,
        // whichever comes first. With byte 3 holding 5, bytes 4 to 8 are read.
        for (uint32_t i = 4; i < end && data[i]; ++i)
            text += static_cast<char>(data[i]);
    }
    if (buffer && size) {
        // The caller's copy is cut to fit with its terminator; the log line below still shows the
        // whole text.
        const size_t n = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    logl(1, "Plotter (sw) Version :%s", text.c_str());
    return 0;
}

// Accepts a device by its type byte and the low seven bits of the next one. With modifier 0 the
// product text must begin with `expected`, ignoring case; otherwise type 0x0A is enough, and type
// 0x1F needs the modifier 'B'. A null `expected` fails in the modifier 0 case.
uint32_t isPlotter(const PtRunParams&, const char* expected, uint32_t length) {
    uint8_t data[255] = {};
    uint32_t received = sizeof data;
    if (const uint32_t rc = ptScsiInquiry(data, &received)) return rc;
    received = std::min<uint32_t>(received, sizeof data);
    bool ok = false;
    const uint8_t type = data[0];
    const uint8_t modifier = data[1] & 0x7F;
    if (received >= 2 && (type == 0x0A || type == 0x1F)) {
        if (modifier == 0) {
            const uint32_t n = expected ? length : 0;
            // Mends a compare past the reply: the product bytes must lie
            // inside what the engine returned.
            ok = expected && 16u + n <= received &&
                 strncasecmp(reinterpret_cast<const char*>(data + 16), expected, n) == 0;
        } else {
            ok = type == 0x0A || modifier == 'B';
        }
    }
    if (!ok) {
        const std::string text = PtText(22, "Device is not a plotter", "ID_PLATERUN_NOT_PLOTTER");
        ptSendParentMessage(1, 20, 0, ptengine::error_text(20).c_str(), text.c_str());
        return 20;
    }
    char version[255] = "";
    if (const uint32_t rc = ReadPlotterVersion(version, sizeof version)) return rc;
    const auto c = [&](int i) { return static_cast<signed char>(version[i]); };
    if (c(0) < '9' && c(1) == '.' && c(2) < '0') {
        const std::string text =
            PtText(23, "Engine Software too old", "ID_PLATERUN_ENGINE_SOFTWARE");
        ptSendParentMessage(1, 20, 0, ptengine::error_text(20).c_str(), text.c_str());
        return 20;
    }
    return 0;
}

bool IsVandrel() {
    AutoloaderState state;
    if (const uint32_t rc = GetAutoLoaderState(&state)) {
        logl(0, "IsVandrel ERROR: reading autoloader state: %s", ptengine::error_text(rc).c_str());
        // An unreadable state counts as yes, so callers go on to send their command instead of
        // skipping it silently.
        return true;
    }
    return HasAutoLoader(state) != 0;
}

uint32_t ReadPlotterState(PlotterState* state) {
    if (!state) return 20;
    uint8_t data[255];
    uint32_t at = 0, length = 0;
    if (const uint32_t rc = ptengine::sense_page(0x27, data, sizeof data, &at, &length)) return rc;
    // Mends a state made of bytes the engine never sent: a page cut short
    // before its state code is refused.
    if (length < 11) {
        logl(0, "ReadPlotterState ERROR: state page of %u bytes is too short", length);
        return 20;
    }
    const uint8_t* p = data + at;
    state->flags = p[2];
    // Three bytes, highest first: 01 02 03 gives 66051.
    state->carriage = (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
    state->value_b = be32(p + 6);
    state->state = p[10];
    if (state->state == kPtStateEngineError) {
        // In this state the value field is the engine's own error code. It is stored here because
        // the 2024 returned cannot carry it; ReportEngineError fetches it back for the text.
        ptSetEngineError(state->value_b);
        return 2024;
    }
    return 0;
}

uint32_t PlateOnPlaten(const PtRunParams& run, int* on_platen) {
    // `on_platen` is not written on this path or on an error, so the caller's starting value
    // stands.
    if (run.flags & kPtRunNoScsi) return 0;
    PlotterState state;
    if (const uint32_t rc = ReadPlotterState(&state)) {
        logl(0, "Failed to get plotter state %s", ptengine::error_text(rc).c_str());
        return rc;
    }
    if (on_platen)
        *on_platen =
            (state.state == kPtStateMediaJam || state.state == kPtStateWaitingForPlate) ? 0 : 1;
    return 0;
}

namespace {

// `pause` sleeps before the next read, `again` reads the state at once, and `done` hands `result`
// to the caller.
enum class Step { pause, again, done };

// One pass of the wait over the state just read. `result` is set when the
// pass ends the wait.
Step wait_step(const PtRunParams& run, uint32_t flags, const PlotterState& s, uint32_t* result) {
    // The order of the tests below is the priority: busy, fault states, health check, carriage,
    // cover, and the plate last. Each test relies on the earlier ones having let the state
    // through.
    const bool busy = (s.flags & 0x80) != 0;
    std::string text;
    if ((flags & kPtWaitBusy) && busy) {
        status(s.state == kPtStateWarmingUp
                   ? PtText(6, "Warming Up", "ID_PLATERUN_PLOTTER_WARMING")
                   : PtText(5, "Plotter Busy", "ID_PLATERUN_PLOTTER_BUSY"));
        return Step::pause;
    }
    if (state_text(s.state, &text)) {
        status(text);
        return Step::pause;
    }
    if ((flags & kPtWaitHealthCheck) && (s.flags & 0x01)) {
        if (const uint32_t rc = DoPlotterHealthCheck(run)) {
            logl(0, "waitForPlotter DoPlotterHealthCheck returned %s",
                 ptengine::error_text(rc).c_str());
            *result = rc;
            return Step::done;
        }
        // The check has made the state just read out of date, so it is read again before anything
        // else is decided.
        return Step::again;
    }
    // Ends the wait ahead of the cover and plate tests. When the bit is clear the pass simply goes
    // on to them.
    if ((flags & kPtWaitCarriage) && (s.flags & 0x20)) {
        *result = 0;
        return Step::done;
    }
    if ((flags & kPtWaitCover) && s.state == kPtStateCoverOpen) {
        status(PtText(4, "Cover Open", "ID_PLATERUN_LID_OPEN"));
        return Step::pause;
    }
    // Without a plate flag, getting this far already means ready. A wait for kPtWaitBusy alone
    // ends here once the busy bit is off and no fault state is shown.
    if (!(flags & (kPtWaitPlate | kPtWaitPlateOff))) {
        *result = 0;
        return Step::done;
    }
    AutoloaderState loader;
    int matches = 0;
    if (s.state == kPtStateWaitingForPlate) {
        if (flags & kPtWaitPlateOff) {
            *result = 0;
            return Step::done;
        }
        if ((*result = GetAutoLoaderState(&loader)) != 0) return Step::done;
        status(PtText(1, "Waiting for Plate", "ID_PLATERUN_WAITING_FOR_PLATE"),
               run.short_text.c_str());
        if ((*result = CheckCassette(run, loader, &matches)) != 0) return Step::done;
        // All four bits must be set: a word of 0x3003 allows the load, 0x3001 does not.
        if (matches && HasAutoLoader(loader) && (loader.word & 0x3003) == 0x3003) {
            // The starting value is the one that causes no command, should PlateOnPlaten leave it
            // unwritten. The platen is asked about again because the messages and cassette check
            // above took time.
            int on = 1;
            if ((*result = PlateOnPlaten(run, &on)) != 0) return Step::done;
            if (!on) {
                logl(0, "waitForPlotter INFO: NO plate on platen requesting load");
                if ((*result = plotterAutoLoadCommand(kAlLoadPlate)) != 0) return Step::done;
            }
        }
        // The load is only requested here; a later pass sees the changed state and decides whether
        // the wait is over.
        return Step::pause;
    }
    if (s.state == kPtStateOldPlate) {
        status(PtText(2, "Remove old Plate", "ID_PLATERUN_REMOVE_OLD_PLATE"));
        if ((*result = GetAutoLoaderState(&loader)) != 0) return Step::done;
        if (HasAutoLoader(loader) && (loader.word & 0x3000) == 0x3000) {
            // Starts as "no plate", so an unwritten answer causes no unload.
            int on = 0;
            if ((*result = PlateOnPlaten(run, &on)) != 0) return Step::done;
            if (on) {
                logl(0, "waitForPlotter INFO: Unexpected plate on platen requesting unload");
                if ((*result = plotterAutoLoadCommand(kAlUnloadPlate)) != 0) return Step::done;
            }
            if (loader.word & 0x80) {
                // The unload may still be running, so the offline command waits for the engine to
                // be idle. The nested wait has no plate flag and so cannot come back to this
                // branch.
                if ((*result = waitForPlotter(run, kPtWaitBusy)) != 0) return Step::done;
                if ((*result = plotterAutoLoadCommand(kAlOffLine)) != 0) return Step::done;
            }
        }
        return Step::pause;
    }
    if (flags & kPtWaitPlateOff) {
        status(PtText(3, "Remove Plate", "ID_PLATERUN_REMOVE_PLATE"));
        return Step::pause;
    }
    // A plate is present and wanted, but the wait ends only when the cassette matches too;
    // otherwise the state is polled again.
    if ((*result = GetAutoLoaderState(&loader)) != 0) return Step::done;
    if ((*result = CheckCassette(run, loader, &matches)) != 0) return Step::done;
    if (matches) {
        *result = 0;
        return Step::done;
    }
    return Step::pause;
}

} // namespace

// There is no time limit: the wait ends through a `done` step, a failed state read or the kill
// event, which gives 2014. The event is tested first, so a killed process sends the engine no
// command.
uint32_t waitForPlotter(const PtRunParams& run, uint32_t flags) {
    if (run.flags & kPtRunNoScsi) return 0;
    if (PtGlobalKill().is_set()) {
        status(" ");
        return 2014;
    }
    for (;;) {
        PlotterState state;
        if (const uint32_t rc = ReadPlotterState(&state)) {
            logl(0, "Failed to get plotter state");
            return rc;
        }
        uint32_t result = 0;
        const Step step = wait_step(run, flags, state, &result);
        if (step == Step::done) {
            // Errors inside the loop return without the closing blank.
            if (result == 0) status(" ");
            return result;
        }
        if (step == Step::again) {
            // This path has no pause, so the kill event needs its own test; otherwise repeated
            // health checks could not be interrupted.
            if (PtGlobalKill().is_set()) {
                status(" ");
                return 2014;
            }
            continue;
        }
        if (ptengine::killed_within(ptengine::state_pause_ms())) {
            status(" ");
            return 2014;
        }
    }
}

uint32_t ReadPlotterUnits(uint8_t* unit, uint16_t* divisor) {
    uint8_t data[255];
    uint32_t at = 0, length = 0;
    if (const uint32_t rc = ptengine::sense_page(3, data, sizeof data, &at, &length)) return rc;
    // Mends units read from bytes the engine never sent: a page cut short
    // before its divisor is refused.
    if (length < 6) {
        logl(0, "ReadPlotterUnits ERROR: units page of %u bytes is too short", length);
        return 20;
    }
    const uint8_t u = data[at + 2];
    const uint16_t d = be16(data + at + 4);
    // A zero would be divided by in the log line below. Both outputs stay unchanged on this and
    // the other errors.
    if (d == 0) {
        logl(0, "Illegal divisor value %d", d);
        return 20;
    }
    logl(1, "Plotter units : (divisor = %d) == %f%s", d, 1.0 / d,
         u == 0   ? " INCH"
         : u == 1 ? " MILLIMETRE"
                  : " POINT");
    if (unit) *unit = u;
    if (divisor) *divisor = d;
    return 0;
}

// Reads the page first and changes only the unit and divisor, so the other fields go back with the
// values the engine gave.
uint32_t WritePlotterUnits(uint8_t unit, uint16_t divisor) {
    uint8_t data[255];
    uint32_t at = 0, length = 0;
    if (const uint32_t rc = ptengine::sense_page(3, data, sizeof data, &at, &length)) return rc;
    // Mends a write past the page: one cut short before its divisor is not
    // sent back.
    if (length < 6) return 20;
    data[at + 2] = unit;
    ptengine::put16(data + at + 4, divisor);
    // The header and block descriptors as read, then the 12-byte page.
    const uint32_t send = std::min<uint32_t>(at + 12, sizeof data);
    return ptModeSelect(data, send);
}

// Switches the engine to unit 1 with the caller's divisor, reads the two sizes, and puts the
// former units back. These are engine-wide settings, so other commands sent in between would see
// the temporary units.
uint32_t ReadMaxExposeArea(uint32_t* fast, uint32_t* slow, uint16_t divisor) {
    uint8_t unit = 0;
    uint16_t old_divisor = 0;
    if (const uint32_t rc = ReadPlotterUnits(&unit, &old_divisor)) return rc;
    if (const uint32_t rc = WritePlotterUnits(1, divisor)) return rc;
    uint8_t data[255] = {};
    uint32_t length = sizeof data;
    // Bytes the engine does not send stay 0.
    const uint32_t rc = ptScsiInquiryPage(2, data, &length);
    if (rc == 0) {
        if (fast) *fast = be32(data + 4);
        if (slow) *slow = be32(data + 8);
    }
    // Runs after a failed inquiry too. An error here replaces the inquiry's result, since the
    // engine may be left in the wrong units; the sizes may already be stored by then.
    if (const uint32_t restore = WritePlotterUnits(unit, old_divisor)) return restore;
    return rc;
}

// Writes the code, a space and the engine's text, and returns `buffer` in each case. A failed
// fetch puts a fixed text behind the number instead. Buffers under 6 bytes get an empty string.
char* PlotterErrorToString(char* buffer, uint32_t size, uint32_t code) {
    if (!buffer) return buffer;
    if (size < 6) {
        if (size) buffer[0] = '\0';
        return buffer;
    }
    int n = std::snprintf(buffer, size, "%ld ", static_cast<long>(code));
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it wrote. Code 1234567 in a 6-byte buffer
    // returns 8, and the cap gives 5 used and 1 left.
    const uint32_t used = std::min<uint32_t>(static_cast<uint32_t>(n), size - 1);
    const uint32_t room = size - used; // text bytes, the terminator included
    uint8_t head[4] = {};
    // The first read fetches only the four-byte length, the second the length and text together,
    // which is why the copy starts at byte 4.
    uint32_t rc = ptReadBuffer(head, 1, 0, code, 4);
    if (rc == 0) {
        const uint32_t text_length = std::min<uint32_t>(be32(head), room);
        std::vector<uint8_t> data(text_length + 4, 0);
        rc = ptReadBuffer(data.data(), 1, 0, code, text_length + 4);
        if (rc == 0) {
            std::memcpy(buffer + used, data.data() + 4, text_length);
            // The terminator takes the place of the last copied byte, so a text that fills `room`
            // still ends inside the buffer. An empty text ends right after the number.
            buffer[used + (text_length ? text_length - 1 : 0)] = '\0';
            return buffer;
        }
    }
    logl(0, "PlotterErrorToString - error %s", ptengine::error_text(rc).c_str());
    const std::string text =
        PtText(25, "Unable to fetch plotter error", "ID_PLATERUN_PLOTTER_ERR_FAIL");
    std::snprintf(buffer + used, room, "%s", text.c_str());
    return buffer;
}

// Tells the parent about an error and hands the same code back, so it can stand in a return
// statement; 0 sends nothing. For 2016 and 2024 the engine's own text replaces the caller's
// `text`.
uint32_t ReportEngineError(uint32_t error, const char* text) {
    if (error == 0) return 0;
    char engine[255] = "";
    const char* second = text ? text : "";
    if (error == 2016 || error == 2024)
        second = PlotterErrorToString(engine, sizeof engine, ptGetEngineError());
    ptSendParentMessage(1, static_cast<int>(error), 0, ptengine::error_text(error).c_str(), second);
    return error;
}
