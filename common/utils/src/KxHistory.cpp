#include "KxHistory.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "KxLogStream.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace {

using KxErrors::KxErrorT;

constexpr KxErrorT e_InvalidFilename = KxErrorT(1000);
constexpr KxErrorT e_FailedToOpenFile = KxErrorT(1001);
constexpr KxErrorT e_EndOfFile = KxErrorT(2007);
constexpr KxErrorT e_FailedToWriteToFile = KxErrorT(2055);
constexpr KxErrorT e_FailedToReadFromFile = KxErrorT(2056);
constexpr KxErrorT e_FailedToCopyFile = KxErrorT(2057);
constexpr unsigned long kInfinite = 0xFFFFFFFFul;

void log_line(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << text << std::endl;
}

// "mm/dd/yyyy" and "hh:mm:ss" of a local time.
std::string date_of(const plat::SystemTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u/%02u/%04u", t.wMonth, t.wDay, t.wYear);
    return text;
}
std::string time_of(const plat::SystemTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    return text;
}

// The whole file, or false when it cannot be opened or read.
bool read_whole(const char* path, std::string& text, bool& opened) {
    std::ifstream in(path, std::ios::binary);
    opened = static_cast<bool>(in);
    if (!opened) return false;
    // Mend: read in pieces, so that a read that fails (a file that opens but
    // cannot be read, such as a folder) leaves the stream bad. Copied through
    // its buffer into another stream, the failure stayed with that stream and
    // the file read as empty.
    char chunk[8192];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}

// Creates a new, empty file with a name of its own in the folder of `path`
// (the name is returned in `name`); -1 when none can be made.
int create_temporary(const std::string& path, std::string& name) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char file[32];
        std::snprintf(file, sizeof file, "%08x.tmp", static_cast<unsigned>(random()));
        name = folder + file;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// --- stepping ------------------------------------------------------------------

KxErrorT KxHistoryC::SeekToData(const std::string& in, size_t& pos, uint32_t& column,
                                std::string* copy, bool lineEnd) {
    const size_t start = pos;
    size_t lineStart = start; // where the characters of the current line began
    while (pos < in.size()) {
        const char c = in[pos++];
        if (c == '\r' || c == '\n') {
            // Mend: a header line shorter than three characters is copied
            // too. Its characters were forgotten at the line end, so such a
            // line was lost from the header whenever the file was truncated.
            const size_t from = lineStart < start ? start : lineStart;
            if (copy && column <= 2 && pos - 1 > from) copy->append(in, from, pos - 1 - from);
            if (copy) copy->push_back(c);
            lineEnd = true;
            column = 0;
            lineStart = pos;
            continue;
        }
        if (column < 2) {
            ++column;
            continue;
        }
        if (column == 2) {
            if (c == '/' && lineEnd) {
                pos = lineStart; // the data line starts here
                column = 3;
                return KxErrors::e_NoError;
            }
            // The buffered characters of a header line.
            if (copy)
                copy->append(in, lineStart < start ? start : lineStart,
                             pos - (lineStart < start ? start : lineStart));
            column = 3;
            continue;
        }
        if (copy) copy->push_back(c);
    }
    // Mend: characters still buffered at the end of the input (a last header
    // line shorter than three characters, without line end) are copied too,
    // not lost by a truncation.
    const size_t from = lineStart < start ? start : lineStart;
    if (copy && column <= 2 && pos > from) copy->append(in, from, pos - from);
    return e_EndOfFile;
}

// --- the enumerator ---------------------------------------------------------------

KxHistoryC::HistoryEnumeratorC::HistoryEnumeratorC(const char* path)
    : m_pState(std::make_shared<StateT>()) {
    bool opened = false;
    if (!path) return;
    if (read_whole(path, m_pState->text, opened)) {
        m_bValid = 1;
    } else if (opened) {
        // The file opened but its read failed: the first step reports it.
        m_pState->text.clear();
        m_pState->readError = true;
        m_bValid = 1;
    }
}

void KxHistoryC::HistoryEnumeratorC::SetEnd() {
    m_bValid = 0;
    m_pState->text.clear();
    m_pState->pos = 0;
    m_pState->readError = false;
}

KxErrorT KxHistoryC::HistoryEnumeratorC::NextElement(KxCString& line) {
    if (!m_bValid) return e_EndOfFile;
    StateT& s = *m_pState;
    if (s.readError) {
        line.Empty();
        SetEnd();
        return e_FailedToReadFromFile;
    }
    const KxErrorT found = SeekToData(s.text, s.pos, s.column, nullptr, s.atLineStart);
    line.Empty();
    while (s.pos < s.text.size() && s.text[s.pos] != '\r' && s.text[s.pos] != '\n')
        line += s.text[s.pos++];
    if (found != KxErrors::e_NoError) {
        SetEnd();
        return e_EndOfFile;
    }
    // The line end is consumed; the next step starts at a line start.
    if (s.pos < s.text.size()) ++s.pos;
    s.column = 0;
    s.atLineStart = true;
    if (s.pos >= s.text.size()) {
        SetEnd();
        if (line.IsEmpty()) return e_EndOfFile;
    }
    return KxErrors::e_NoError;
}

// --- the history ----------------------------------------------------------------

KxHistoryC::KxHistoryC() = default;

KxHistoryC::HistoryEnumeratorC KxHistoryC::GetEnumerator() {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    (void)user.EnterCriticalSection("KxHistoryC::GetEnumerator(): ", kInfinite);
    return HistoryEnumeratorC(m_Path.IsEmpty() ? nullptr : static_cast<const char*>(m_Path));
}

