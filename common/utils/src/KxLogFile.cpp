// The process log file.
//
// State: all class-wide. m_pName is the file written now (null: nothing is
// logged); m_pRoot the name it is derived from; m_bLogCreated says whether
// this run has written the header into the current file. It is set by the
// first write (or by finding today's daily file already started) and
// cleared when the file disappears or the day changes.
//
// Moves per statement (WriteToFile, under the log lock):
//   file gone             -> header again, with a note when it was ours
//   daily and a new day   -> switch line into the old file, new weekday name,
//                            header naming the old file
//   auto-delete, no header yet -> renew the file (DeleteLog)
//
// Locking: one unnamed, recursive log lock, waited for at most 60000 ms; a
// lock left by a thread that ended counts as taken. Only the file is written
// under it: boxes are shown after it is released, so a box waiting for a
// click never blocks another thread's logging.
#include "KxLogFile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "KxErrors.h"
#include "KxLogClock.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "platform/thread.h"

std::atomic<char*> KxLogFileC::m_pName{nullptr};
char* KxLogFileC::m_pRoot = nullptr;
std::atomic<unsigned> KxLogFileC::m_DebugLevel{1};
bool KxLogFileC::m_bTeeCerr = true;
bool KxLogFileC::m_bAutoDelete = false;
bool KxLogFileC::m_bDailyLog = false;
bool KxLogFileC::m_bLogCreated = false;
uint16_t KxLogFileC::m_Day = 65535;
plat::Mutex* KxLogFileC::m_hMutex = nullptr;
KxLogFileC* KxLogFileC::m_pLogFile = nullptr;

namespace {

constexpr uint32_t kLockWaitMs = 60000;
const char kStars[] = "****************************************************************";

char* CopyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size() + 1);
    return copy;
}

// Line ends in the file are CR LF; a CR LF already there stays as it is.
std::string ToFileLines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// The log lock, created owned and released at once. It lives as long as the
// process, since statements may still be written while static objects go.
plat::Mutex* NewLogLock() {
    auto* lock = new plat::Mutex(true);
    lock->release();
    return lock;
}

// Holds the log lock (when there is one) for a scope.
class LogLockHolder {
public:
    explicit LogLockHolder(plat::Mutex* lock) : lock_(lock) {}
    ~LogLockHolder() {
        if (held_) lock_->release();
    }
    LogLockHolder(const LogLockHolder&) = delete;
    LogLockHolder& operator=(const LogLockHolder&) = delete;
    // kWaitObject0 when held (or there is no lock), else the wait's result.
    uint32_t Acquire() {
        if (!lock_) return plat::kWaitObject0;
        const uint32_t result = plat::wait(*lock_, kLockWaitMs);
        if (result == plat::kWaitObject0 || result == plat::kWaitAbandoned0) {
            held_ = true;
            return plat::kWaitObject0;
        }
        return result;
    }

private:
    plat::Mutex* lock_;
    bool held_ = false;
};

// Writes bytes to a file opened for appending and closes it; false when
// anything failed.
bool WriteAndClose(std::FILE* file, const std::string& bytes) {
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

// The local date of a file's last write, false when it cannot be read.
bool LastWriteLocalDate(const char* name, plat::SystemTime& date, std::error_code& ec) {
    const auto written = std::filesystem::last_write_time(name, ec);
    if (ec) return false;
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    plat::FileTime local = 0;
    return plat::file_time_to_local(plat::file_time_from_unix(seconds), local) &&
           plat::file_time_to_system_time(local, date);
}

} // namespace

KxLogFileC::KxLogFileC(const char* name, bool auto_delete, bool daily_log, bool tee_cerr)
    : m_LogStream(DebugOut, SetLogName, SetDebugLevel, GetDebugLevel) {
    // Mend: the named constructor makes the log lock too (when there is
    // none). Without it a program that only uses this constructor wrote the
    // statements of several threads into one another in the file.
    if (!m_hMutex) m_hMutex = NewLogLock();
    m_bTeeCerr = tee_cerr;
    PSetName(name, auto_delete, daily_log, true);
}

KxLogFileC::KxLogFileC(bool tee_cerr)
    : m_LogStream(DebugOut, SetLogName, SetDebugLevel, GetDebugLevel) {
    if (!m_hMutex) m_hMutex = NewLogLock();
    m_pLogFile = this;
    m_bTeeCerr = tee_cerr;
}

