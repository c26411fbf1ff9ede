#include "ostrel/World.h"

#include <cstdlib>

#include "KxDBWIN.h"
#include "ostrel/Tokenizer.h"
#include "ostrel/Utf8.h"
#include "ostrel/VuVuzi.h"
#include "platform/clock.h"

namespace ostrel {

namespace {

constexpr std::size_t kPiece = 260;
constexpr std::size_t kShortestQueueLine = 10;
constexpr std::size_t kJobFields = 17;
constexpr std::size_t kQueueFields = 4;
constexpr std::size_t kPictureField = 40;

std::u16string Cut(const std::u16string& s, std::size_t most) {
    return s.size() > most ? s.substr(0, most) : s;
}

// The leading decimal number of a field (blanks and a sign allowed), 0 when
// there is none; values beyond 32 bits are cut to them.
long LeadingNumber(std::u16string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    long long v = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        if (v < 0x100000000LL) v = v * 10 + (s[i] - u'0');
    return static_cast<long>(static_cast<int32_t>(negative ? -v : v));
}

// The line is split with its line end, as a text-mode read gives it: the
// last field keeps one line feed for whatever ended the line (LF, CR LF or
// CR CR LF), and a line end after a final "::" is a last field of its own.
// A picture name that ends the line ("Proof.bmp" and its line end) thus
// keeps its dot when its last four characters go ("Proof." and then the
// kinds "JPG", "GIF", "BMP"); one in the middle of a line, as the
// configuration editor writes it, loses the dot as well ("ProofGIF").
std::vector<std::u16string> Fields(std::u16string_view line) {
    Tokenizer t(std::u16string(line), u"::", Tokenizer::WholeText);
    std::vector<std::u16string> out;
    while (auto token = t.Next())
        out.push_back(std::move(*token));
    if (!out.empty()) {
        std::u16string& last = out.back();
        const std::size_t end = last.find_last_not_of(u"\r\n");
        const std::size_t kept = end == std::u16string::npos ? 0 : end + 1;
        if (kept < last.size()) last.replace(kept, std::u16string::npos, u"\n");
    }
    return out;
}

std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// Opens a file with up to `attempts` tries, pausing after each failure; a
// file that is missing is waited for too, as one being rewritten is.
bool OpenWithRetries(CVuVuzi& file, const std::string& path, int attempts, uint32_t pauseMs,
                     const std::function<void(uint32_t)>& pause) {
    for (int i = 0; i < attempts; ++i) {
        if (file.Open(path, "r") && !file.Failed()) return true;
        file.Close();
        if (pause)
            pause(pauseMs);
        else
            plat::sleep_ms(pauseMs);
    }
    return false;
}

// A line's length as a text-mode read gives it: a CR LF line end is one
// character.
std::size_t TextModeLength(const std::u16string& line) {
    const std::size_t n = line.size();
    return n >= 2 && line[n - 2] == u'\r' && line[n - 1] == u'\n' ? n - 1 : n;
}

// A line ended by a line feed or carriage return; a last line without one
// is not used (false).
bool ReadEndedLine(CVuVuzi& file, std::u16string& line) {
    line = ReadLogicalLine(file);
    if (line.empty() || file.Failed()) return false;
    return line.back() == u'\n' || line.back() == u'\r';
}

} // namespace

std::u16string ReadLogicalLine(CVuVuzi& file) {
    std::u16string line;
    char16_t piece[kPiece + 1];
    for (;;) {
        const std::size_t n = file.ReadLine(piece, kPiece + 1, u'\n');
        if (n == 0) break;
        line.append(piece, n);
        if (piece[n - 1] == u'\n' || piece[n - 1] == u'\r') break;
    }
    return line;
}

bool CWorld::AddItem(std::vector<QueueItem>& list, std::u16string_view line) {
    const std::vector<std::u16string> f = Fields(line);
    if (f.size() < kQueueFields) {
        kxsup::KxDBprintf(0, 1, "CWorld::AddItem ERROR: Failed to extract data from: %s\r\n",
                          Narrow(line).c_str());
        return false;
    }
    if (list.size() >= kMaxItems) return false;
    QueueItem q;
    q.name = Cut(f[0], 260);
    q.number = static_cast<int16_t>(LeadingNumber(f[1]));
    q.folder = Cut(f[2], 260);
    q.type = static_cast<int>(LeadingNumber(f[3]));
    if (q.type != 101 && f.size() >= kPictureField) q.picture = Cut(f[kPictureField - 1], 519);
    list.push_back(std::move(q));
    return true;
}

bool CWorld::AddItem(std::vector<JobItem>& list, std::u16string_view line) {
    const std::vector<std::u16string> f = Fields(line);
    if (f.size() < kJobFields) {
        kxsup::KxDBprintf(0, 1, "CWorld::AddItem ERROR: Failed to extract data from: %s\r\n",
                          Narrow(line).c_str());
        return false;
    }
    if (list.size() >= kMaxItems) return false;
    JobItem j;
    j.number = static_cast<int>(LeadingNumber(f[0]));
    j.queue = static_cast<int>(LeadingNumber(f[1]));
    j.fileName = Cut(f[2], 260);
    j.priority = static_cast<int>(LeadingNumber(f[3]));
    j.copies = static_cast<int>(LeadingNumber(f[4]));
    j.state = static_cast<int>(LeadingNumber(f[5]));
    j.display = Cut(f[6], 259);
    j.field13 = static_cast<int>(LeadingNumber(f[12]));
    j.field14 = static_cast<int>(LeadingNumber(f[13]));
    j.field17 = static_cast<int16_t>(LeadingNumber(f[16]));
    list.push_back(std::move(j));
    return true;
}

void CWorld::SetUp(const PageWriter& page) {
    setUp_ = true;
    std::string home;
    if (const char* h = std::getenv("OstrelHOME"); h && *h) {
        home = h;
    } else if (page) {
        page(u"'OstrelHOME' environment variable missing on server.Unable to view Ostrel "
             u"Workflow via browser.\r\n");
    }
    for (char& c : home)
        if (c == '\\') c = '/';
    // A missing home is an empty one: the paths are built from it all the same.
    queuesPath = home + "/queues.cfg";
    statePath = home + "/state/queues.sta";
    jobsPath = home + "/queue/engine.q";
    // An empty WORKFLOWHOME is a missing one, as an empty OstrelHOME is.
    const char* w = std::getenv("WORKFLOWHOME");
    if (!w || !*w) workflowMode = 0;
    // Mends a folder never found: the value is UTF-8 text and is decoded as
    // such; widened byte by byte, a name beyond ASCII would be encoded a
    // second time where the pictures' path is built.
    workflowFolder = Utf16(std::string(w ? w : "") + "/");
}

void CWorld::Refresh(const PageWriter& page) {
    if (!setUp_) SetUp(page);
    queues.clear();
    jobs.clear();
    LoadQueues();
    LoadSuspended();
    LoadJobs();
}

void CWorld::LoadQueues() {
    CVuVuzi file;
    if (!OpenWithRetries(file, queuesPath, 6, retryPauseMs, pause)) return;
    for (;;) {
        const std::u16string line = ReadLogicalLine(file);
        if (line.empty() || file.Failed() || TextModeLength(line) < kShortestQueueLine) break;
        (void)AddItem(queues, line);
    }
}

void CWorld::LoadSuspended() {
    CVuVuzi file;
    if (!OpenWithRetries(file, statePath, 3, retryPauseMs, pause)) return;
    std::u16string line;
    while (ReadEndedLine(file, line)) {
        const long task = LeadingNumber(line);
        if (task >= 0 && static_cast<std::size_t>(task) < queues.size())
            queues[static_cast<std::size_t>(task)].suspended = 1;
    }
}

void CWorld::LoadJobs() {
    CVuVuzi file;
    if (!OpenWithRetries(file, jobsPath, 3, retryPauseMs, pause)) return;
    std::u16string line;
    while (ReadEndedLine(file, line))
        (void)AddItem(jobs, line);
}

CWorld& World() {
    static CWorld world;
    return world;
}

void WorldRefresh(const PageWriter& page) {
    World().Refresh(page);
}

} // namespace ostrel
