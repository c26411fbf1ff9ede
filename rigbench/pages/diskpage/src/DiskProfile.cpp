#include "DiskProfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "KxErrorC.h"
#include "KxErrors.h"
#include "KxPrefs.h"
#include "platform/disk.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "reportkit/ReportText.h"

namespace diskpage {

using KxErrors::KxErrorT;
using reportkit::CReportItem;
using reportkit::CReportTree;
using reportkit::FormatSize;

void DriveTestRecord::CopySettingsFrom(const DriveTestRecord& other) {
    TestFile = other.TestFile;
    TestWrite = other.TestWrite;
    TestRead = other.TestRead;
    LimitSize = other.LimitSize;
    DoLimitSize = other.DoLimitSize;
    FileName = other.FileName;
}

// ---------------------------------------------------------------------------
// The free-space query

namespace {

class PlatformDiskQuery : public IDiskQueryC {
public:
    bool FreeSpace(const std::string& root, uint32_t& sectorSize, uint64_t& freeBytes) override {
        plat::DiskSpace space;
        if (!plat::disk_free_space(root, space)) return false;
        sectorSize = space.bytes_per_sector;
        freeBytes =
            uint64_t{space.sectors_per_cluster} * space.bytes_per_sector * space.free_clusters;
        return true;
    }
};

PlatformDiskQuery g_PlatformQuery;
std::atomic<IDiskQueryC*> g_pQuery{nullptr};

// The cache fall-back is logged once per process.
std::atomic<bool> g_bCacheLogged{false};

constexpr const char* kWhereBuffer = "CProfileTest::GetBuffer(): ";
constexpr const char* kWhereTransfer = "CProfileTest::Transfer(): ";

// The text of the last system error, as the error table gives it.
std::string LastErrorText() {
    const uint32_t err = plat::last_error();
    const KxErrorT code = err ? KxErrorT(err | 0x20000000u) : KxErrors::e_NoError;
    return KxErrToStr(code);
}

std::string JoinRoot(const std::string& root, const std::string& name) {
    if (root.empty()) return name;
    return root.back() == '/' ? root + name : root + "/" + name;
}

// "drive " and the root without its trailing separator ("/" stays).
std::string DriveWords(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return "drive " + r;
}

} // namespace

IDiskQueryC& DiskQuery() {
    IDiskQueryC* q = g_pQuery.load();
    return q ? *q : g_PlatformQuery;
}

void SetDiskQuery(IDiskQueryC* query) {
    g_pQuery.store(query);
}

// ---------------------------------------------------------------------------
// Drives and their settings

CDiskProfiler::CDiskProfiler() = default;

CDiskProfiler::~CDiskProfiler() {
    FreeBuffer();
}

void CDiskProfiler::FillDrives(CReportTree& tree) {
    tree.DeleteAllItems();
    m_nDrives = 0;
    for (const plat::LocalVolume& v : plat::local_volumes(kMaxDrives)) {
        struct stat st {};
        if (::stat(v.mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        CReportItem* item = tree.InsertItem("", kImageDrive, kImageDrive);
        SetDrive(m_nDrives, v.mount_point, v.label, item, &tree);
        tree.SetItemData(item, m_nDrives);
        ++m_nDrives;
    }
}

void CDiskProfiler::SetDrive(int slot, const std::string& root, const std::string& label,
                             CReportItem* item, CReportTree* tree) {
    if (slot < 0 || slot >= kMaxDrives) return;
    DriveTestRecord& r = m_Records[slot];
    r.root = root;
    r.label = label;
    r.item = item;
    r.tree = tree;
    RefreshFreeSpace(r);
    LoadSettings(r);
}

bool CDiskProfiler::RefreshFreeSpace(DriveTestRecord& record) {
    uint32_t sector = 0;
    uint64_t freeBytes = 0;
    const bool ok = DiskQuery().FreeSpace(record.root, sector, freeBytes);
    if (ok) {
        record.sectorSize = sector;
        record.freeBytes = freeBytes;
    }
    if (record.tree && record.item) record.tree->SetItemText(record.item, DriveText(record));
    return ok;
}

std::string CDiskProfiler::DriveText(const DriveTestRecord& record) {
    return record.root + "   (" + record.label +
           "), FreeSpace = " + FormatSize(static_cast<double>(record.freeBytes));
}

std::string CDiskProfiler::PrefKey(const DriveTestRecord& record, const char* name) {
    return record.root + "_" + name;
}

void CDiskProfiler::LoadSettings(DriveTestRecord& r) {
    if (!m_pPrefs) return;
    r.DoLimitSize = m_pPrefs->LoadUsrParam(PrefKey(r, "DoLimitSize").c_str(), 1, 0) != 0;
    r.TestRead = m_pPrefs->LoadUsrParam(PrefKey(r, "TestRead").c_str(), 1, 0) != 0;
    r.TestWrite = m_pPrefs->LoadUsrParam(PrefKey(r, "TestWrite").c_str(), 1, 0) != 0;
    r.TestFile = m_pPrefs->LoadUsrParam(PrefKey(r, "TestFile").c_str(), 0, 0) != 0;
    r.LimitSize =
        m_pPrefs->LoadUsrParam(PrefKey(r, "LimitSize").c_str(), unsigned(kDefaultLimit), 0);
    char* name = m_pPrefs->LoadUsrParam(PrefKey(r, "FileName").c_str(), kDiskTestFile, 0);
    r.FileName = name ? name : kDiskTestFile;
    delete[] name;
}

void CDiskProfiler::SaveSettings(const DriveTestRecord& r) {
    if (!m_pPrefs) return;
    (void)m_pPrefs->SaveUsrParam(PrefKey(r, "DoLimitSize").c_str(), int(r.DoLimitSize), 0);
    (void)m_pPrefs->SaveUsrParam(PrefKey(r, "TestRead").c_str(), int(r.TestRead), 0);
    (void)m_pPrefs->SaveUsrParam(PrefKey(r, "TestWrite").c_str(), int(r.TestWrite), 0);
    (void)m_pPrefs->SaveUsrParam(PrefKey(r, "TestFile").c_str(), int(r.TestFile), 0);
    (void)m_pPrefs->SaveUsrParam(PrefKey(r, "LimitSize").c_str(), unsigned(r.LimitSize), 0);
    (void)m_pPrefs->SaveUsrParam(PrefKey(r, "FileName").c_str(), r.FileName.c_str(), 0);
}

// ---------------------------------------------------------------------------
// Results

void CDiskProfiler::AddResultItem(KxErrorT code, bool read, DriveTestRecord& record,
                                  const std::string& text) {
    if (!record.tree || !record.item) return;
    std::string itemText;
    const bool marked = code != KxErrors::e_NoError;
    if (marked) {
        itemText = "Profiling results = { " + text + " }";
    } else {
        const TransferStats& s = read ? record.readStats : record.writeStats;
        itemText = std::string(read ? "Read" : "Write") + " Statistics { " +
                   "Min Rate = " + FormatSize(s.minimum) + "/sec, " +
                   "Max Rate = " + FormatSize(s.maximum) + "/sec, " +
                   "Ave Rate = " + FormatSize(s.average) + "/sec }";
    }
    std::size_t position = 0;
    reportkit::AddResultText(*record.tree, record.item, itemText, position, marked,
                             reportkit::kResultStyle);
    record.tree->Expand(record.item);
}

// ---------------------------------------------------------------------------
// The run of one drive

std::string CDiskProfiler::ProfileDrive(int slot, IProfileHostC& host) {
    if (slot < 0 || slot >= m_nDrives) return std::string();
    DriveTestRecord& r = m_Records[slot];
    std::string text = "Disk not profiled yet";
    std::string failures;
    const std::string path = r.TestFile ? r.FileName : JoinRoot(r.root, r.diskTestFile);
    m_bCreatedTestFile = false;

    if (host.StopRequested()) {
        AddResultItem(KxErrors::KxErrorT(2050), false, r, text);
        return text;
    }
    std::string error;
    const KxErrorT sized = GetBuffer(r, host, error);
    if (sized != KxErrors::e_NoError) {
        AddResultItem(sized, false, r, error);
        return error;
    }

    KxErrorT written = KxErrors::e_NoError;
    bool wrote = false;
    if (!host.StopRequested() && !r.TestFile && r.TestWrite) {
        wrote = true;
        written = Transfer(Direction::Write, r, path, host, text);
        if (written != KxErrors::e_NoError) failures += text + ", ";
    }
    if (!host.StopRequested() && (!wrote || written == KxErrors::e_NoError) && r.TestRead) {
        if (Transfer(Direction::Read, r, path, host, text) != KxErrors::e_NoError)
            failures += text + ", ";
    }
    // The scratch file of a disk test goes in every case, a leftover one
    // included.
    if (!r.TestFile) ::unlink(path.c_str());
    m_bCreatedTestFile = false;
    // Mend: the summary names the buffer the run used; freeing it sets the
    // size to 0, which the summary would otherwise report.
    const auto bufferUsed = m_BufferSize;
    FreeBuffer();
    host.Progress(0);

    std::ostringstream summary;
    summary << "Size limit used = "
            << (r.DoLimitSize ? FormatSize(r.LimitSize) : std::string("None (Entire File)"))
            << ", Buffer size used = " << FormatSize(bufferUsed) << ", "
            << (r.TestFile ? "File Test = { File = " + r.FileName + " }, "
                           : "Disk Test = { File = " + r.diskTestFile + " }, ")
            << failures;
    return summary.str();
}

KxErrorT CDiskProfiler::GetBuffer(DriveTestRecord& r, IProfileHostC& host, std::string& error) {
    // A failed query keeps the last values. Without any sector size of the
    // drive, though, nothing can be sized or aligned (a division by zero).
    const bool queried = RefreshFreeSpace(r);
    if (r.sectorSize == 0) {
        // The system's last error tells why only when the query failed: after
        // a query that answered a sector size of 0 it is some earlier error.
        const std::string why =
            queried ? std::string(KxErrToStr(KxErrors::e_UnknownError)) : LastErrorText();
        const uint32_t err = queried ? 0u : plat::last_error();
        const KxErrorT code = err ? KxErrorT(err | 0x20000000u) : KxErrors::e_UnknownError;
        KxErrorC::Stack(kWhereBuffer, code, "while determining the free space");
        error = "Failed to determine the free space of " + r.root + ", " + why +
                ". Test will not be performed.";
        return code;
    }
    const uint64_t sector = r.sectorSize;
    uint64_t size = 0;
    if (r.TestFile) {
        struct stat st {};
        if (::stat(r.FileName.c_str(), &st) == 0) {
            // Mend: the whole 64-bit size; a file over 4 GB would otherwise
            // be measured on its size less a multiple of 4 GB. Whatever is
            // not a plain file (a folder) has no size of its own: 0.
            size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        } else {
            host.MessageBox(kStrFileSizeUnknown);
            size = r.LimitSize;
        }
        if (r.DoLimitSize) size = std::min<uint64_t>(size, r.LimitSize);
    } else {
        const uint64_t usable =
            r.freeBytes > kMinimumTestBytes ? r.freeBytes - kMinimumTestBytes : 0;
        size = r.DoLimitSize ? std::min<uint64_t>(r.LimitSize, usable) : r.freeBytes;
        size = (size + sector - 1) / sector * sector;
    }
    m_TestSize = size;
    if (size <= kMinimumTestBytes) {
        KxErrorC::Stack(kWhereBuffer, KxErrors::e_BufferTooSmall, "while determining buffer size");
        error = "Buffer size of " + std::to_string(size) + " bytes is too small. Require " +
                std::to_string(kMinimumTestBytes) +
                " bytes for valid results. Test will not be performed.";
        return KxErrors::e_BufferTooSmall;
    }
    FreeBuffer();
    const uint64_t bufferSize = (kBlockBytes + sector - 1) / sector * sector;
    const bool powerOfTwo = (sector & (sector - 1)) == 0;
    const std::size_t alignment = powerOfTwo ? std::max<std::size_t>(4096, sector) : 4096;
    m_pBuffer = bufferSize <= UINT32_MAX ? plat::aligned_alloc_io(bufferSize, alignment) : nullptr;
    if (!m_pBuffer) {
        KxErrorC::Stack(kWhereBuffer, KxErrors::e_MemoryAllocationFailed,
                        "while allocating buffer");
        error = "Failed to allocate " + std::to_string(bufferSize) +
                " bytes for test buffer. Test will not be performed.";
        return KxErrors::e_MemoryAllocationFailed;
    }
    m_BufferSize = static_cast<uint32_t>(bufferSize);
    // The written pattern: not zeros, which some devices store as holes.
    for (uint32_t i = 0; i < m_BufferSize; ++i)
        static_cast<unsigned char*>(m_pBuffer)[i] = static_cast<unsigned char>(i * 131 + 7);
    return KxErrors::e_NoError;
}

void CDiskProfiler::FreeBuffer() {
    if (m_pBuffer) plat::aligned_free_io(m_pBuffer);
    m_pBuffer = nullptr;
    m_BufferSize = 0;
}

KxErrorT CDiskProfiler::Transfer(Direction direction, DriveTestRecord& r, const std::string& path,
                                 IProfileHostC& host, std::string& text) {
    const bool read = direction == Direction::Read;
    TransferStats& stats = read ? r.readStats : r.writeStats;
    plat::File file;
    // Both transfers open the path for reading and writing, making it when
    // it is not there (a file left by a test that ended early is used
    // again).
    // The scratch file on a volume's root is never a symbolic link: one
    // there would have the test write its pattern over the file it names
    // (anyone who may write to the root could aim it at any file). Such a
    // file is refused as a file that cannot be opened.
    const bool follow = r.TestFile;
    const bool opened =
        file.open(path, plat::FileAccess::read_write, plat::FileCreate::open_always, true, follow);
    if (!opened) {
        stats.Zero();
        text = "Failed opening file: " + path + ", " + LastErrorText();
        AddResultItem(KxErrors::KxErrorT(1001), read, r, text);
        return KxErrors::KxErrorT(1001);
    }
    if (!read) m_bCreatedTestFile = true;
    const bool cached = !file.unbuffered();
    if (cached && !g_bCacheLogged.exchange(true))
        host.Log(" INFO: ", kWhereTransfer,
                 "unbuffered access refused on " + r.root +
                     ": the file cache is flushed and dropped around the transfers instead");
    // What a read would find in the cache is dropped first.
    if (cached && read) (void)plat::flush_and_drop_cache(file);

    if (read)
        host.Status(kStrReading, (r.TestFile ? r.FileName : DriveWords(r.root)).c_str());
    else
        host.Status(kStrWriting, DriveWords(r.root).c_str());

    stats.Zero();
    KxErrorT result = KxErrors::e_NoError;
    while (!host.StopRequested() && stats.bytes < m_TestSize) {
        const auto stamp = std::chrono::steady_clock::now();
        uint32_t done = 0;
        if (read) {
            const bool ok = file.read_at(m_pBuffer, m_BufferSize, stats.bytes, &done);
            if (!ok || done == 0) {
                const uint32_t err = ok ? 0 : plat::last_error();
                if (err == 0 || err == plat::kErrHandleEof) break;
                text = "Failed reading file: " + path + ", " + LastErrorText();
                result = KxErrors::KxErrorT(1010);
                break;
            }
        } else {
            bool ok = file.write_at(m_pBuffer, m_BufferSize, stats.bytes, &done);
            // Through the cache the block only counts once it is on the device.
            if (ok && cached) ok = plat::flush_and_drop_cache(file);
            // Mend: a write of no bytes fails as a full disk; it would be
            // repeated for ever otherwise.
            if (!ok || done == 0) {
                if (ok) plat::set_last_error(plat::kErrDiskFull);
                text = "Failed writing file: " + path + ", " + LastErrorText();
                result = KxErrors::KxErrorT(2009);
                break;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stamp).count();
        const double rate = seconds > 0 ? done / seconds : DBL_MAX;
        stats.bytes += done;
        stats.elapsed += seconds;
        stats.average = stats.elapsed > 0 ? stats.bytes / stats.elapsed : DBL_MAX;
        if (!stats.minimumSet || rate < stats.minimum) {
            stats.minimum = rate;
            stats.minimumSet = true;
        }
        if (rate > stats.maximum) stats.maximum = rate;
        host.Progress(static_cast<int>(std::min<uint64_t>(100, stats.bytes * 100 / m_TestSize)));
    }
    file.close();
    if (result != KxErrors::e_NoError) {
        stats.Zero();
    } else if (host.StopRequested()) {
        stats.Zero();
        text = "User Cancelled Test. Results are not valid";
        result = KxErrors::KxErrorT(2050);
    }
    AddResultItem(result, read, r, text);
    // A failed transfer ends where it failed (its result item added, the
    // file closed): its "Writing..." or "Reading..." stays shown.
    if (result == KxErrors::e_NoError || result == KxErrors::KxErrorT(2050))
        host.Status(kStrClearStatus, nullptr);
    return result;
}

} // namespace diskpage
