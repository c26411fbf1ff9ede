// The imager process: start-up, the application loop and close-down; the
// settings; the environment checks and locks; the personality callbacks and
// recorded errors; resident memory and the OS version report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>

#include "Imager.h"
#include "KxAppUtils.h"
#include "ThreadedReader.h"
#include "KxDBContext.h"
#include "KxMagic.h"
#include "PersonalityGlue.h"
#include "PersonalityPrefs.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/system_info.h"
#include "platform/thread.h"

namespace fs = std::filesystem;
using namespace PersonalityGlue;

ImagerState g;

namespace {

std::shared_ptr<plat::SharedSemaphore> g_debugLock, g_errorLock;
// Mend: recorded errors stay guarded when the error lock could not be made
// (unguarded, two threads recording at once would mix one error's code with
// another's text). Taken inside the error lock, so it changes nothing while
// that lock exists.
std::recursive_mutex g_errorMutex;
const char* const kRule = "+*+*+*+*+*+*+*+*+*+*+*+*\r\n";

std::string LastErrorText() {
    return ErrText(static_cast<int32_t>(plat::last_error() | 0x20000000u));
}

void GlueLog(int level, const char* text) {
    LogInfoRouted(static_cast<uint32_t>(level), 0, "%s", text);
}
void IcfLog(int level, const char* text) {
    LogInfoRouted(static_cast<uint32_t>(level), 0, "%s", text);
}

} // namespace

// ------------------------------------------------------------- priorities

int ThreadPriorityFromLevel(int level) {
    static const int table[] = {plat::kThreadPriorityIdle,        plat::kThreadPriorityLowest,
                                plat::kThreadPriorityBelowNormal, plat::kThreadPriorityNormal,
                                plat::kThreadPriorityAboveNormal, plat::kThreadPriorityHighest,
                                plat::kThreadPriorityTimeCritical};
    return table[std::clamp(level, 0, 6)];
}

int PriorityClassFromLevel(int level) {
    static const uint32_t table[] = {plat::kIdlePriorityClass,   plat::kBelowNormalPriorityClass,
                                     plat::kNormalPriorityClass, plat::kAboveNormalPriorityClass,
                                     plat::kHighPriorityClass,   plat::kRealtimePriorityClass};
    return static_cast<int>(table[std::clamp(level, 0, 5)]);
}

// --------------------------------------------------------------- settings

namespace {

std::string oemConfigFile;

void SetOEMConfigFile(const char* name) {
    // A file name without a folder is looked for in the system's Windows
    // folder, as the foundation gives it.
    KxCString windows;
    (void)CKxAppUtils::GetWindowsDirectoryA(windows);
    oemConfigFile = std::string(static_cast<const char*>(windows)) + "/" + name;
}

// The private-profile string read of the OEM file: `text` is the default
// and receives the value (256 characters).
void GetOEMConfigString(const char* section, const char* key, char* text, std::size_t size) {
    char value[256];
    plat::get_private_profile_string(section, key, text, value, sizeof value,
                                     oemConfigFile.c_str());
    std::snprintf(text, size, "%s", value);
}

void GetOEMManufacturer(char* text, std::size_t size) {
    GetOEMConfigString("Manufacturer", "Manufacturer", text, size);
}

void GetOEMProduct(char* text, std::size_t size) {
    GetOEMConfigString("Manufacturer", "Product", text, size);
}

} // namespace

void ReadOEMConfig() {
    // The program's name and folder, from the running program's path.
    const std::string program = plat::current_program_path();
    if (!program.empty()) {
        const fs::path p(program);
        std::snprintf(g.programName, sizeof g.programName, "%s", p.stem().string().c_str());
        std::snprintf(g.programFolder, sizeof g.programFolder, "%s",
                      p.parent_path().string().c_str());
    }
    SetOEMConfigFile("OEMConfig.ini");
    GetOEMManufacturer(g.manufacturer, sizeof g.manufacturer);
    GetOEMProduct(g.product, sizeof g.product);
}

void ResetProcessContext() {
    // Zeroed byte for byte, not set to the record type's member defaults:
    // every job entry is reset from this record, and a comms offset of 1 in
    // it would have each free entry answer to job 1.
    static_assert(std::is_trivially_copyable_v<JobEntryT>);
    std::memset(static_cast<void*>(&g.process), 0, sizeof g.process);
    g.process.copiesDone = 0;
    g.process.totalCopies = 1;
    // The status server's port: 4660 unless the settings file's `statusport`
    // names another. Status viewers look for the server there; without the
    // setting it is not left on a port the system picks, which no viewer
    // could find.
    g.process.statusPort = 4660;
    g.process.errorDumped = 0;
}

void SetImagerDefaults() {
    CopyDefaultPreferences(&g.process.control);
    g.debugLevel = 0;
}

// Mends overruns: a setting that sizes a fixed table is kept within what the
// table holds; a value outside is replaced, with a plain log line (not an
// error line, which would mark the process's error as already reported and
// keep a later start-up error from being stored).
static uint32_t Bounded(const char* key, long value, long low, long high) {
    if (value >= low && value <= high) return static_cast<uint32_t>(value);
    const long used = std::clamp(value, low, high);
    LogInfo(&g.process, 0, 0,
            "ReadImagerPrefs(): Setting '%s' = %ld is outside %ld to %ld - using %ld\r\n", key,
            value, low, high, used);
    return static_cast<uint32_t>(used);
}

namespace {

// The settings file's keys and their ids, in the order they are looked up.
enum ImagerPrefsId : uint32_t {
    kPrefRem = 1,
    kPrefDebugLevel,
    kPrefToFile,
    kPrefLogRoot,
    kPrefStatusPort,
    kPrefDeviceId,
    kPrefPackLastByte,
    kPrefTransferBufferSize,
    kPrefTransferBuffers,
    kPrefReaderBuffers,
    kPrefReaderPriority,
    kPrefImagerPriority,
    kPrefMaxActiveJobs,
};

const PREFS_KEY_ST kImagerPrefs[] = {
    {"rem", kPrefRem},
    {"debuglevel", kPrefDebugLevel},
    {"tofile", kPrefToFile},
    {"logroot", kPrefLogRoot},
    {"statusport", kPrefStatusPort},
    {"deviceid", kPrefDeviceId},
    {"packlastbyte", kPrefPackLastByte},
    {"transferbuffersize", kPrefTransferBufferSize},
    {"transferbuffers", kPrefTransferBuffers},
    {"readerbuffers", kPrefReaderBuffers},
    {"readerpriority", kPrefReaderPriority},
    {"imagerpriority", kPrefImagerPriority},
    {"maxactivejobs", kPrefMaxActiveJobs},
    {"", kPrefsNoKeyId},
};

} // namespace

