// The run's engine operations done by the engine request library.
#include <cstring>
#include <string>

#include "ptengine.h"
#include "ptrun.h"

namespace prun {

namespace {

// Carries over three fields; the rest of the engine's record stays zero, so an engine call that
// comes to need another run value must have it copied here.
PtRunParams EngineRun(const RunParams& run) {
    // Aggregate-initialised: the layout library has a record of the same
    // name, so no constructor of this one may be emitted.
    PtRunParams p{};
    p.flags = run.flags;
    p.cassette = run.cassette;
    p.short_text = run.plate_text;
    return p;
}

// ptRunParams gives null until ptInitRunParams has run; callers then get an all-zero record
// instead of a null dereference.
PtRunParams ProcessRun() {
    const RunParams* run = ptRunParams();
    return run ? EngineRun(*run) : PtRunParams{};
}

EngineConfig EngineSettings(const EngineConfigRequest& request) {
    EngineConfig c{};
    c.flags = request.bits;
    c.laser_on_time = request.laser_on_time;
    c.debug_level = request.debug_level;
    c.saved1 = request.save_value;
    c.health_flags = static_cast<uint8_t>(request.health_mode);
    c.health1 = request.health_values[0];
    c.health2 = request.health_values[1];
    // Copies as many bytes as the target holds, so save_pairs must be at least that large and have
    // the same element type.
    std::memcpy(c.pairs, request.save_pairs, sizeof c.pairs);
    // The "%s" keeps a percent sign in the id from being read as a format; an id too long for the
    // field is cut and still terminated.
    std::snprintf(c.identity, sizeof c.identity, "%s", request.engine_id.c_str());
    return c;
}

// Both texts are cut to their fields and terminated, as the engine id is above.
CalibrateRequest EngineRequest(const CalRequest& request) {
    CalibrateRequest r{};
    r.action = request.request;
    std::snprintf(r.text1, sizeof r.text1, "%s", request.text1.c_str());
    std::snprintf(r.text2, sizeof r.text2, "%s", request.text2.c_str());
    r.number = request.number;
    return r;
}

} // namespace

// The result points at one static record: it stays valid after the return, but the next call
// overwrites it, so a caller must use or copy it before asking again.
const CalibrateRequest* EngineCalibrateRequest(const CalRequest& request) {
    static CalibrateRequest engine{};
    engine = EngineRequest(request);
    return &engine;
}

// Fills the engine, plot and run hook tables. The run record is looked up when a hook is called,
// not here, so installing before ptInitRunParams is possible.
void InstallEngineRequests() {
    EngineHooks& e = ptEngineHooks();
    e.read_units = [](uint32_t* unit, uint32_t* divisor) {
        // The reader fills narrower types than the hook's, so it gets locals of its own width and
        // the values are widened afterwards.
        uint8_t u = 0;
        uint16_t d = 0;
        const uint32_t r = ReadPlotterUnits(&u, &d);
        *unit = u;
        *divisor = d;
        return r;
    };
    e.write_units = [](uint32_t unit, uint32_t divisor) {
        // Narrowed by the casts, so unit has to stay below 256 and divisor below 65536 to arrive
        // unchanged.
        return WritePlotterUnits(static_cast<uint8_t>(unit), static_cast<uint16_t>(divisor));
    };
    e.read_max_area = [](uint32_t* fast, uint32_t* slow) {
        return ReadMaxExposeArea(fast, slow, 100);
    };

    PlotHooks& p = ptPlotHooks();
    // The answer travels through the pointer; the returned 0 is only the status.
    p.is_vandrel = [](bool* autoloader) {
        *autoloader = IsVandrel();
        return 0u;
    };
    p.wait_for_plotter = [](int mode) {
        return waitForPlotter(ProcessRun(), static_cast<uint32_t>(mode));
    };
    p.read_state = [](uint8_t* status, uint32_t* position) {
        PlotterState state;
        const uint32_t r = ReadPlotterState(&state);
        *status = state.flags;
        *position = state.carriage;
        return r;
    };

    RunHooks& r = ptRunHooks();
    // The length 8 counts the trailing blank: seven letters and one space.
    r.is_plotter = [](const RunParams& run) { return isPlotter(EngineRun(run), "VANDREL ", 8); };
    // Copies the hook set above, so it must come after that assignment.
    r.wait_for_plotter = p.wait_for_plotter;
    r.apply_config = [](const RunParams&, const EngineConfigRequest& request) {
        return ApplyPlotterConfig(EngineSettings(request));
    };
    r.read_version = [](std::string& version) {
        // Starts as an empty string, so version is well formed even if the call writes nothing.
        char text[256] = "";
        const uint32_t result = ReadPlotterVersion(text, sizeof text);
        version = text;
        return result;
    };
    r.config_report = [](const RunParams& run, const EngineConfigRequest& request) {
        // The request is const, so the call gets a local copy, and anything written into it is
        // gone when the hook returns.
        EngineConfig config = EngineSettings(request);
        return GetPlotterConfig(EngineRun(run), &config);
    };
    r.calibrate_action = [](const CalRequest& request) {
        return DoCalibrateAction(EngineRequest(request));
    };
    r.report_engine_error = [](uint32_t code, const char* text) {
        (void)ReportEngineError(code, text);
    };
    r.file_store_text = [](const CalRequest& request) {
        // Mends a lost reason: the text is what FileStoreErrorText returns,
        // which is not the buffer when the status cannot be read.
        char text[512] = "";
        // The string copies the text before the buffer it may point into goes out of scope.
        return std::string(
            FileStoreErrorText(text, sizeof text, request.text1.c_str(), request.text2.c_str()));
    };
}

} // namespace prun
