#pragma once
// The plate output driver's engine requests over the SCSI command layer:
// identity, state and waiting; the calibration commands and the engine's
// file store; diagnostics and reports; the engine's settings and identity
// text; operator alerts (health check, cassette change).
//
// Every operation returns 0 or an error code of the system's table: 20
// unknown error, 1001 file cannot be opened, 2001 no memory, 2007 end of
// data, 2014 command aborted, 2021 SCSI I/O error, 2024 target system error,
// 2035 name not ASCII, 2044 non-fatal program exit requested; the SCSI
// layer's codes pass through unchanged. Messages go to the parent through
// the parent-message operations of ptcore.
#include <cstdint>
#include <string>

#include "ptcore.h"

// ------------------------------------------------------------ run parameters
// What these requests read of the run's parameters (the program fills it
// from its command line).
enum : uint32_t {
    kPtRunNoScsi = 0x08,               // -NS: no SCSI commands
    kPtRunGetSave = 0x400,             // -GETSAVE, -GETENGINEID
    kPtRunGetSaveEx = 0x800,           // -GETSAVEEX
    kPtRunGetOnTimes = 0x1000,         // -GETONTIMES
    kPtRunGetHealthCheck = 0x2000,     // -GETHEALTHCHECK
    kPtRunAutoChangeQueue = 0x100000,  // -AUTOCHANGEQUEUE
    kPtRunAlertChangeQueue = 0x200000, // -ALERTCHANGEQUEUE
};
struct PtRunParams {
    uint32_t flags = 0;
    int32_t cassette = -1;        // -CASSETTE; -1 when not given
    std::string short_text = " "; // second text of "Waiting for Plate"
};

// ------------------------------------------------------------ identity, state
// MODE SENSE page 0x27.
struct PlotterState {
    uint8_t flags = 0;     // 0x80 busy, 0x20 carriage moving, 0x01 health check wanted
    uint32_t carriage = 0; // 24 bits
    uint32_t value_b = 0;  // the engine's error code in state 130
    uint8_t state = 0;
};
enum : uint8_t {
    kPtStateMediaJam = 3,
    kPtStateWaitingForPlate = 4,
    kPtStateVacuumFail = 10,
    kPtStateWarmingUp = 15,
    kPtStateOldPlate = 128,
    kPtStateCoverOpen = 129,
    kPtStateEngineError = 130,
};
// waitForPlotter's flags.
enum : uint32_t {
    kPtWaitBusy = 0x01,
    kPtWaitPlate = 0x02,
    kPtWaitCover = 0x04,
    kPtWaitCarriage = 0x08,
    kPtWaitPlateOff = 0x10,
    kPtWaitHealthCheck = 0x20,
};

uint32_t isPlotter(const PtRunParams& run, const char* expected, uint32_t length);
bool IsVandrel();
uint32_t ReadPlotterState(PlotterState* state);
uint32_t PlateOnPlaten(const PtRunParams& run, int* on_platen);
uint32_t waitForPlotter(const PtRunParams& run, uint32_t flags);
uint32_t ReadPlotterUnits(uint8_t* unit, uint16_t* divisor);
uint32_t WritePlotterUnits(uint8_t unit, uint16_t divisor);
// Millimetres times `divisor`.
uint32_t ReadMaxExposeArea(uint32_t* fast, uint32_t* slow, uint16_t divisor);
uint32_t ReadPlotterVersion(char* buffer, uint32_t size);
char* PlotterErrorToString(char* buffer, uint32_t size, uint32_t code);
uint32_t ReportEngineError(uint32_t error, const char* text);

// Pauses of the requests; the defaults are the engine's (500 ms between
// state reads, 300 ms between diagnostic readings).
void PtSetEnginePauses(uint32_t state_ms, uint32_t diagnostic_ms);

// ------------------------------------------------------------ calibration
struct CalibrateRequest {
    int32_t action = 0;
    char text1[256] = "";
    char text2[256] = "";
    int32_t number = 0;
};
uint32_t DoCalibrateAction(const CalibrateRequest& request);
const char* FileStoreErrorText(char* buffer, uint32_t size, const char* text1, const char* text2);
uint32_t GetFileStoreStatus(uint8_t* status);