uint8_t ImagerPrefsCallback(const char* /*file*/, const char* value, uint32_t id) {
    ControlRecordT& c = g.process.control;
    if (!value) value = "";
    long v = 0;
    switch (id) {
    case kPrefDebugLevel:
        std::sscanf(value, "%ld", &v);
        g.debugLevel = std::max<uint32_t>(g.debugLevel, static_cast<uint32_t>(std::max(v, 0L)));
        KxDBSetContextLevel(g.process.logId, g.debugLevel);
        LogInfo(&g.process, 0, 0, "%s debug level set to %u\r\n", g.programName, g.debugLevel);
        break;
    case kPrefToFile:
        std::sscanf(value, "%ld", &v);
        if (v) {
            c.toFile = 1;
            LogInfo(&g.process, 1, 0, "Output to file (via VuVUZI personality) selected **%s",
                    "\r\n");
            plat::message_box("Output to file (via VuVUZI personality) selected", g.programName,
                              plat::kMbOk | plat::kMbIconInformation | plat::kMbSystemModal);
        }
        break;
    case kPrefLogRoot:
        while (*value == ' ' || *value == '\t')
            ++value;
        LogInfo(&g.process, 1, 0, "Will move log folder to '%s'\r\n", value);
        MoveLogFiles(value);
        break;
    case kPrefStatusPort: {
        unsigned long port = 0;
        std::sscanf(value, "%lx", &port);
        g.process.statusPort = static_cast<uint32_t>(port);
        LogInfo(&g.process, 1, 0, "Using StatusServer on port '%u'\r\n", g.process.statusPort);
        break;
    }
    case kPrefDeviceId:
        std::sscanf(value, "%ld", &v);
        c.deviceId = static_cast<int32_t>(v);
        LogInfo(&g.process, 1, 0, "DeviceNumber set to %d\r\n", c.deviceId);
        break;
    case kPrefPackLastByte:
        std::sscanf(value, "%ld", &v);
        c.packLastByte = v ? 1 : 0;
        LogInfo(&g.process, 1, 0, "PackLastByte set to %s\r\n", v ? "TRUE" : "FALSE");
        break;
    case kPrefTransferBufferSize:
        std::sscanf(value, "%ld", &v);
        LogInfo(&g.process, 1, 0, "MaxXferSize set to %ld Kb\r\n", v);
        c.maxXferSize = static_cast<uint32_t>(v) * 1024u;
        break;
    case kPrefTransferBuffers:
        std::sscanf(value, "%ld", &v);
        c.maxXferBlocks = Bounded("transferbuffers", v, 1, kMaxTransferBlocks);
        LogInfo(&g.process, 1, 0, "MaxXferBlocks set to %u\r\n", c.maxXferBlocks);
        break;
    case kPrefReaderBuffers:
        std::sscanf(value, "%ld", &v);
        c.numReaderBuffs = static_cast<uint32_t>(v);
        LogInfo(&g.process, 1, 0, "NumReaderBuffs set to %u\r\n", c.numReaderBuffs);
        break;
    case kPrefReaderPriority:
        std::sscanf(value, "%ld", &v);
        c.readerPriority = static_cast<int32_t>(v);
        LogInfo(&g.process, 1, 0, "ReaderPriority set to %ld\r\n", v);
        break;
    case kPrefImagerPriority:
        std::sscanf(value, "%ld", &v);
        c.imagerPriority = static_cast<int32_t>(v);
        LogInfo(&g.process, 1, 0, "ImagerPriority set to %ld\r\n", v);
        break;
    case kPrefMaxActiveJobs:
        std::sscanf(value, "%ld", &v);
        c.maxActiveJobs = Bounded("maxactivejobs", v, 1, kMaxJobEntries);
        LogInfo(&g.process, 1, 0, "MaxActiveJobs set to %u\r\n", c.maxActiveJobs);
        break;
    default:
        break;
    }
    return 1;
}

void ImagerPrefsValue(const char* key, const char* value) {
    for (const PREFS_KEY_ST* row = kImagerPrefs; row->key[0]; ++row)
        if (!std::strcmp(row->key, key)) (void)ImagerPrefsCallback("", value, row->id);
}

// The settings file beside the program: "key value" lines read by the
// preferences reader (lower-cased; "#" comments, "rem" remarks and unknown
// keys skipped).
void ReadImagerPrefs() {
    fs::path file = plat::current_program_path();
    file.replace_extension(".ini");
    LogInfo(&g.process, 0, 0, "==================================================\r\n");
    LogInfo(&g.process, 0, 0, "Start of %s specific settings\r\n", g.programName);
    KxErrors::KxERROR_ST error{};
    if (const KxErrors::KxErrorT r =
            ReadPrefs(file.string().c_str(), kImagerPrefs, ImagerPrefsCallback, &error))
        LogError(&g.process, 0,
                 "ReadImagerPrefs(): Failed to read configuration file <%s> - error %s\r\n",
                 file.string().c_str(), ErrText(r).c_str());
    LogInfo(&g.process, 0, 0, "==================================================\r\n");
}

// ------------------------------------------------------------ environment

namespace {
// The foundation's tag check prints through groundwork's debug print: its
// lines go into the process log for the time of the check.
int TagCheckPrint(unsigned level, int /*mode*/, const char* text) {
    if (text) LogInfoRouted(level, 0, "%s", text);
    return 0;
}
struct TagCheckLog {
    TagCheckLog() { (void)KxDBNewRegisterCallback(TagCheckPrint); }
    ~TagCheckLog() { (void)KxDBNewRegisterCallback(nullptr); }
};
} // namespace

