#pragma once
// The plate output program's run: its records (run parameters, engine
// request, engine settings request, test flags), the command line and
// argument files, the expose details page, the output buffer pool with its
// reader thread, and the program's start-up and work thread.
//
// The layout the switches build and the engine requests the run makes are
// reached through two small interfaces (LayoutTarget, RunHooks), so the
// parser and the run are independent of how those are done.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/regular_file.h"
#include "ptcore.h"

namespace plat {
class Waitable;
class Event;
} // namespace plat

namespace prun {

class ExposeArea;

// ---------------------------------------------------------------- records
enum RunFlag : uint32_t {
    kRunChecksum = 0x01,
    kRunIgnoreData = 0x02,
    kRunMapped = 0x04,
    kRunNoScsi = 0x08,
    kRunEngineRequest = 0x10,
    kRunProbe = 0x20,
    kRunVersion = 0x40,
    kRunPlotVersion = 0x80,
    kRunTest = 0x100,
    kRunSetConfig = 0x200,
    kRunGetSave = 0x400,
    kRunGetSaveEx = 0x800,
    kRunGetOnTimes = 0x1000,
    kRunGetHealthCheck = 0x2000,
    kRunAutoload = 0x4000,
    kRunForceReverseBits = 0x8000,
    kRunMergeExpose = 0x10000,
    kRunNegative = 0x20000,
    kRunAutoChangeQueue = 0x100000,
    kRunAlertChangeQueue = 0x200000,
    kRunNoPixelBoost = 0x400000,
};

// The run parameters (the command line record).
struct RunParams {
    float laser_power = 100.0f;
    uint32_t scan_rate = 200;
    uint8_t scsi_bus = 0;
    uint8_t host_id = 7;
    uint8_t target_id = 6;
    uint16_t own_id = 0;
    uint16_t parent_id = 0;
    uint32_t buffer_size = 0x100000;
    uint32_t buffer_count = 15;
    double overscan = 2.0;
    uint32_t flags = 0;
    uint16_t autoload_command = 0;
    int32_t cassette = -1;
    std::string plate_text = " ";
};
// Sets the defaults and remembers the record as the process's.
void ptInitRunParams(RunParams* params);
RunParams* ptRunParams();

constexpr std::size_t kRequestTextSize = 255; // a value is cut to 254 characters
// The engine request (calibration, file store, diagnostics).
struct CalRequest {
    int32_t request = 0;
    std::string text1;
    std::string text2;
    int32_t number = 0; // -CALIBRATE: 1 APPROXIMATE, 2 REFINE, 4 CHECK
};
enum CalibrateMode : int32_t { kCalApproximate = 1, kCalRefine = 2, kCalCheck = 4 };

// The engine settings request.
struct EngineConfigRequest {
    uint32_t bits = 0;
    uint8_t debug_level = 0;
    uint32_t laser_on_time = 0;
    uint16_t health_mode = 0;
    uint16_t health_values[2] = {0, 0};
    uint16_t save_value = 0;
    uint16_t save_pairs[7][2] = {};
    std::string engine_id;
};

enum TestFlag : uint32_t { kTestWrite = 1, kTestRead = 2, kTestVerify = 4 };

// What the switches set beside the records.
struct ProgramSettings {
    std::string log_path; // with a trailing '/', empty when none
    int thread_priority = 0;
    uint16_t compression = 0; // 0: not given
};
ProgramSettings& ptSettings();

// ---------------------------------------------------------------- layout
enum ImageKind : int { kImageFile = 0, kImageBlank = 1, kImageOutput = 2 };
struct ImageRequest {
    uint16_t window = 0xFFFF;
    uint16_t id = 0xFFFF;
    std::string name;
    ImageKind kind = kImageFile;
    bool automatic_id = false;
    uint32_t output_modes = 0; // -FLOX: m 1, f 2
};

// What the layout switches call. Each operation returns 0 or the layout's
// error code, which ends the parse with that code.
class LayoutTarget {
public:
    virtual ~LayoutTarget() = default;
    // Millimetre rectangles are y0, x0, y1, x1.
    virtual uint32_t add_expose_area(const PtRectMm& area) = 0;
    virtual uint32_t add_window(uint16_t id, int32_t plane, double rotation,
                                const PtRectMm& window) = 0;
    virtual uint32_t set_gap(double x_gap, double y_gap, bool x_far, bool y_far) = 0;
    virtual uint32_t set_align(bool x_far, bool y_far) = 0;
    virtual uint32_t set_auto_centre(bool x, bool y) = 0;
    virtual uint32_t set_plate_setup_flag(uint32_t flag) = 0;
    virtual uint32_t add_image(const ImageRequest& image) = 0;
    virtual uint32_t set_window_attributes(int32_t merge_mode) = 0;
    virtual void set_compression(uint16_t compression) = 0;
    virtual void set_id_mode(int32_t mode) = 0;
    virtual void set_stitch_mode(int32_t mode) = 0;
    virtual void set_layout_flags(uint32_t flags) = 0;
    // Banner record operations (the record is created on first use).
    virtual uint32_t banner_flags(uint32_t set, uint32_t clear) = 0;
    virtual uint32_t banner_text(const std::string& text, bool user_text) = 0;
    virtual uint32_t banner_size(int32_t points, const PtRectMm& box) = 0;
    virtual uint32_t banner_offset(double x, double y) = 0;
};

// A layout that keeps what it was told as text lines: expose areas, windows,
// images and settings. Area-bound operations without an expose area give
// 2005.
class RecordingLayout : public LayoutTarget {
public:
    uint32_t add_expose_area(const PtRectMm& area) override;
    uint32_t add_window(uint16_t id, int32_t plane, double rotation,
                        const PtRectMm& window) override;
    uint32_t set_gap(double x_gap, double y_gap, bool x_far, bool y_far) override;
    uint32_t set_align(bool x_far, bool y_far) override;
    uint32_t set_auto_centre(bool x, bool y) override;
    uint32_t set_plate_setup_flag(uint32_t flag) override;
    uint32_t add_image(const ImageRequest& image) override;
    uint32_t set_window_attributes(int32_t merge_mode) override;
    void set_compression(uint16_t compression) override;
    void set_id_mode(int32_t mode) override;
    void set_stitch_mode(int32_t mode) override;
    void set_layout_flags(uint32_t flags) override;
    uint32_t banner_flags(uint32_t set, uint32_t clear) override;
    uint32_t banner_text(const std::string& text, bool user_text) override;
    uint32_t banner_size(int32_t points, const PtRectMm& box) override;
    uint32_t banner_offset(double x, double y) override;