enum : int32_t {
    kPtQualNone = -1,
    kPtQualLaserPower = 0,
    kPtQualLeadScrew = 1,
    kPtQualBacklash = 2,
    kPtQualZigZag = 3,
    kPtQualPowerDetector = 5,
};
struct CalibrationData {
    int32_t qualifier = kPtQualNone;
    char set_name[64] = "";
    int32_t value1 = 0;
    uint32_t count = 0; // laser power: readings
    int32_t* readings = nullptr;
    int32_t filter_valid = 0;
    int32_t filter_index = 0;
    double filter_value = 0;
    double floats[3] = {}; // power detector
    uint32_t hex[2] = {};  // power detector
};
uint32_t LoadCalDataFile(const char* file);
// Reads a calibration data file; the caller frees `readings` with
// FreeCalData.
uint32_t GetCalData(const char* file, CalibrationData* data);
// The same from text in memory (what GetCalData reads).
uint32_t ParseCalData(const char* text, std::size_t length, CalibrationData* data);
void FreeCalData(CalibrationData* data);
uint32_t WriteCalData(CalibrationData* data);
// The data block WriteCalData sends (before rounding to blocks); 20 for an
// unknown qualifier or a count beyond 16 bits.
uint32_t BuildCalDataBlock(const CalibrationData& data, std::string* block);

uint32_t DoLoadCalibration(const char* set);
uint32_t SendCalNameCommand(const char* set, uint8_t code);
uint32_t RenameCalibration(const char* old_name, const char* new_name);
uint32_t CopyCalibration(const char* source, const char* destination);
uint32_t CalArchiveInEngine();
uint32_t CalRetrieveInEngine();

// A file reference: device (1 file store, 2 host channel), sub-device, kind.
struct PtFileRef {
    uint8_t device = 1;
    uint8_t sub_device = 0;
    uint8_t kind = 0;
    const char* name = "";
};
uint32_t FileStoreCopy(const PtFileRef& source, const PtFileRef& destination);

// With `result` each entry's text is copied into it in turn (the last one
// remains, at most size - 1 characters) and nothing is reported.
uint32_t ListEngineFiles(const char* pattern, uint8_t code, uint8_t kind, char* result = nullptr,
                         uint32_t result_size = 0);
// The reply of a list or copy request: `*valid` bytes of `buffer` hold data.
// 0 or 2007 (end of data) keep the buffer; any other error frees it.
uint32_t RequestEngineData(const char* pattern, uint8_t code, uint8_t flag, uint8_t kind,
                           uint32_t size, AlignedBuffer* buffer, uint32_t* valid);

// Walks the records of a reply: a 5-byte head (byte 3 the kind), then a
// NUL-terminated text. Returns the next text, or null at an empty text or
// when the record is not whole inside the data.
struct PtReplyCursor {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t offset = 0;
};
const char* NextReplyRecord(PtReplyCursor* cursor, uint8_t* kind);

uint32_t GetLog(const char* pattern, const char* folder);
uint32_t DoCalArchive2(const char* pattern, const char* folder);
uint32_t DoCalRetrieve2(const char* pattern, const char* folder);
uint32_t ArchiveToFile(const char* folder, const char* name, uint8_t kind);
uint32_t RetrieveFromFile(const char* folder, const char* name);
// The last calibration set entry of `set` (its filter text).
uint32_t GetFilterFromCal(const char* set, char* text, uint32_t size);
// Transfer pieces of archive and retrieve (default 1 MiB).
void PtSetTransferPiece(uint32_t bytes);

// ------------------------------------------------------------ diagnostics
uint32_t DoDiagnostics(int32_t action, int32_t number, int report);
uint32_t ReportPlatenSize();
uint32_t ListFilters();
uint32_t ListThermometers();
// The text of one result page (127 to 129) as DoDiagnostics sends it: 0
// with the message code; 20 for a zero divisor; 1 when the page has no
// report.
uint32_t FormatDiagnosticPage(const uint8_t* page, uint32_t length, uint8_t code, int* message,
                              std::string* text);