KxLogFileC::~KxLogFileC() {
    // Waits for a statement still being written before the name goes.
    LogLockHolder lock(m_hMutex);
    (void)lock.Acquire();
    delete[] m_pRoot;
    m_pRoot = nullptr;
    delete[] m_pName.exchange(nullptr);
    if (m_pLogFile == this) m_pLogFile = nullptr;
}

char* KxLogFileC::GetExtraHeaderInfo() {
    return nullptr;
}

void KxLogFileC::DebugOut(unsigned level, int flags, char* text) {
    if (!m_pName.load()) return;
    const char* body = text ? text : "";
    {
        LogLockHolder lock(m_hMutex);
        const uint32_t result = lock.Acquire();
        if (result == plat::kWaitTimeout) {
            const char* name = m_pName.load();
            std::cerr << "KxLogFileC::DebugOut: ERROR: Timed out waiting for logfile mutex on:"
                      << (name ? name : "") << std::endl;
            return;
        }
        if (result != plat::kWaitObject0) {
            std::cerr << "KxLogFileC::DebugOut: ERROR:  waiting for logfile mutex: "
                      << KxErrToStr(KxErrors::KxOSErrorCode()) << std::endl;
            return;
        }
        if (flags & 1) WriteToFile(level, body);
    }
    if (flags & 2) WriteToImmediate(level, body);
    if (flags & 4) WriteToSystem(level, body);
    if (flags & 8) WriteToUser(level, body);
}

void KxLogFileC::WriteToImmediate(unsigned, const char* text) {
    plat::message_box(text ? text : "", "KxLogFileC::WriteToImmediate", plat::kMbOk);
}

void KxLogFileC::WriteToSystem(unsigned, const char* text) {
    plat::message_box(text ? text : "", "KxLogFileC::WriteToSystem",
                      plat::kMbOk | plat::kMbSystemModal | plat::kMbIconError);
}

void KxLogFileC::WriteToUser(unsigned, const char* text) {
    plat::message_box(text ? text : "", "KxLogFileC::WriteToUser", plat::kMbOk);
}

void KxLogFileC::WriteToFile(unsigned level, const char* text) {
    if (!m_pName.load()) return;

    bool deleted_during_run = false;
    if (!Exists()) {
        deleted_during_run = m_bLogCreated;
        m_bLogCreated = false;
    }

    std::string previous_name;
    if (m_bDailyLog && m_bLogCreated && KxLogClock::Now().wDay != m_Day) {
        previous_name = m_pName.load();
        SetLogName(nullptr);
        m_bLogCreated = false;
        std::ostringstream line;
        TagLog(line, level) << "Log file day has changed: switching to: "
                            << (m_pName.load() ? m_pName.load() : "") << '\n';
        std::FILE* previous = std::fopen(previous_name.c_str(), "ab");
        const bool opened = previous != nullptr;
        if (!opened || !WriteAndClose(previous, ToFileLines(line.str()))) {
            std::cerr << "KxLogFileC::WriteToFile"
                      << (opened ? "Failed to write to:" : "Failed to open:") << previous_name
                      << std::endl;
        } else if (m_bTeeCerr) {
            std::cerr << line.str() << std::flush;
        }
    }

    DeleteLog();

    const char* name = m_pName.load();
    if (!name) return;
    std::FILE* file = std::fopen(name, "ab");
    if (!file) {
        std::cerr << "KxLogFileC::WriteToFile"
                  << "Failed to open:" << name;
        return;
    }
    std::string bytes;
    if (!m_bLogCreated) {
        m_bLogCreated = true;
        std::ostringstream header;
        TagLog(header, level) << kStars << '\n';
        TagLog(header, level) << "** " << name << " Created on:";
        KxLogUtilsC::DateStamp(header) << '\n';
        TagLog(header, level);
        if (m_pLogFile) {
            char* extra = m_pLogFile->GetExtraHeaderInfo();
            header << "** " << (extra ? extra : "No extra header info available.") << '\n';
            delete[] extra;
        } else {
            header << "** No extra header info function defined." << '\n';
        }
        TagLog(header, level) << kStars << '\n';
        if (deleted_during_run)
            TagLog(header, level) << "Previous log file was deleted during this session" << '\n';
        if (!previous_name.empty())
            TagLog(header, level) << "Log output continuing from: " << previous_name << '\n';
        header << "TagFields:" << '\n' << "TimeStamp Level Thread ThreadPriority Message" << '\n';
        bytes = ToFileLines(header.str());
    }

    std::ostringstream line;
    TagLog(line, level) << text;
    bytes += ToFileLines(line.str());

    // One write per statement, under the lock: lines of different threads
    // never mix.
    const bool written = WriteAndClose(file, bytes);
    if (m_bTeeCerr) std::cerr << line.str() << std::flush;
    if (!written)
        std::cerr << "KxLogFileC::WriteToFile"
                  << "Failed to write to:" << name;
}