    std::vector<std::string> calls;
    int areas = 0;
    uint32_t layout_flags = 0;
    uint32_t banner = 0;
    std::string banner_string;

private:
    uint32_t need_area(const std::string& call);
};

// ---------------------------------------------------------------- command line
// Where the parse writes.
struct ParseTargets {
    RunParams* run = nullptr;
    EngineConfigRequest* config = nullptr;
    CalRequest* cal = nullptr;
    uint32_t* test_flags = nullptr;
    LayoutTarget* layout = nullptr;
};

enum ParseMode : int { kSecondPass = 0, kFirstPass = 1 };

constexpr std::size_t kArgStoreBytes = 2129920;
constexpr std::size_t kMaxArguments = 8192;
constexpr std::size_t kArgLineSize = 261;
constexpr std::size_t kPathTextSize = 261;

// Splits a command line: blanks, CR and LF separate; with `quotes` an
// argument that starts with a double quote runs to the next one (quotes
// dropped) and any other ends at a double quote too.
std::vector<std::string> SplitCommandLine(const std::string& text, bool quotes);

// The parser's state for one process: the argument files being read.
class CommandLine {
public:
    explicit CommandLine(ParseTargets targets) : t_(targets) {}

    // Both passes over the program's arguments (argv without the program
    // name) followed by PLOTTER.CFG's extra command line.
    uint32_t ProcessCommandLine(const std::vector<std::string>& arguments, ParseMode mode,
                                const std::string& start_time);
    uint32_t processArgs(const std::vector<std::string>& args, bool from_file, ParseMode mode,
                         const std::string& start_time);
    uint32_t processFileArgs(const std::string& file_name, ParseMode mode,
                             const std::string& start_time);
    // Reads an argument file into pieces: 0, 1001 (not opened) or 2004.
    static uint32_t ReadArgsFile(std::FILE* file, std::vector<std::string>& pieces);

    bool saw_id() const { return saw_id_; }
    bool saw_pid() const { return saw_pid_; }

private:
    ParseTargets t_;
    plat::FilesBeingRead reading_; // argument files open now
    bool saw_id_ = false;
    bool saw_pid_ = false;
    std::vector<std::string> all_;
    bool split_ = false;
};

// 1 when a text value was taken at `index` (advanced past it).
int GetStringArg(const std::vector<std::string>& args, std::string& out, std::size_t size,
                 std::size_t& index);
// True for "-" followed by a character that is not a digit.
bool IsSwitch(const std::string& arg);
void LogStartBanner(const std::string& start_time);
// For tests: the next start banner is written again.
void ResetStartBanner();
void LogArguments(const std::vector<std::string>& args);
// The usage text, at level 2.
void LogUsage();
// 1, or 0 when the folder is too long (a box is shown).
int SetLogPath(const std::string& folder);
const char* GetLogPath();
const char* kProgramVersion();

} // namespace prun