// One message per entry of VPD page 0xFE (filters) or 0xFD (thermometers),
// only the entries whole inside `length` bytes.
uint32_t FormatEntryPage(const uint8_t* page, uint32_t length, uint8_t code,
                         void (*emit)(void* context, int code, const char* text), void* context);

// ------------------------------------------------------------ settings
enum : uint32_t {
    kPtCfgTime = 0x01,
    kPtCfgSaved = 0x02,
    kPtCfgDebug = 0x04,
    kPtCfgLaserOnTime = 0x08,
    kPtCfgSaved1 = 0x10,
    kPtCfgSaved2 = 0x20,
    kPtCfgSaved3 = 0x40,
    kPtCfgHealth = 0x80,
    kPtCfgPage1 = 0x100,
    kPtCfgPage2 = 0x200,
    kPtCfgIdentity = 0x400,
};
struct EngineConfig {
    uint32_t flags = 0;
    uint32_t laser_on_time = 0;
    uint32_t on_time = 0;
    uint8_t debug_level = 0;
    uint16_t saved1 = 0;
    uint16_t saved2 = 0;
    uint8_t health_flags = 0;
    uint16_t health1 = 0;
    uint16_t health2 = 0;
    uint16_t pairs[7][2] = {};
    char identity[256] = "";
};
// A time-zone record as the engine takes it.
struct PtTimeStamp {
    uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0;
};
struct PtTimeZone {
    int32_t bias = 0; // minutes: UTC = local + bias
    int32_t standard_bias = 0;
    PtTimeStamp standard_date;
    int32_t daylight_bias = 0;
    PtTimeStamp daylight_date;
};
// From the C library's zone rules for the current year.
PtTimeZone PtHostTimeZone();
void ShowTzInfo(const PtTimeZone& zone);

uint32_t ApplyPlotterConfig(const EngineConfig& config);
uint32_t GetPlotterConfig(const PtRunParams& run, EngineConfig* config);
uint32_t SetPlotterConfig1(const EngineConfig& config);
uint32_t ReadPlotterConfig1(EngineConfig* config);
uint32_t WritePlotterConfig2(const EngineConfig& config);
uint32_t ReadEngineId(EngineConfig* config);
// `*length`: in, the buffer's size; out, the text's length.
uint32_t GetEngineIdText(char* buffer, uint32_t* length);
// The -GETSAVE / -GETSAVEEX text.
std::string PtSavedSettingsText(const EngineConfig& config, bool extended);

// ------------------------------------------------------------ operator alerts
uint32_t DoPlotterHealthCheck(const PtRunParams& run);
void SignalManualInput();
uint32_t GetUserHealthResponse(int* answer);
uint32_t CheckCassette(const PtRunParams& run, const AutoloaderState& state, int* matches);
uint32_t DoQueueChange(const PtRunParams& run, const AutoloaderState& state);
uint32_t DoAlertQueueChange();

// The operator dialogs: 102 health check (answers 1 "Do It Now", 2 "Remind
// Me Later", 7 "Ignore"), 104 queue change (answer 1). Without a dialog
// installed they are message boxes of the notifier.
enum : int { kPtDialogHealthCheck = 102, kPtDialogQueueChange = 104 };
// What a dialog shows: caption, two texts, buttons (name and identifier) and
// the default button's identifier.
struct PtDialogButton {
    const char* name;
    int id;
};
struct PtDialogSpec {
    std::string caption;
    std::string text;
    std::string detail;
    PtDialogButton buttons[3] = {};
    int button_count = 0;
    int default_id = 1;
};
// False for a number that is no operator dialog.
bool PtOperatorDialogSpec(int number, PtDialogSpec* spec);
using PtOperatorDialog = int (*)(int number);
PtOperatorDialog PtSetOperatorDialog(PtOperatorDialog dialog);
int PtShowOperatorDialog(int number);
// The notifier's form of a dialog (what PtShowOperatorDialog shows when no
// dialog is installed).
int PtOperatorDialogBox(int number);
