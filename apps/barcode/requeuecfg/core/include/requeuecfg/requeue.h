#pragma once
// The requeue configuration's state and rules without windows: barcode queue
// settings and their files, the program's own settings files, the barcode
// database, the analysis of the spool queues' chains and what OK writes.
#include <memory>
#include <string>
#include <vector>

#include "PrefsFile.h"
#include "requeuecfg/spool_config.h"

namespace rqc {

struct BarcodeQueueSettings {
    explicit BarcodeQueueSettings(std::string n, const BarcodeQueueSettings* tmpl = nullptr);
    void SetSlotCount(int n) { slotCount = n < 1 ? 1 : n > 99 ? 99 : n; }

    std::string name;
    double positionX = 0;
    double positionY = 0;
    bool originRight = false;
    bool originBottom = false;
    double rotate = 0;
    bool negative = false;
    int pointSize = 12;
    bool linear = true;
    bool barcodeadd = false;
    int slotCount = 1;
};

// False when the file is missing or does not read.
bool LoadQueueSettingsFile(BarcodeQueueSettings& rec, const std::string& path);
void SaveQueueSettingsFile(BarcodeQueueSettings& rec, const std::string& path);

// Text helpers of the dialogs.
double LeadingDouble(const std::string& text);
long LeadingLong(const std::string& text);
struct UnitConversion {
    double factor;
    const char* format;
    const char* label;
};
UnitConversion ConvertUnits(int from, int to);
std::string FormatNumber(const char* format, double v);
// Drops what a numeric edit does not allow; moves the selection with it.
std::string FilterNumericText(const std::string& text, bool allow_point, bool allow_minus,
                              int& sel_start, int& sel_end);
bool HasCommandLineSwitch(const std::string& command_line, const std::string& sw);
// The running-check message for what was found running.
std::string RunningMessage(bool console, bool editor);
// Looks for the controller console and the configuration editor.
void FindRunningPrograms(bool& console, bool& editor);
// The program file name of a command line: its first token, after the last
// "\" or "/".
std::string ProgramFileName(const std::string& command_line);
std::string ParallelRefusal(const std::vector<std::string>& names);

class Requeue {
public:
    // `program` is the program's full path; its folder is the module folder
    // and the folder above that the spool home.
    explicit Requeue(const std::string& program);

    // Everything the dialog start does but the windows: settings, spool
    // configuration, chain analysis and the queue settings files.
    void Start();

    struct OkResult {
        enum Status { kDone, kRefused, kUnreadable, kWriteFailed } status = kDone;
        std::string message; // shown to the operator (empty when none)
    };
    // OK: writes everything, or nothing when it refuses or fails.
    OkResult Commit();

    // Steps of the above, used by the dialogs and tests.
    void LoadSettings();
    void SaveSettings();
    void LoadAllQueueSettings();
    void SaveAllQueueSettings();
    void AnalyseQueueChains();
    // False when an existing file could not be read and was left alone.
    bool ReadBarcodeDatabase(const std::string& path);
    bool WriteBarcodeDatabase(const std::string& path);
    bool IsVariantImagerQueue(const std::string& name) const;
    std::string BarcodeCommandLine() const;
    std::string BarcodesFolder() const { return JoinPath(module_, "../barcodes"); }

    int FindBarcodeQueue(const std::string& name) const;
    void AppendBarcodeQueue(const std::string& name);

    std::string program;
    std::string module_;
    CPrefsFile program_settings; // requeuecfg.ini
    CPrefsFile barcode_settings; // barcode.ini
    int loaded_series = 0, series = 0;
    int loaded_expiry = 28, expiry = 28;
    int units = 0;
    double margins[4] = {0, 0, 0, 0}; // left, top, right, bottom
    std::string completed_folder;
    std::vector<std::unique_ptr<BarcodeQueueSettings>> queues;
    std::string imager_queue;
    bool stitch = false;
    bool imager_fixed = false;
    SpoolConfig spool;
    bool spool_loaded = false;
    bool database_broken = false;
    // Files that are there but did not read: OK leaves them as they are.
    std::vector<std::string> left_alone;

private:
    // Notes a file that is there but did not read.
    void Unreadable(const std::string& path);
    bool LeftAlone(const std::string& path) const;
};

} // namespace rqc