namespace prun {

// ---------------------------------------------------------------- output data
// One expose area's data as the reader and the sender see it.
class ExposeSource {
public:
    virtual ~ExposeSource() = default;
    virtual bool has_images() const = 0;
    // The bytes of the data area (bytes per line x lines).
    virtual uint64_t image_bytes() const = 0;
    // Fills up to `capacity` bytes: 0, 2007 at the end of the data (with
    // or without bytes), or an error code.
    virtual uint32_t fill(uint8_t* dest, uint32_t capacity, uint32_t* filled) = 0;
    // Stops all image input (the reader is done with it).
    virtual void stop_input() {}
};

constexpr uint32_t kEndOfData = 2007;

// The buffer pool of one expose area (process-wide, one at a time). The
// buffer's status travels in AlignedBuffer::flags.
//
// States: free -> SetupPlotBuffers: allocated, pre-filled, reader running
// -> reader finished (waiting to be stopped) -> FreePlotBuffers: free.
// The empty and full lists guard themselves; the counts are each changed
// on one side except the empty and full counts (atomics).
uint32_t SetupPlotBuffers(ExposeSource* source, const RunParams& params, uint32_t block_size);
uint32_t FreePlotBuffers();
// The next full buffer, waiting up to `timeout_ms`; ends with none when
// `abort_event` or the process's kill event is signalled.
AlignedBuffer* GetFullPlotBuffer(uint32_t timeout_ms, plat::Waitable* abort_event);
int PutEmptyPlotBuffer(AlignedBuffer* buffer);
// Counters of the pool in the "PlaterunCounters" block.
enum PoolCounter : int {
    kCounterFull = 1,
    kCounterEmpty = 2,
    kCounterFilledBytes = 3,
    kCounterSentBytes = 4,
    kCounterFillMs = 5,
    kCounterSendMs = 6,
};
// The bytes per buffer of the pool set up last.
uint32_t PlotBufferBytes();
// The reader's priority (the run thread priority).
void SetRunThreadPriority(int priority);

} // namespace prun

namespace prun {

// ---------------------------------------------------------------- engine
// The engine operations the run needs beyond single SCSI commands. An
// operation left empty answers 20 with a log line naming it.
struct EngineHooks {
    // The engine's position unit and divisor.
    std::function<uint32_t(uint32_t* unit, uint32_t* divisor)> read_units;
    std::function<uint32_t(uint32_t unit, uint32_t divisor)> write_units;
    // The largest expose area, fast and slow, in 1/100 mm.
    std::function<uint32_t(uint32_t* fast, uint32_t* slow)> read_max_area;
};
EngineHooks& ptEngineHooks();

// One expose area as the expose details page reads it.
struct ExposeDetails {
    PtRect expose; // pixels, ends included
    PtRect data;   // pixels, ends included
    uint32_t x_numerator = 0, y_numerator = 0, x_denominator = 1, y_denominator = 1;
    uint32_t plate_flags = 0;
};
enum PlateSetupFlag : uint32_t {
    kPlateOld = 0x02,
    kPlateNoFlyBack = 0x04,
    kPlateMirror = 0x08,
    kPlateFlip = 0x10,
    kPlateNoAlert = 0x20,
    kPlateNoLoad = 0x40,
    kPlateNoUnload = 0x80,
};
constexpr uint32_t kExposePageLength = 70;
// Builds the page (54 bytes from `page`) as it would be sent.
void BuildExposePage(const ExposeDetails& area, const RunParams& params, int32_t max_x,
                     int32_t max_y, uint8_t no_unload, uint8_t* page);
uint32_t SetExposeDetails(const ExposeDetails& area, const RunParams& params);
// Before anything of an expose area is sent: 0 when its expose area and its
// data lie within the largest plate the engine exposes (always without an
// engine); else 163 ("Image too big"), logged and sent to the parent with
// both sizes in millimetres, or the error of reading the engine's area.
uint32_t CheckExposeFits(const ExposeDetails& area, const RunParams& params);

} // namespace prun

