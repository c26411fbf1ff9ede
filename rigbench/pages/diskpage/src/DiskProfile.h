#pragma once
// The disk profile's measurement, apart from its windows: one settings and
// results record per fixed drive (a mounted local volume), their settings in
// the user's preferences, the sizing of a test and the timed unbuffered
// transfers whose outcomes become items of the results tree.
//
// A drive is a mounted local volume; its root is the mount point. The
// preference keys of a drive are its root, "_" and the setting's name
// ("/data_TestRead").
//
// Transfers use the platform's unbuffered file with a sector-aligned buffer
// of 512 KiB (rounded up to whole sectors). Where the file system refuses
// unbuffered access the file is used through the cache and, after the
// write, flushed and dropped from the cache so that the read comes from the
// device; the page logs this once per process.
//
// Threads: Profile runs on the page's test thread; the records' settings
// are changed on the window thread only while no run is active. The tree is
// the shared report tree, which locks itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KxErrors.h"
#include "reportkit/ReportTree.h"

class CKxPrefs;

namespace diskpage {

// String ids of the page's table that the measurement uses.
enum : unsigned {
    kStrReading = 1006,
    kStrWriting = 1007,
    kStrClearStatus = 1013,
    kStrFileSizeUnknown = 1020,
};

// Tree images.
enum : int { kImageDrive = 0, kImageGroupSelected = 1, kImageGroup = 2, kImageValue = 3 };

constexpr int kMaxDrives = 26;
constexpr uint32_t kDefaultLimit = 10485760;
constexpr uint32_t kBlockBytes = 524288;
constexpr uint64_t kMinimumTestBytes = 1048576;
constexpr const char* kDiskTestFile = "protest.txt";

struct TransferStats {
    double average = 0; // bytes per second
    double minimum = 0;
    double maximum = 0;
    uint64_t bytes = 0;
    double elapsed = 0; // seconds
    bool minimumSet = false;
    void Zero() { *this = TransferStats(); }
};

struct DriveTestRecord {
    std::string root;  // mount point
    std::string label; // volume label
    uint32_t sectorSize = 0;
    uint64_t freeBytes = 0;
    reportkit::CReportItem* item = nullptr;
    reportkit::CReportTree* tree = nullptr;

    bool TestFile = false;
    bool TestWrite = true;
    bool TestRead = true;
    uint32_t LimitSize = kDefaultLimit;
    bool DoLimitSize = true;
    std::string FileName = kDiskTestFile; // the file a file test reads
    std::string diskTestFile = kDiskTestFile;

    TransferStats readStats;
    TransferStats writeStats;

    // The settings only (root, label, item and results stay).
    void CopySettingsFrom(const DriveTestRecord& other);
};

// Where the free space and sector size of a drive come from; tests put
// their own in place of the platform's query.
class IDiskQueryC {
public:
    virtual ~IDiskQueryC() = default;
    // False when the drive's file system cannot be queried.
    virtual bool FreeSpace(const std::string& root, uint32_t& sectorSize, uint64_t& freeBytes) = 0;
};
// The query in use: the platform's unless a test set its own (null puts
// the platform's back). The caller keeps the object alive.
IDiskQueryC& DiskQuery();
void SetDiskQuery(IDiskQueryC* query);

// What the measurement reports to its page.
class IProfileHostC {
public:
    virtual ~IProfileHostC() = default;
    virtual void Status(unsigned id, const char* text) = 0;
    virtual void Progress(int percent) = 0;
    // Whether the run has been asked to stop (not waiting).
    virtual bool StopRequested() = 0;
    // A box with the page's string `id` (OK only).
    virtual void MessageBox(unsigned id) = 0;
    // One log line (" INFO: ", " WARNING: ", " ERROR: ").
    virtual void Log(const char* kind, const char* where, const std::string& text) = 0;
};

class CDiskProfiler {
public:
    CDiskProfiler();
    ~CDiskProfiler();
    CDiskProfiler(const CDiskProfiler&) = delete;
    CDiskProfiler& operator=(const CDiskProfiler&) = delete;

    // The preferences the settings live in (not owned; null: defaults,
    // nothing saved).
    void SetPrefs(CKxPrefs* prefs) { m_pPrefs = prefs; }

    // Empties the tree and makes one drive item for each local volume (at
    // most 26), each with its slot number as the item's data.
    void FillDrives(reportkit::CReportTree& tree);
    // Fills a slot: refreshes its free space and item text, loads its
    // settings.
    void SetDrive(int slot, const std::string& root, const std::string& label,
                  reportkit::CReportItem* item, reportkit::CReportTree* tree);
    int GetDriveCount() const { return m_nDrives; }
    DriveTestRecord& Record(int slot) { return m_Records[slot]; }
    // Queries the free space (kept as it was when the query fails) and sets
    // the drive item's text; false when the query failed.
    bool RefreshFreeSpace(DriveTestRecord& record);
    static std::string DriveText(const DriveTestRecord& record);

    void LoadSettings(DriveTestRecord& record);
    void SaveSettings(const DriveTestRecord& record);
    static std::string PrefKey(const DriveTestRecord& record, const char* name);

    // Profiles one drive: its results become items under its drive item.
    // Returns the run's summary text.
    std::string ProfileDrive(int slot, IProfileHostC& host);

    // Sizes the test and allocates the buffer; 0 or the code, with the text
    // of the failure.
    KxErrors::KxErrorT GetBuffer(DriveTestRecord& record, IProfileHostC& host, std::string& error);
    uint64_t GetTestSize() const { return m_TestSize; }
    uint32_t GetBufferSize() const { return m_BufferSize; }

    // The result item of a transfer: for 0 the statistics, else the failure
    // text in red.
    static void AddResultItem(KxErrors::KxErrorT code, bool read, DriveTestRecord& record,
                              const std::string& text);

private:
    enum class Direction { Read, Write };
    KxErrors::KxErrorT Transfer(Direction direction, DriveTestRecord& record,
                                const std::string& path, IProfileHostC& host, std::string& text);
    void FreeBuffer();

    DriveTestRecord m_Records[kMaxDrives];
    int m_nDrives = 0;
    CKxPrefs* m_pPrefs = nullptr;
    void* m_pBuffer = nullptr;
    uint32_t m_BufferSize = 0;
    uint64_t m_TestSize = 0;
    bool m_bCreatedTestFile = false;
};

} // namespace diskpage