int32_t TestLibraries() {
    // The platform's runtime libraries (MFC42.dll, MSVCRT.dll) have no
    // counterpart here; the suite's own libraries are checked.
    LIBRARY_CHECK_ST table[] = {
        {"groundwork.dll", nullptr, KxMagic::kGroundwork, 0, 0, 0, 0, 0, 0},
        {"setterstatus.dll", nullptr, KxMagic::kSetterStatus, 0, 0, 0, 0, 0, 0},
        {"enginelink.dll", nullptr, KxMagic::kEngineLink, 0, 0, 0, 0, 0, 0},
        {"setterdrive.dll", nullptr, KxMagic::kSetterDrive, 0, 0, 0, 0, 0, 0},
        {"squeeze2.dll", nullptr, 0, 1, 0, 0, 0, 0, 0},
        {"pixio1.dll", nullptr, 0, 1, 0, 0, 0, 0, 0},
    };
    const int count = static_cast<int>(sizeof table / sizeof table[0]);
    int32_t result = 0;
    {
        TagCheckLog log;
        result = KxDLLTestMagic(nullptr, table, count);
    }
    if (!result) return 0;
    std::string report;
    char line[512];
    for (const LIBRARY_CHECK_ST& row : table) {
        if (!row.result) continue;
        if (report.empty()) {
            std::snprintf(line, sizeof line,
                          "%s failed to load due to the following DLL problems.\n\n",
                          g.programName);
            report += line;
        }
        report += row.fileName;
        report += " : ";
        switch (row.result) {
        case 2001:
            report += "Failed to allocate storage.";
            break;
        case 2002:
            std::snprintf(line, sizeof line, "Bad Magic number - Expected 0x%016llX, Got 0x%016llX",
                          static_cast<unsigned long long>(row.expected),
                          static_cast<unsigned long long>(row.retrieved));
            report += line;
            break;
        case 2032:
            report += "Failed to locate/open library.";
            break;
        case 2034:
            report += "Failed to locate entry point.";
            break;
        default:
            report += "Failed - " + ErrText(row.result);
        }
        report += "\n";
    }
    report += "\n========================================================\n\n";
    report += "Required libraries are missing or are not suitable for use.\n\n";
    LogError(&g.process, 0, "TestLibraries(): %s\r\n", report.c_str());
    return result;
}

// Named locks carry the process id ("<program>_Lock_<pid>" and so on).
void CreateLocks() {
    // Mends a hang across imagers: named with the program name alone, each
    // lock would be one count-1 semaphore shared by every imager of this
    // program. A semaphore has no owner that the system could release, so
    // an imager killed while holding one leaves its count at 0 for good, and
    // every other imager then waits for ever at its next job-list, log-move
    // or recorded-error step. With the process id each imager's locks are
    // its own and vanish with it.
    const std::string suffix = "_" + std::to_string(plat::current_process_id());
    auto make = [&](const char* name, const char* what) {
        auto lock = plat::SharedSemaphore::create(std::string(g.programName) + name + suffix, 1, 1);
        if (!lock)
            LogError(&g.process, 0, "Failed to create %s - error: %s\r\n", what,
                     LastErrorText().c_str());
        return lock;
    };
    SetGeneralLock(make("_Lock", "general_lock"));
    g_debugLock = make("_DebugLock", "debug_lock");
    g_errorLock = make("_ErrorLock", "error_lock");
}

void DebugLock() {
    if (g_debugLock) (void)plat::wait(*g_debugLock, 0xFFFFFFFFu);
}

void DebugUnlock() {
    if (g_debugLock) g_debugLock->release();
}

void CloseLocks() {
    SetGeneralLock(nullptr);
    g_debugLock.reset();
    g_errorLock.reset();
}

// ------------------------------------------------- memory and OS version

// This system keeps its pages without the working-set control of the older
// systems, so that control has no counterpart here: no legacy-system test
// (vdUseLockedMemory), no working-set calls (vdSetWorkingSet, with its 30
// tries 2000 ms apart), no mutex guarding a running total of the blocks
// handed out, no locking of each block into memory and no working set to
// restore at close. The module is a plain page allocator.

int vdOpenMemory() {
    return 1;
}

int vdCloseMemory() {
    return 1;
}

void* vdGetMemory(uint32_t size) {
    // Without working-set control the total stays 0, so no 32-bit request
    // can pass 2^32 - 1.
    void* block = plat::resident_alloc(size);
    if (!block) {
        LogInfoRouted(0, 0, "vdGetMemory: Failed to allocate %ld bytes\r\n",
                      static_cast<long>(size));
        return nullptr;
    }
    LogInfoRouted(15, 0, "vdGetMemory: Allocated %ld bytes @ %p\r\n", static_cast<long>(size),
                  block);
    return block;
}

int vdFreeMemory(void* block, uint32_t size) {
    if (!block) return 1;
    if (size == 0) {
        LogInfoRouted(15, 0, "vdFreeMemory: Determining size of region to free\r\n");
        size = static_cast<uint32_t>(plat::resident_size(block));
        LogInfoRouted(15, 0, "vdFreeMemory: Size of region determined as %ld bytes\r\n",
                      static_cast<long>(size));
    }
    if (!plat::resident_free(block, 0)) {
        LogInfoRouted(0, 0, "vdFreeMemory: Failed to free %ld bytes @ %p\r\n",
                      static_cast<long>(size), block);
        return 0;
    }
    LogInfoRouted(15, 0, "vdFreeMemory: Freed %ld bytes @ %p\r\n", static_cast<long>(size), block);
    return 1;
}

// The version record is zeroed before the system is asked: this system has
// no platform id or service pack, so those stay 0 and an empty text. The
// record's two sizes (extended, then basic) name the two tries.
uint32_t vdGetOSVersion(OsVersionRecordT* record) {
    if (!record) return 0;
    uint32_t error = 0;
    for (const uint32_t size : {kOsVersionRecordSize, kOsVersionBasicSize}) {
        *record = OsVersionRecordT{};
        record->size = size;
        plat::OsVersion v;
        if (plat::os_version(v)) {
            record->major = v.major;
            record->minor = v.minor;
            record->build = v.build;
            return 0;
        }
        error = plat::last_error();
    }
    LogInfoRouted(1, 0, "Error %ld determining OS version\r\n", static_cast<long>(error));
    return error;
}

void vdLogOSVersion(const OsVersionRecordT* record) {
    if (!record) return;
    LogInfoRouted(1, 0, "================== OS Information ==================\r\n");
    LogInfoRouted(1, 0, "Build Number               = %ld\r\n", static_cast<long>(record->build));
    LogInfoRouted(1, 0, "Major Version              = %ld\r\n", static_cast<long>(record->major));
    LogInfoRouted(1, 0, "Minor Version              = %ld\r\n", static_cast<long>(record->minor));
    LogInfoRouted(1, 0, "Platform ID                = %ld\r\n",
                  static_cast<long>(record->platformId));
    LogInfoRouted(1, 0, "Service Pack               = %.*s\r\n",
                  static_cast<int>(sizeof record->servicePack), record->servicePack);
    LogInfoRouted(1, 0, "Service Pack Major Version = %ld\r\n",
                  static_cast<long>(record->servicePackMajor));
    LogInfoRouted(1, 0, "Service Pack Minor Version = %ld\r\n",
                  static_cast<long>(record->servicePackMinor));
    LogInfoRouted(1, 0, "====================================================\r\n");
}