namespace prun {

// ---------------------------------------------------------------- program
using ReportFn = uint32_t (*)(uint32_t code, uint32_t ignored, const char* format, ...);

// The layout and engine operations of the run. Empty operations answer 20
// with a log line naming them, except `prepare` (no layout: 0) and
// `has_expose_areas` (the recording layout's answer).
struct RunHooks {
    std::function<uint32_t(RunParams&, CalRequest&, ReportFn, plat::Event*)> prepare;
    std::function<bool()> has_expose_areas;
    std::function<uint32_t(RunParams&, CalRequest&, uint32_t* engine_error)> run_plot;
    // The prepared expose areas, in order; runPlot runs over them when
    // `run_plot` is empty.
    std::function<std::vector<ExposeArea*>()> expose_list;
    std::function<uint32_t()> destroy;
    std::function<uint32_t(const RunParams&)> is_plotter;
    std::function<uint32_t(int mode)> wait_for_plotter;
    std::function<uint32_t(const RunParams&, const EngineConfigRequest&)> apply_config;
    std::function<uint32_t(std::string& version)> read_version;
    std::function<uint32_t(const RunParams&, const EngineConfigRequest&)> config_report;
    std::function<uint32_t(const CalRequest&)> calibrate_action;
    std::function<void(uint32_t code, const char* text)> report_engine_error;
    std::function<std::string(const CalRequest&)> file_store_text;
    // The layout the switches build; null: a recording layout.
    LayoutTarget* layout = nullptr;
};
RunHooks& ptRunHooks();

// Waits of the program that tests shorten.
struct ProgramWaits {
    uint32_t reserve_retry_ms = 1000;
    int test_passes = 256; // passes of the SCSI transfer test
};
void SetProgramWaits(const ProgramWaits& waits);

// The date that names the log (UTC); tests pin it.
void SetLogClock(std::function<plat::SystemTime()> clock);
// The log file name without extension, or empty (none).
std::string GetLogFileName();

// PLOTHOME from the program's folder when it is unset and the console's
// program lies beside this one (its folder's parent). True when set.
bool SetPlotHomeFromProgram(const std::string& program_path);

// Installs the engine requests of the ptengine library as the run's
// engine operations (ptrun_engine).
void InstallEngineRequests();
// Installs the expose layout library as the layout the switches build and
// the expose areas the run reads (ptrun_engine).
void InstallLayout();

// What the main thread runs while the work thread works: an event loop
// that `quit` ends from any thread, also before `run` was entered.
class MainLoop {
public:
    virtual ~MainLoop() = default;
    virtual void run() = 0;
    virtual void quit() = 0;
};

// The whole process run over the program's arguments (without its name):
// start-up, the work thread, the clean-up. The main thread runs `loop` while
// the work thread works (without one it waits for the work thread). Returns
// the exit code (0 or -1).
int RunPlaterun(const std::vector<std::string>& arguments, MainLoop* loop = nullptr);

uint32_t AttatchPlotter(const RunParams& params);
uint32_t DetachPlotter(const RunParams& params);
void ProbeScsi(const RunParams& params);
uint32_t RunScsiTest(uint16_t own_id, uint16_t parent_id, uint32_t test_flags);
uint32_t ReportPrepareError(uint32_t code, uint32_t ignored, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "Reported": nothing for 0, else a class-1 message with the code's text
// and `text` (2016 and 2024 through the engine's report).
void ReportError(uint32_t code, const char* text);

} // namespace prun

namespace prun {

// ---------------------------------------------------------------- the run
struct ImageInfo {
    std::string name;
    uint16_t comms_id = 0xFFFF;
};

// One prepared expose area as the run sees it: its details page, its data
// (ExposeSource), its input images and its output image.
class ExposeArea : public ExposeSource {
public:
    virtual ExposeDetails details() const = 0;
    // The expose area in millimetres (y0, x0, y1, x1).
    virtual PtRectMm area_mm() const = 0;
    virtual std::vector<ImageInfo> images() const = 0;
    // The comms id progress is sent from.
    virtual uint16_t comms_id() const = 0;
    // The first image's own block length (the block size without engine).
    virtual uint32_t block_length() const = 0;
    virtual bool use_base_id() const { return false; }
    virtual bool has_output() const { return false; }
    // The output file's name, for the log.
    virtual std::string output_name() const { return {}; }
    // 0 or an error code; a failure leaves the system's reason as the last
    // error.
    virtual uint32_t write_output(const uint8_t*, uint32_t) { return 0; }
    // The output file is deleted when it is closed.
    virtual void delete_output_on_close() {}
};

// Engine operations of the run (waiting, plate handler, state). Empty
// operations answer 20 with a log line naming them.
struct PlotHooks {
    std::function<uint32_t(bool* autoloader)> is_vandrel;
    std::function<uint32_t(int mode)> wait_for_plotter;
    // Status byte (0x20: carriage moving) and carriage position.
    std::function<uint32_t(uint8_t* status, uint32_t* position)> read_state;
};
PlotHooks& ptPlotHooks();

struct PlotWaits {
    uint32_t carriage_ms = 10000; // wait for the carriage to report
};
void SetPlotWaits(const PlotWaits& waits);

void ptSendJobStatus(ExposeArea& area, int code, uint32_t error);
uint32_t plotSingleExpose(ExposeArea& area, const RunParams& params, bool* job_start_sent);
uint32_t runPlot(const std::vector<ExposeArea*>& areas, const RunParams& params,
                 uint32_t* engine_error);
// The checksum of the last expose area (with -CS).
uint32_t PlotChecksum();

} // namespace prun
