// The orphan remover: a thread, started by a pass while none runs, that walks
// the view tree and deletes copies whose high-res file has gone and that are
// older than the orphan age, and then the sub-folders they leave empty.
//
// States: idle (flag clear) -> running (flag set by the starter once the
// thread exists) -> idle (flag cleared by the thread as its last act). The
// thread reads only its own record and the file system.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "Daemon.h"
#include "Log.h"
#include "lowres/LowRes.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_times.h"

namespace previewd {

namespace fs = std::filesystem;

namespace {

struct OrphanRecord {
    int64_t age = 0; // 100 ns units; negative for a negative day count
    std::string source;
    std::string view;
};

std::atomic<bool> bOrphanKillerActive{false};
std::mutex g_threadLock; // guards g_thread
std::thread g_thread;

// The names of one source folder, lower-cased, listed on the first copy of
// a view folder whose high-res file is missing as written.
struct SourceNames {
    bool listed = false;
    std::unordered_set<std::string> lower;
};

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A copy is kept while the source folder holds its high-res file: the
// copy's name with its extension replaced by ".tif" (a file or a folder).
// The source is asked for the exact name at the moment each copy is judged,
// so that a high-res file that appears while a long walk runs keeps its
// copy. A name missing as written is looked up without regard to case in
// the folder's names, listed once per folder rather than once per copy.
bool HighResExists(const std::string& source, const std::string& copyName, SourceNames& names) {
    std::string high = copyName;
    high.resize(copyName.size() + 8, '\0');
    if (!LowResNS::ConvertExtension(high.data(), high.size(), ".tif")) return false;
    high.resize(std::char_traits<char>::length(high.c_str()));
    std::error_code ec;
    if (fs::exists(source + "/" + high, ec)) return true;
    if (!names.listed) {
        names.listed = true;
        for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            names.lower.insert(Lower(it->path().filename().string()));
    }
    return names.lower.count(Lower(high)) != 0;
}

int DeleteEmptyDirectory(const std::string& folder) {
    std::lock_guard<std::mutex> lock(TreeLock());
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (!ec && it != fs::directory_iterator()) return 0;
    return fs::remove(folder, ec) ? 1 : 0;
}

void FindOrphan(const std::string& source, const std::string& view, const OrphanRecord& record);

void kill_file_if_orphaned(const fs::directory_entry& entry, const std::string& source,
                           const std::string& view, const OrphanRecord& record,
                           SourceNames& names) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // Mends lost files: a folder linked into the view tree may lead anywhere
    // (elsewhere on the disk, or back up the tree), so, as in the scan pass,
    // it is not entered; nor is the link taken for a copy and deleted.
    if (entry.is_symlink(ec) && entry.is_directory(ec)) return;
    if (entry.is_directory(ec)) {
        const std::string subView = view + "/" + name;
        FindOrphan(source + "/" + name, subView, record);
        DeleteEmptyDirectory(subView);
        return;
    }
    if (HighResExists(source, name, names)) return;
    plat::FileTimes times;
    if (!plat::file_times(entry.path().string(), times)) return;
    const int64_t copied = static_cast<int64_t>(std::max(times.creation, times.last_write));
    // Mends lost copies: a sum past the 64-bit range would wrap below now and
    // delete a copy that a huge orphan age meant to keep; it saturates.
    int64_t expires = 0;
    if (__builtin_add_overflow(copied, record.age, &expires))
        expires = record.age < 0 ? INT64_MIN : INT64_MAX;
    if (expires < static_cast<int64_t>(plat::file_time_now())) fs::remove(entry.path(), ec);
}

void FindOrphan(const std::string& source, const std::string& view, const OrphanRecord& record) {
    std::error_code ec;
    fs::directory_iterator it(view, ec);
    if (ec) {
        Log("Cannot get valid search_handle, error <%s>",
            ErrorText(plat::from_errno(ec.value())).c_str());
        return;
    }
    SourceNames names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        kill_file_if_orphaned(*it, source, view, record, names);
        plat::sleep_ms(100);
    }
}

void orphan_killer(OrphanRecord record) {
    FindOrphan(record.source, record.view, record);
    bOrphanKillerActive = false;
}

} // namespace

std::mutex& TreeLock() {
    static std::mutex lock;
    return lock;
}

void LaunchOrphanageThread(const std::string& source, const std::string& view, int32_t days) {
    std::lock_guard<std::mutex> lock(g_threadLock);
    if (bOrphanKillerActive) {
        Log("Previous orphan monitoring thread still active monitoring <%s>.", source.c_str());
        return;
    }
    if (g_thread.joinable()) g_thread.join(); // the last walk has ended
    OrphanRecord record;
    try {
        // Mends lost copies: an age of more days than 64 bits of file time
        // hold would wrap (negative for a huge count, so every orphan would
        // go at once); it saturates, and such an age keeps copies for ever.
        if (__builtin_mul_overflow(static_cast<int64_t>(days), 864000000000LL, &record.age))
            record.age = days < 0 ? INT64_MIN : INT64_MAX;
        record.source = source;
        record.view = view;
    } catch (const std::bad_alloc&) {
        Log("Error <%s> creating info structure for orphan monitoring thread.",
            ErrorText(plat::kErrNotEnoughMemory).c_str());
        return;
    }
    Log("Launching orphan monitoring thread monitoring <%s>.", source.c_str());
    bOrphanKillerActive = true;
    try {
        g_thread = std::thread(orphan_killer, std::move(record));
    } catch (const std::system_error& error) {
        bOrphanKillerActive = false;
        Log("Error <%s> launching orphan monitoring thread.",
            ErrorText(plat::from_errno(error.code().value())).c_str());
    }
}

bool OrphanRemoverActive() {
    return bOrphanKillerActive;
}

bool WaitOrphanRemover(uint32_t timeoutMs) {
    const uint64_t until = plat::tick_count64() + timeoutMs;
    while (bOrphanKillerActive && plat::tick_count64() < until)
        plat::sleep_ms(10);
    std::lock_guard<std::mutex> lock(g_threadLock);
    if (bOrphanKillerActive) return false;
    if (g_thread.joinable()) g_thread.join();
    return true;
}

} // namespace previewd