// ------------------------------------------- callbacks and recorded errors

// The personality being started: its start-up function runs before the
// loader hands back the device reference.
static uint32_t g_startingDevice = 0;

static uint32_t Device() {
    if (g_startingDevice) return g_startingDevice;
    return g.deviceOpen ? g.process.deviceRef : 0;
}

static void ErrorLock() {
    if (g_errorLock) {
        const uint32_t r = plat::wait(*g_errorLock, 0xFFFFFFFFu);
        if (r != plat::kWaitObject0)
            LogWarning(&g.process, 0, 0, "ErrorLock(): Wait for the error lock %p failed (%u)\r\n",
                       static_cast<void*>(g_errorLock.get()), r);
    }
    g_errorMutex.lock();
}
static void ErrorUnlock() {
    g_errorMutex.unlock();
    if (g_errorLock) g_errorLock->release();
}

// A serial command to the open device, its error record left unread; 0
// with nothing sent when no device is open.
static int32_t DeviceCmd(uint32_t code, void* block) {
    if (!Device()) return 0;
    PERSONALITY_ERROR_ST error{};
    return SerialCmd(Device(), code, block, &error);
}

int32_t Child_StartStatusServer(uint32_t port) {
    CMD_PORT_ST block{port};
    const int32_t r = DeviceCmd(kCmdStartStatusServer, &block);
    if (r)
        LogError(&g.process, 0, "Child_StartStatusServer(): Failed to start Status Server (%s)\r\n",
                 ErrText(r).c_str());
    return r;
}

void Child_StopStatusServer() {
    CMD_PORT_ST block{0};
    if (const int32_t r = DeviceCmd(kCmdStopStatusServer, &block))
        LogError(&g.process, 0, "Child_StopStatusServer(): Failed to stop Status Server (%s)\r\n",
                 ErrText(r).c_str());
}

void Child_SendStatusMessage(int cls, int code, int value, const char* text,
                             const char* qualifier) {
    CMD_BROADCAST_ST block{static_cast<uint32_t>(cls), static_cast<uint32_t>(code),
                           static_cast<uint32_t>(value), text ? text : "",
                           qualifier ? qualifier : ""};
    if (const int32_t r = DeviceCmd(kCmdBroadcast, &block))
        LogError(&g.process, 0, "Child_SendStatusMessage(): Failed to send status message (%d)\r\n",
                 r);
}

int32_t Child_SetDllDebugLevel(uint32_t level) {
    CMD_LEVEL_ST block{level};
    const int32_t r = DeviceCmd(kCmdDebugLevel, &block);
    if (r)
        LogError(&g.process, 0, "Child_SetDllDebugLevel(): Failed to set Dll Debug Level (%d)\r\n",
                 r);
    return r;
}

int32_t Child_SetErrorEvent(plat::Waitable* event) {
    CMD_EVENT_ST block{event};
    const int32_t r = DeviceCmd(kCmdChildErrorEvent, &block);
    if (r)
        LogError(&g.process, 0, "Child_SetErrorEvent(): Failed to set Child Error Event (%s)\r\n",
                 ErrText(r).c_str());
    return r;
}

static void Child_SetErrorFlag(uint32_t flag, int32_t code, const char* text) {
    if (!flag || !code) return;
    const std::string codeText = ErrText(code);
    if (g.queued >= 1 && g.cur) {
        StoreRecordedError(g.cur, code, codeText.c_str(), text, nullptr);
        return;
    }
    StoreRecordedError(&g.process, code, codeText.c_str(), text, nullptr);
    LogError(&g.process, 0, "Error reported from SerratDll - %s - %s\r\n", codeText.c_str(),
             text ? text : "");
    TargetMessage(&g.process, 2, code, code, codeText.c_str(), text);
}

static uint32_t GetErrorFlag() {
    return GetErrorReportedFlag();
}

static void Child_MessageReporter(uint32_t cls, uint32_t code, uint32_t value, const char* text,
                                  const char* qualifier) {
    if (g.ownId >= 0xFFFF) return;
    JobEntryT* ctx = g.queued > 0 && g.cur ? g.cur : &g.process;
    LogInfo(ctx, 5, 0, "Reported from Child: Message = <%s>, Qualifier = <%s>\r\n",
            text ? text : "", qualifier ? qualifier : "");
    if (cls == 0 && (code == 250 || ctx == &g.process))
        TargetMessage(ctx, 0, static_cast<int>(code), static_cast<int>(value), text, qualifier);
    else
        JobMessage(ctx, static_cast<int>(cls), static_cast<int>(code), static_cast<int>(value),
                   text, qualifier);
}

static void Child_ProgressReporter(const char* name, const char* value) {
    if (g.ownId >= 0xFFFF || g.queued <= 0 || !g.cur) return;
    const double v = value ? std::atof(value) : 0.0;
    ReportProgress(g.cur, static_cast<int>(v + 0.5));
}

int32_t Child_StartupFunction(uint32_t device, PERSONALITY_ERROR_ST* error) {
    if (!device) return 0;
    // Without the event the engine's errors reach the imager only through
    // the next record's result.
    g_startingDevice = device;
    (void)Child_SetErrorEvent(g.childErrorEvent.get());
    g_startingDevice = 0;
    CMD_REPORTERS_ST reporters{Child_MessageReporter, Child_ProgressReporter, Child_SetErrorFlag,
                               GetErrorFlag};
    if (const int32_t r = SerialCmd(device, kCmdSetReporters, &reporters, error)) {
        LogError(&g.process, 0,
                 "Child_StartupFunction(): Failed to set reporter functions - %s\r\n",
                 ErrText(r).c_str());
        ReportTestError(&g.process, r, "Child_StartupFunction(): SetReporters", error);
    }
    CMD_HARDWARE_ST hardware{static_cast<uint32_t>(g.process.control.NoPws),
                             static_cast<uint32_t>(g.process.control.NoRoller),
                             static_cast<uint32_t>(g.process.control.NoVacuumSequencer)};
    if (const int32_t r = SerialCmd(device, kCmdHardwareDefaults, &hardware, error)) {
        LogError(&g.process, 0,
                 "Child_StartupFunction(): Failed to set default hardware availability flags - "
                 "%s\r\n",
                 ErrText(r).c_str());
        ReportTestError(&g.process, r, "Child_StartupFunction(): SetPlateInfo", error);
    }
    return 0;
}