KxErrorT KxHistoryC::Create(const char* path, const char* headings, uint32_t maximum) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT rc = user.EnterCriticalSection("KxHistoryC::Create(): ", kInfinite);
        rc != KxErrors::e_NoError)
        return rc;
    if (!m_Path.IsEmpty()) return KxErrors::e_NoError;
    // A null path is the empty name: it fails at its open below like any
    // other name that cannot be opened, and the history stays unbound.
    if (!path) path = "";
    m_Path = path;
    m_nMaxLines = maximum;
    // Made only when missing, and never over a file that appeared meanwhile.
    FILE* file = std::fopen(path, "rb");
    if (file) {
        std::fclose(file);
        return KxErrors::e_NoError;
    }
    file = std::fopen(path, "wbx");
    if (!file) {
        // A file that exists but cannot be read is still an existing file
        // (the exclusive open says so): it is kept and 0 returned, not logged
        // and failed as an open.
        if (errno == EEXIST) return KxErrors::e_NoError;
        log_line(0, std::string(" WARNING: ") +
                        "KxHistoryC::Create(): " + "failed to open file:" + path);
        return e_FailedToOpenFile;
    }
    const plat::SystemTime now = plat::local_time();
    const std::string header = "0x00000001\r\nFirst created: (mm/dd/yyyy): " + date_of(now) + " " +
                               time_of(now) + "\r\ndate\ttime\t" + (headings ? headings : "") +
                               "\r\n\r\n";
    // Mend: a header that could not be written (a full disk) gives 1001 as a
    // failed open does; reported as success, it left a history without its
    // header behind.
    const bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    if (std::fclose(file) != 0 || !ok) {
        log_line(0, std::string(" WARNING: ") +
                        "KxHistoryC::Create(): " + "failed to open file:" + path);
        return e_FailedToOpenFile;
    }
    return KxErrors::e_NoError;
}

KxErrorT KxHistoryC::LogIt(const char* text) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT rc = user.EnterCriticalSection("KxHistoryC::LogIt(): ", kInfinite);
        rc != KxErrors::e_NoError)
        return rc;
    KxErrorT result = KxErrors::e_NoError;
    if (m_Path.IsEmpty()) {
        result = e_InvalidFilename;
    } else {
        std::ofstream file(static_cast<const char*>(m_Path), std::ios::binary | std::ios::app);
        if (!file) {
            result = e_FailedToOpenFile;
        } else {
            const plat::SystemTime now = plat::local_time();
            file << date_of(now) << '\t' << time_of(now) << '\t' << (text ? text : "") << "\r\n";
            file.close();
            const bool failed = file.fail();
            result = TruncateLog();
            if (failed) result = e_FailedToWriteToFile;
        }
    }
    if (result != KxErrors::e_NoError)
        log_line(0, std::string(" WARNING: ") + "KxHistoryC::LogIt(): " + "failed writing to: " +
                        static_cast<const char*>(m_Path));
    return result;
}

KxErrorT KxHistoryC::TruncateLog() {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_Lock);
    if (const KxErrorT rc = user.EnterCriticalSection("KxHistoryC::TruncateLog(): ", kInfinite);
        rc != KxErrors::e_NoError)
        return rc;
    if (m_Path.IsEmpty()) return e_InvalidFilename;
    const std::string path = static_cast<const char*>(m_Path);
    std::string text;
    bool opened = false;
    if (!read_whole(path.c_str(), text, opened)) {
        if (!opened) {
            log_line(0, " WARNING: KxHistoryC::TruncateLog(): failed to open file:" + path);
            return e_FailedToOpenFile;
        }
        log_line(0, " WARNING: ERROR counting lines in:" + path);
        return e_FailedToReadFromFile;
    }

    // Count the data lines.
    size_t pos = 0;
    m_nColumn = 0;
    uint32_t count = 0;
    for (bool lineEnd = false;; lineEnd = false) {
        if (SeekToData(text, pos, m_nColumn, nullptr, lineEnd) != KxErrors::e_NoError) break;
        ++count;
    }
    log_line(2, " INFO: KxHistoryC::TruncateLog(): Data lines in file:" + std::to_string(count));
    if (count <= m_nMaxLines) return KxErrors::e_NoError;

    // The header, then the newest m_nMaxLines data lines.
    std::string kept;
    pos = 0;
    m_nColumn = 0;
    KxErrorT step = SeekToData(text, pos, m_nColumn, &kept);
    for (uint32_t skip = count - m_nMaxLines; skip > 0 && step == KxErrors::e_NoError; --skip)
        step = SeekToData(text, pos, m_nColumn, nullptr);
    if (step == KxErrors::e_NoError) kept.append(text, pos, std::string::npos);

    // The kept lines go to a temporary file beside the history, which then
    // takes the history's place by a flushed rename rather than by copying
    // it back: a crash or a full disk leaves the old history or the new one,
    // never a half-copied file.
    std::string temp;
    const int fd = create_temporary(path, temp);
    bool written = fd >= 0;
    if (written) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
        written = write_all(fd, kept);
        if (::close(fd) != 0) written = false;
    }
    if (!written) {
        log_line(0, " WARNING: KxHistoryC::TruncateLog(): Failed copying data lines from file:" +
                        path + ", to: " + temp);
        if (fd >= 0) ::unlink(temp.c_str());
        return e_FailedToWriteToFile;
    }
    if (plat::commit_file(temp, path) != 0) {
        log_line(0, " WARNING: KxHistoryC::TruncateLog(): Failed copying file: " + temp +
                        ", to: " + path);
        ::unlink(temp.c_str());
        return e_FailedToCopyFile;
    }
    return KxErrors::e_NoError;
}