void KxLogFileC::SetLogName(const char* name) {
    if (name)
        PSetName(name, m_bAutoDelete, m_bDailyLog, true);
    else
        PSetName(m_pRoot, m_bAutoDelete, m_bDailyLog, false);
}

void KxLogFileC::SetName(const char* name, bool auto_delete, bool daily_log) {
    // Mend: takes the log lock, as the destructor does, so that a statement
    // being written does not see the name freed under it.
    LogLockHolder lock(m_hMutex);
    (void)lock.Acquire();
    PSetName(name, auto_delete, daily_log, true);
}

const char* KxLogFileC::GetLogName() {
    return m_pName.load();
}

unsigned KxLogFileC::GetDebugLevel() {
    return m_DebugLevel.load();
}

void KxLogFileC::SetDebugLevel(unsigned level) {
    m_DebugLevel.store(level);
}

std::ostream& KxLogFileC::TagLog(std::ostream& os, unsigned level) {
    const std::ios::fmtflags saved = os.flags(std::ios::dec | std::ios::right);
    os.fill('0');
    KxLogUtilsC::TimeStamp(os);
    os.flags(std::ios::hex | std::ios::right);
    os << std::setw(3) << level << " 0x" << std::setw(4) << plat::current_thread_id() << " 0x"
       << std::setw(4) << plat::current_thread_priority() << ' ';
    os.flags(saved);
    return os;
}

void KxLogFileC::PSetName(const char* name, bool auto_delete, bool daily_log, bool set_root) {
    m_bAutoDelete = auto_delete;
    m_bDailyLog = daily_log;
    // The name may be m_pRoot itself: take a copy before replacing it.
    const bool have_name = name != nullptr;
    const std::string given = have_name ? name : "";
    if (set_root) {
        char* root = have_name ? CopyText(given) : nullptr;
        delete[] m_pRoot;
        m_pRoot = root;
    }
    if (!have_name) {
        delete[] m_pName.exchange(nullptr);
        return;
    }

    std::string built = given;
    if (daily_log) {
        const std::size_t slash = given.find_last_of("\\/");
        const std::size_t base_at = slash == std::string::npos ? 0 : slash + 1;
        const std::size_t dot = given.find('.', base_at);
        plat::SystemTime today;
        const char* weekday = KxLogUtilsC::GetDayOfWeek(&today);
        m_Day = today.wDay;
        built = given.substr(0, dot == std::string::npos ? given.size() : dot) + "_" + weekday +
                (dot == std::string::npos ? std::string(".txt") : given.substr(dot));
    }
    delete[] m_pName.exchange(CopyText(built));
}

void KxLogFileC::DeleteLog() {
    if (!m_bAutoDelete || m_bLogCreated) return;
    const char* name = m_pName.load();
    if (!name) return;
    if (!m_bDailyLog) {
        std::remove(name);
        return;
    }
    if (!Exists()) return;

    std::FILE* file = std::fopen(name, "rb");
    if (!file) {
        std::cerr << "KxLogFileC::DeleteLog: ERROR: opening file" << std::endl;
        return;
    }
    std::error_code ec;
    plat::SystemTime written;
    if (!LastWriteLocalDate(name, written, ec)) {
        std::fclose(file);
        const uint32_t os_error = ec ? plat::from_errno(ec.value()) : plat::kErrInvalidData;
        std::cerr << KxErrToStr(KxErrors::KxOSErrorCode(os_error));
        return;
    }
    // Mend: local dates on both sides, where universal time was compared.
    // The weekday in the name is a local one, so around midnight a file
    // written earlier the same local day was deleted as last week's (or last
    // week's file continued as today's).
    const plat::SystemTime today = KxLogClock::Now();
    if (written.wYear != today.wYear || written.wMonth != today.wMonth ||
        written.wDay != today.wDay) {
        std::fclose(file);
        std::remove(name); // last week's file of this weekday
        return;
    }
    const bool empty = std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0;
    std::fclose(file);
    if (!empty) m_bLogCreated = true;
}

int KxLogFileC::Exists() {
    const char* name = m_pName.load();
    if (!name) return 0;
    std::FILE* file = std::fopen(name, "rb");
    if (!file) return 0;
    std::fclose(file);
    return 1;
}