int32_t StoreRecordedError(JobEntryT* ctx, int32_t code, const char* string, const char* qualifier,
                           const plat::SystemTime* time) {
    ErrorLock();
    const plat::SystemTime t = time ? *time : plat::local_time();
    LogInfo(ctx, 5, 0,
            time ? "StoreRecordedError(): Storing Error message using provided time stamp.\r\n"
                 : "StoreRecordedError(): Storing Error message using local time stamp.\r\n");
    char when[257];
    std::snprintf(when, sizeof when, " [ %02d:%02d:%02d.%04d on %02d/%02d/%04d ]", t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds, t.wDay, t.wMonth, t.wYear);
    RecordedErrorT& r = ctx->recorded;
    if (!r.stored) {
        LogInfo(ctx, 5, 0, "StoreRecordedError(): Storing Error message for later retrieval.\r\n");
        r.code = code;
        std::snprintf(r.string, sizeof r.string, "%.256s", string ? string : "");
        std::snprintf(r.qualifier, sizeof r.qualifier, "%.256s", qualifier ? qualifier : "");
        std::snprintf(r.time, sizeof r.time, "%s", when);
        r.stored = 1;
    } else {
        LogInfo(ctx, 5, 0,
                "StoreRecordedError(): Error Message already stored - ignoring this one.\r\n");
    }
    LogError(ctx, 0,
             "StoreRecordedError(): Logging error message: time = <%s>, errorcode = %d, string = "
             "<%s>, qualifier = <%s>\r\n",
             when, code, string ? string : "", qualifier ? qualifier : "");
    JobMessage(ctx, 0, 115, code, string, qualifier);
    ErrorUnlock();
    return 0;
}

int32_t ReportRecordedError(JobEntryT* ctx) {
    ErrorLock();
    int32_t code = 0;
    RecordedErrorT& r = ctx->recorded;
    if (r.stored) {
        const std::string qualifier = (std::string(r.qualifier) + r.time).substr(0, 259);
        LogInfo(ctx, 10, 0,
                "ReportRecordedError(): Reporting error: code = %d, string = <%s>, qualifier = "
                "<%s>\r\n",
                r.code, r.string, qualifier.c_str());
        if (ctx == &g.process)
            TargetMessage(ctx, 2, r.code, r.code, r.string, qualifier.c_str());
        else
            JobMessage(ctx, 1, r.code, r.code, r.string, qualifier.c_str());
        code = r.code;
    }
    ErrorUnlock();
    return code;
}

void ClearRecordedError(JobEntryT* ctx) {
    ErrorLock();
    ctx->recorded = RecordedErrorT{};
    ErrorUnlock();
}

// ------------------------------------------------------------- start-up

namespace {

// The device reference of the loaded personality, and its load.
int32_t InitialiseDevice() {
    g.personality[0] = 0;
    if (g.process.control.toFile) std::snprintf(g.personality, sizeof g.personality, "VuVUZI");
    char eventName[48];
    std::snprintf(eventName, sizeof eventName, "hChildErrorEvent%04ld",
                  static_cast<long>(plat::current_process_id()));
    g.childErrorEvent = plat::NamedEvent::create(eventName, true, false);
    if (!g.childErrorEvent)
        LogWarning(&g.process, 0, 0, "Failed to create ChildErrorEvent - %s\r\n",
                   LastErrorText().c_str());
    else
        g.childErrorEvent->reset();
    int32_t result = 0;
    for (;;) {
        // Mend: each attempt passes the device index again; the reference a
        // failed load wrote back (the index's complement) would be refused
        // by the next load, so the retry could never succeed.
        uint32_t device = static_cast<uint32_t>(g.process.control.deviceId);
        result =
            LoadPersonalityEx(g.personality, &device, nullptr, OnPersonalityDebugProcess,
                              g.debugLevel, Child_StartupFunction, nullptr, &g.process.persError);
        g.process.deviceRef = device;
        g.deviceOpen = 1;
        if (result == 0) break;
        ReportTestError(&g.process, result, "Failed to initialise device. ", &g.process.persError);
        if (g.process.persError.record.value != 32) break;
        PERSONALITY_ERROR_ST local{};
        if (const int32_t u = UnloadPersonality(&device, &local))
            ReportTestError(&g.process, u, "Failed to deinitialise device. ", &local);
        // Mend: the load is tried again only after a conflicting program
        // that was running has been closed. With none of them running, the
        // device is held by something the check cannot close (another
        // imager), and the load was retried without end, with no pause.
        const bool conflicting = AnyConflictingProgramRunning();
        if (!CheckForConflictingPrograms() || !conflicting) break;
    }
    if (result != 0) {
        std::string message = "Failed to initialise device. ";
        if (g.process.persError.record.firstError)
            message += ErrText(g.process.persError.record.firstError);
        if (g.process.recorded.stored) {
            std::strncat(g.process.recorded.string, " - Process is Terminating.",
                         sizeof g.process.recorded.string - std::strlen(g.process.recorded.string) -
                             1);
            result = ReportRecordedError(&g.process);
            ClearRecordedError(&g.process);
        } else {
            message += " - Process is Terminating.";
            const int32_t value = g.process.persError.record.value;
            TargetMessage(&g.process, 2, result, value, message.c_str(),
                          ErrText(value ? static_cast<int32_t>(value | 0x20000000) : 0).c_str());
        }
        LogInfo(&g.process, 0, 0, "Failed to initialise device - error <%s>\r\n",
                ErrText(result).c_str());
        LogError(&g.process, 0, "InitialiseDevice(): Fatal Error: %s Process will terminate.\r\n",
                 message.c_str());
        return result;
    }
    LogInfo(&g.process, 5, 0, "Interface card %d selected\r\n",
            static_cast<int>(g.process.deviceRef));
    if (!g.personality[0])
        std::snprintf(g.personality, sizeof g.personality, "%s", kDefaultPersonality);
    LogInfo(&g.process, 0, 0, "%s", kRule);
    if (g.process.control.toFile)
        LogInfo(&g.process, 0, 0, "Card/Personality: %s\r\n", g.personality);
    LogInfo(&g.process, 0, 0, "Personality API Version: %d\r\n",
            GetPersonalityAPIRevisionEx(g.process.deviceRef, &g.process.persError));
    VERSION_INFO_ST version{};
    PERSONALITY_ERROR_ST error{};
    if (const int32_t r = GetVersionInformation(g.process.deviceRef, &version, &error)) {
        ReportTestError(&g.process, r, "Error getting version information: ", &error);
    } else {
        LogInfo(&g.process, 0, 0, "Personality Software Version: %.10s\r\n",
                version.softwareVersion);
        LogInfo(&g.process, 0, 0, "Personality Hardware Version: 0x%x\r\n",
                version.personalityHardwareVersion);
        LogInfo(&g.process, 0, 0, "Driver Version: %.12s\r\n", version.driverVersion);
        LogInfo(&g.process, 0, 0, "DMA Hardware Version: 0x%x\r\n", version.dmaHardwareVersion);
    }
    LogInfo(&g.process, 0, 0, "%s", kRule);
    return 0;
}

// The command line as one text: paths after -pr and -fl in double quotes.
std::string JoinArguments(int argc, char** argv, bool& ok) {
    std::string line;
    ok = true;
    for (int i = 1; i < argc; ++i) {
        const bool path =
            i > 1 && (!std::strcmp(argv[i - 1], "-pr") || !std::strcmp(argv[i - 1], "-fl"));
        if (path && std::strchr(argv[i], '"')) ok = false;
        if (!line.empty()) line += ' ';
        line += path ? std::string("\"") + argv[i] + "\"" : std::string(argv[i]);
    }
    return line;
}

void Fatal(const char* text,
           const char* lineFormat = "WinMain(): Fatal Error: %s Process will terminate.\r\n") {
    LogError(&g.process, 0, lineFormat, text);
    g.quit = 1;
}

// The fatal failures whose line is written at level 0 as a plain line, not
// as an error line.
void FatalAtLevel0(const char* text) {
    LogInfo(&g.process, 0, 0, "Fatal Error: %s Process will terminate.\r\n", text);
    g.quit = 1;
}

} // namespace

namespace {

// Reads the job file of -fl into the job list; 0, or non-zero after the
// fatal error (the process then ends).
int32_t ReadNonResidentJob() {
    JobEntryT* entry = FindFreeJobEntry();
    // Mend: a pool already filled by the parent's job commands has no entry
    // left; the job was written into a null entry. The parent is told as
    // for a job command that finds no room.
    if (!entry) {
        TargetMessage(&g.process, 2, 2001, 2001, "Failed to store job details", nullptr);
        Fatal("Failed to store job details");
        return 1;
    }
    g.in = entry;
    LogInfo(&g.process, 10, 0, "WinMain(): JLP_in = 0x%08lx\r\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
    entry->senderId = g.ownId;
    entry->destId = g.parentId;
    std::snprintf(entry->jobName, sizeof entry->jobName, "%s", g.jobFile);
    entry->commsOffset = g.jobIndexGiven ? g.jobIndex : 1;
    JobMessage(entry, 0, 115, 0, "Waiting", nullptr);
    JobMessage(entry, 0, 144, 0, nullptr, nullptr);
    // Mend: an empty job file (-fl "") names no job. Read as nothing, it
    // left the imager waiting for a job that never came; it fails as a job
    // file that cannot be read.
    if (!entry->jobName[0] || ReadFileInfo(entry) != 0) {
        char message[600];
        std::snprintf(message, sizeof message,
                      "Fatal Error. Failed to read file <%s>. Process will terminate.",
                      entry->imagePath);
        ClearJobEntry(entry);
        TargetMessage(&g.process, 2, 2056, 0, message,
                      ErrText(g.process.persError.record.error).c_str());
        FatalAtLevel0(message);
        return 1;
    }
    g.cur = g.out = entry;
    return 0;
}

} // namespace

namespace {

// The OEM names, the window class, the process record, the settings'
// defaults and the process log, up to the log's first lines. The window
// class is returned: it stays registered until the process ends.
std::unique_ptr<plat::Presence> StartProcessLog() {
    ReadOEMConfig();
    // The imager's window class: the test host closes a running imager
    // through it. A Close sets the quit flag and nothing else: the current
    // job is finished, the loop then ends and close-down frees the rest. A
    // second imager runs without it.
    std::unique_ptr<plat::Presence> presence =
        plat::Presence::announce("SerratImager{AC2ACF77-5E6A-4fc7-B645-DEA1A6E94F88}",
                                 g.programName, [](plat::PresenceRequest request) {
                                     if (request == plat::PresenceRequest::Close) g.quit = 1;
                                 });
    ResetProcessContext();
    SetImagerDefaults();

    SetUpLogFolders();
    KxDBInitialise(g.debugLevel, g.programName, "", KxDBFileHook, nullptr, nullptr,
                   KxDBMessageBoxHook);
    g.process.logId = KxDBOpenContext();
    KxDBSetContextLevel(g.process.logId, g.debugLevel);
    SetUpLogContext(g.process.logId, g.processFolderName, g.processFolder, g.programName);
    SetGlueLog(GlueLog);
    SetIcfLog(IcfLog);
    LogTimeStamp(&g.process, "########## BEGIN APPLICATION ########## Started at ", 0);
    char logPath[1024];
    KxDBGetContextLogPath(g.process.logId, logPath, sizeof logPath);
    LogInfo(&g.process, 10, 0, "WinMain(): Log file = '%s'\r\n", logPath);
    return presence;
}

// What the start-up steps share: the command line, and whether the comms
// step was reached (close-down then closes what it opened).
struct StartUpT {
    int argc;
    char** argv;
    bool commsStep = false;
};

// A start-up step: false when it failed (the process then ends through
// close-down).
using StartUpStep = bool (*)(StartUpT&);

bool CheckLibraries(StartUpT&) {
    if (TestLibraries() == 0) return true;
    g.quit = 1;
    return false;
}

bool OpenMemory(StartUpT&) {
    if (vdOpenMemory()) return true;
    Fatal("Failed to Start Memory Management.");
    return false;
}

bool ParseCommandLine(StartUpT& s) {
    bool ok = true;
    const std::string line = JoinArguments(s.argc, s.argv, ok);
    LogInfo(&g.process, 10, 0, "About to call ParseParams with <%s>\r\n", line.c_str());
    // Mends a path cut short: the line is joined from the argument vector,
    // and a double quote inside a path would end that path early when the
    // line is split again, so another file would be read. Such a line is
    // refused as a command line that cannot be parsed.
    const int32_t r = ok ? ParseParams(line.c_str()) : 2005;
    if (!ok) std::snprintf(g.startupError, sizeof g.startupError, "A path holds a double quote.");
    if (r == 0) return true;
    char message[1024];
    std::snprintf(message, sizeof message, "%s\n\nCommand line arguments = <%s>\n\n",
                  g.startupError, line.c_str());
    Fatal(message, "Fatal Error: %s Process will terminate.\r\n");
    return false;
}

bool OpenComms(StartUpT& s) {
    s.commsStep = true;
    if (InitComms(ThreadPriorityFromLevel(g.process.control.listenerPriority)) == 0) return true;
    FatalAtLevel0("Failed to open Comms channel.");
    return false;
}

void SetPriorities() {
    const int before = plat::current_thread_priority();
    LogInfo(&g.process, 10, 0, "WinMain(): GetThreadPriority(Imager) returned %d\r\n", before);
    if (plat::set_current_thread_priority(ThreadPriorityFromLevel(3)))
        LogInfo(&g.process, 10, 0, "WinMain(): SetThreadPriority(Imager, %d) OK\r\n",
                ThreadPriorityFromLevel(3));
    else
        LogWarning(&g.process, 0, 0, "WinMain(): SetThreadPriority(Imager) failed - Error = %s\r\n",
                   LastErrorText().c_str());
    LogInfo(&g.process, 10, 0, "WinMain(): GetPriorityClass(Imager) returned %u\r\n",
            plat::process_priority_class());
    const int cls = PriorityClassFromLevel(g.process.control.imagerPriority);
    if (plat::set_process_priority_class(static_cast<uint32_t>(cls)))
        LogInfo(&g.process, 10, 0, "WinMain(): SetPriorityClass(Imager, %d) OK\r\n", cls);
    else
        LogWarning(&g.process, 0, 0, "WinMain(): SetPriorityClass(Imager) failed - Error = %s\r\n",
                   LastErrorText().c_str());
}

// A parent that starts the imager once per job is told what that costs.
void WarnOfNonResidentMode() {
    if (g.parentId != 2 || !g.nonResident) return;
    char format[260], text[512];
    TranslateString(111, format);
    // Mend: the format comes from a language library; only its one %s is
    // filled, as any other conversion in it would read arguments that are
    // not there.
    const char* at = std::strstr(format, "%s");
    if (at && !std::strchr(at + 2, '%') &&
        std::count(static_cast<const char*>(format), at, '%') == 0)
        std::snprintf(text, sizeof text, "%.*s%s%s", static_cast<int>(at - format), format,
                      g.product, at + 2);
    else
        std::snprintf(text, sizeof text, "%s", format);
    plat::message_box(text, g.programName, plat::kMbOk | plat::kMbSystemModal | plat::kMbTopmost);
}

// Every entry of the pool is reset from the process context, keeping its
// own state (its place in the list among it).
void ResetPoolEntries() {
    const auto saved = std::make_unique<JobEntryT>();
    for (JobEntryT* e = g.head; e; e = e->pNext) {
        CopyEntryState(e, saved.get());
        ClearJobEntry(e);
        CopyEntryState(saved.get(), e);
    }
}

bool SetProcessPriorities(StartUpT&) {
    SetPriorities();
    WarnOfNonResidentMode();
    return true;
}

bool OpenDevice(StartUpT&) {
    g.announceEnd = 1;
    if (InitialiseDevice() == 0) return true;
    g.quit = 1;
    return false;
}

bool ConfigureDevice(StartUpT&) {
    if (const int32_t r = Child_StartStatusServer(g.process.statusPort))
        LogWarning(&g.process, 0, 0, "WinMain(): Failed to start status server - %s\r\n",
                   ErrText(r).c_str());
    CONFIGURE_INFO_ST config{};
    std::snprintf(config.setterName, sizeof config.setterName, "%.33s", g.product);
    config.debugCallback = OnPersonalityDebugProcess;
    config.debugLevel = g.debugLevel;
    config.bitOrder = 1;
    config.bigEndian = 1;
    LogInfo(&g.process, 10, 0, "WinMain(): Configuring '%s'\r\n", g.personality);
    if (!ConfigurePersonality(g.process.deviceRef, &config, sizeof config, &g.process.persError))
        return true;
    char message[512];
    std::snprintf(message, sizeof message, "Failed to configure personality %s.", g.personality);
    LogError(&g.process, 0, "WinMain(): Fatal Error. %s Process will terminate.\r\n", message);
    const KxErrors::KxERROR_ST& r = g.process.persError.record;
    TargetMessage(&g.process, 2, r.error, r.value, message, ErrText(r.value).c_str());
    g.quit = 1;
    return false;
}

bool RouteJobDebug(StartUpT&) {
    RegisterCallbacks(g.process.deviceRef, nullptr, OnPersonalityDebugJob, &g.process.persError);
    return true;
}

// The ring of transfer blocks is taken once, before any job: a ring the
// provider cannot give ends the imager here rather than failing each job.
bool TakeTransferBuffers(StartUpT&) {
    const int32_t r = AllocateBuffers();
    if (r == 0) return true;
    Fatal("Failed to allocate transfer buffers.");
    TargetMessage(&g.process, 2, r, r, "Failed to allocate transfer buffers.", "");
    return false;
}

bool PrepareJobList(StartUpT&) {
    if (BuildLinkedList()) {
        ResetPoolEntries();
        return true;
    }
    Fatal("Failed to allocate memory for internal queue.");
    TargetMessage(&g.process, 2, 2001, 2001, "Failed to allocate memory for internal queue.",
                  nullptr);
    return false;
}

bool AnnounceReady(StartUpT&) {
    TargetMessage(&g.process, 0, 0, 4, nullptr, nullptr);
    return true;
}

bool ReadTheOneJob(StartUpT&) {
    return !g.nonResident || ReadNonResidentJob() == 0;
}

bool StartRunning(StartUpT&) {
    LogInfo(&g.process, 5, 0, "WinMain(): About to start processing files\r\n");
    g.running = 1;
    return true;
}

// The start-up steps in their order; each runs only while none has failed.
constexpr StartUpStep kStartUp[] = {
    CheckLibraries, OpenMemory,      ParseCommandLine, OpenComms,           SetProcessPriorities,
    OpenDevice,     ConfigureDevice, RouteJobDebug,    TakeTransferBuffers, PrepareJobList,
    AnnounceReady,  ReadTheOneJob,   StartRunning,
};

// Waits until a job is queued or a quit is asked, reporting what a child
// thread recorded meanwhile.
void WaitForJob() {
    while (g.queued <= 0 && !g.quit) {
        if (g.childErrorEvent && g.childErrorEvent->is_set()) {
            LogInfo(&g.process, 10, 0, "Child Error Event has been set\r\n");
            ReportRecordedError(&g.process);
            ClearRecordedError(&g.process);
            g.childErrorEvent->reset();
        }
        plat::sleep_ms(100);
    }
}

// Outputs the current job, then takes it off the list (with several active
// jobs, the next one becomes current).
void OutputCurrentJob() {
    if (g.abortEvent) g.abortEvent->reset();
    g.abortSet = 0;
    JobEntryT* finished = g.cur;
    if (ProcessJobs() != 0) {
        char logPath[1024];
        KxDBGetContextLogPath(g.process.logId, logPath, sizeof logPath);
        LogInfo(&g.process, 0, 0, "WinMain(): Failed to output <%s>, see <%s> for details\r\n",
                finished->imagePath, logPath);
    }
    TakeFinishedJobOffList(finished);
    g.cancelling = 0;
}

void RunJobs() {
    while (!g.quit) {
        WaitForJob();
        if (g.quit) break;
        OutputCurrentJob();
        if (g.nonResident) break;
    }
}

} // namespace

void CloseDevice() {
    Child_StopStatusServer();
    LogInfo(&g.process, 5, 0, "WinMain(): Closing Device\r\n");
    g.process.persError.record.error = KxErrors::e_NoError;
    g.process.persError.record.value = 0;
    // Mends a crash: the reader is stopped, and its end awaited, before the
    // ring and the personality go; unloading while it runs would leave it
    // reading through a closed image into freed buffers.
    (void)ThreadedKxImageReaderStop();
    // Mends a hang: a read that does not return (a file that stopped giving
    // data) would hold the close-down, and the process, for ever. After a
    // bounded wait the image being read is left to the stop, which closes it
    // once that read has ended; the job list then no longer closes it.
    if (!ThreadedKxImageReaderWaitIdle(g.readerCloseDownWaitMs)) {
        for (JobEntryT* e : g.pool)
            if (e && e->image && ThreadedKxImageReaderCloseAfterStop(e->image)) e->image = nullptr;
    }
    // Mends a call into an unloaded module: the transfer ring goes back
    // through the personality's buffer provider, so it is freed while the
    // personality is still loaded.
    (void)FreeBuffers();
    uint32_t device = g.process.deviceRef;
    if (UnloadPersonality(&device, &g.process.persError) != 0) {
        std::string message = "Failed to unload '" + std::string(g.personality) + "' personality. ";
        ReportTestError(&g.process, g.process.persError.record.firstError, message.c_str(),
                        &g.process.persError);
        message += ErrText(g.process.persError.record.firstError);
        LogWarning(&g.process, 0, 0, "WinMain(): Error Closing Device - %s\r\n", message.c_str());
        const KxErrors::KxERROR_ST& r = g.process.persError.record;
        TargetMessage(&g.process, 2, r.firstError, r.value, message.c_str(),
                      ErrText(r.error).c_str());
    }
}

namespace {

void CloseDown(bool commsStep) {
    LogTimeStamp(&g.process, "Closedown started at ", 5);
    g.running = 0;
    if (commsStep) {
        RequestListenerStop();
        // Mend: the listener leaves only when quit and stop are both set; a
        // non-resident run ends its loop without a quit, so it is set here
        // and the listener ends before the job pool is freed.
        g.quit = 1;
        // Mends a use after free and a call into an unloaded module: a job
        // command that the listener is still handling fills and clears
        // entries of the pool and sets the personality's debug level, so the
        // listener's end is awaited (for the time CloseComms gives it) before
        // the personality is unloaded and the pool freed, not only in
        // CloseComms after them. A listener that would not end keeps the
        // pool (see FreeJobList).
        WaitForListenerEnd();
        // The personality logs into the process log again, whether or not
        // it was loaded (without one the call only logs that it has none).
        RegisterCallbacks(g.process.deviceRef, nullptr, OnPersonalityDebugProcess,
                          &g.process.persError);
        if (g.deviceOpen) CloseDevice();
        if (g.childErrorEvent) g.childErrorEvent->reset();
        g.childErrorEvent.reset();
        FreeJobList();
        CloseComms();
    }
    CloseLocks();
    vdCloseMemory();
    LogTimeStamp(&g.process, "Closedown completed at ", 5);
    LogTimeStamp(&g.process, "##########  END  APPLICATION ########## Process Terminated at ", 0);
    KxDBCloseContext(g.process.logId);
    KxDBDeinitialise();
}

} // namespace

int ImagerMainProgram(int argc, char** argv) {
    int exitCode = 0;
    const std::unique_ptr<plat::Presence> presence = StartProcessLog();
    ReadImagerPrefs();
    CreateLocks();
    g.quit = 0;
    g.announceEnd = 0;
    g.abortSet = 0;

    StartUpT startUp{argc, argv, false};
    StartUpStep failedStep = nullptr;
    for (const StartUpStep step : kStartUp) {
        // The memory is opened unless the quit flag is set. After a failed
        // library test the command line is still read: with the quit flag
        // set that read fails as "Process terminated." and writes the fatal
        // line. Any other failed step goes straight to close-down; a quit
        // asked meanwhile (by the parent, or the engine gone) lets start-up
        // run on, and the loop ends at once.
        if (g.quit && step == OpenMemory) continue;
        if (failedStep && !(failedStep == CheckLibraries && step == ParseCommandLine)) break;
        // A failed start is not reported as success: the process still
        // closes down in order, then ends with code 1 where a clean run
        // ends with 0.
        if (!step(startUp)) {
            exitCode = 1;
            if (!failedStep) failedStep = step;
        }
    }
    RunJobs();
    CloseDown(startUp.commsStep);
    return exitCode;
}
