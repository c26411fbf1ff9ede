/*
 * Turns two configuration files into shared tables and owns the storage of queue entries.
 * Preference lines become calls into the world model, and the queue IDs they name are kept in
 * g_prefsRefs. Lines of Queues.cfg fill g_table, whose records head linked lists of arena entries.
 * InitialliseQ loads that table and then compares the kept IDs with it, so the preferences have to
 * be read first for the comparison to find anything. Lists link entries by index because the entry
 * vector can move when it grows.
 */
#include "balancer/SPPrefs.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "balancer/SPLog.h"
#include "balancer/SPWorldModel.h"
#include "platform/notify.h"

namespace spreader {

namespace {

// The slot behind the last record holds the End Of List marker, so at most SP_MAX_QUEUE_RECORDS -
// 1 queues fit.
QRecord g_table[SP_MAX_QUEUE_RECORDS];
int32_t g_records = 0;

// The arena is created once with room for as many records as 3376000 bytes
// hold and grows as entries are added; only a failed allocation refuses an
// entry.
constexpr std::size_t kEntryHeapBytes = 3376000;
// Read when the arena is created; a change made after that has no effect on it.
std::size_t g_heapBytes = kEntryHeapBytes;
bool g_heapCreated = false;
// g_entries and g_inUse have the same length, and slot i of one belongs to slot i of the other.
// g_free holds released indices, and the one released last is reused first.
std::vector<QEntry> g_entries;
std::vector<uint8_t> g_inUse;
std::vector<int32_t> g_free;
// Cleared after the first corruption message so that a damaged list does not raise one box after
// another.
bool g_validate = true;

void Box(const char* text, const char* caption) {
    plat::message_box(text, caption,
                      plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal |
                          plat::kMbSetForeground);
}

void ReportCorruption() {
    if (!g_validate) return;
    Box("Error: Spreader's heap memory allocation table is corrupted.", "Engine");
    g_validate = false;
}

// A decimal number; 0 when the text is not one.
int32_t ToInt(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Cutting v back at every digit keeps the next multiplication inside 64 bits. 99999999999
        // gives 2147483647, and 12abc gives 12.
        if (v > INT32_MAX) v = INT32_MAX;
    }
    return int32_t(negative ? -v : v);
}

// A queue ID that an SPPrefs.cfg line names, checked against the queue
// table once Queues.cfg has been read.
struct QueueRef {
    int32_t id;
    int32_t line;
    const char* key;
};
std::vector<QueueRef> g_prefsRefs;

// An input queue waiting for the end of the file. Its group is stored too, because the reader may
// have gone on to another group by then.
struct InputRef {
    int32_t id;
    int32_t group;
    int32_t line;
};

// What one preference line leaves behind for the next. A new QUEUE_GROUP line changes the group
// but not the queue named last.
struct Reader {
    int32_t group = -1;
    int32_t queue = -1;
    int32_t line = 0;
    std::vector<InputRef> inputs;
};

bool GroupKeyAllowed(const Reader& r, const char* key) {
    if (SPValidGroupNumber(r.group) && SPIsQGroupUsed(r.group)) return true;
    SPLogPrint(0, 2, "Preference %s ignored: no valid QUEUE_GROUP before it%s", key, "\r\n");
    return false;
}

bool QueueIDAllowed(int32_t id, const char* key) {
    // The last slot is kept for the end marker, which makes SP_MAX_QUEUE_RECORDS - 2 the highest
    // ID accepted.
    if (id >= 0 && id < SP_MAX_QUEUE_RECORDS - 1) return true;
    SPLogPrint(0, 2, "Preference %s ignored: queue ID %ld outside the queue table%s", key, long(id),
               "\r\n");
    return false;
}

// Returns 0 for a key that was applied or ignored; another value makes SPReadPrefsStream stop at
// this line.
int32_t ApplyKey(Reader& r, const char* key, const char* text) {
    const int32_t value = ToInt(text);
    if (std::strcmp(key, "QUEUE_GROUP") == 0) {
        if (!SPValidGroupNumber(value)) {
            SPLogPrint(0, 2, "Queue group %ld ignored: groups are 0 to 99%s", long(value), "\r\n");
            // With no current group, the group keys that follow are refused instead of changing
            // the group named before.
            r.group = -1;
            return 0;
        }
        r.group = value;
        return SPInitQGroup(value, -1, -1, "(unspecified)", 0, -1);
    }
    if (std::strcmp(key, "DEBUG_LEVEL") == 0) {
        SPSetDebugLevel(value);
        return 0;
    }
    // Applies to the queue of the last accepted INPUT_QUEUE or OUTPUT_QUEUE line, so it has to
    // stand after that line.
    if (std::strcmp(key, "QUEUE_PRIORITY") == 0) {
        return SPSetQPriority(r.queue, value);
    }
    // Keys that need a current group. The last return of this function takes whichever listed key
    // no branch has matched, so a key added here needs a branch of its own, or its value would
    // become the minimum page split.
    static const char* const kGroupKeys[] = {"QUEUE_GROUP_ENABLED",
                                             "INPUT_QUEUE",
                                             "OUTPUT_QUEUE",
                                             "FILE_GROUP_ID_RULE",
                                             "FILE_GROUP_RULE",
                                             "JOB_REASSIGNMENT_RULE",
                                             "TIME_PRIORITY_VALUE",
                                             "FILE_GROUP_PURGE_MINUTES",
                                             "MINIMUM_COPIES_SPLIT_SIZE",
                                             "MINIMUM_PAGES_SPLIT_SIZE"};
    bool groupKey = false;
    for (const char* k : kGroupKeys)
        if (std::strcmp(key, k) == 0) groupKey = true;
    if (!groupKey) return 0;
    if (!GroupKeyAllowed(r, key)) return 0;
    const int32_t g = r.group;
    if (std::strcmp(key, "QUEUE_GROUP_ENABLED") == 0)
        return SPSetQGroupStatus(g, value == 1 ? 0 : 4);
    if (std::strcmp(key, "INPUT_QUEUE") == 0) {
        if (!QueueIDAllowed(value, key)) return 0;
        r.queue = value;
        r.inputs.push_back({value, g, r.line});
        g_prefsRefs.push_back({value, r.line, "INPUT_QUEUE"});
        return 0;
    }
    if (std::strcmp(key, "OUTPUT_QUEUE") == 0) {
        if (!QueueIDAllowed(value, key)) return 0;
        r.queue = value;
        g_prefsRefs.push_back({value, r.line, "OUTPUT_QUEUE"});
        return SPAddQGroupOutputQ(g, value, 1, -1, 0);
    }
    if (std::strcmp(key, "FILE_GROUP_ID_RULE") == 0) return SPSetQGroupJobGroupIDRule(g, text);
    // Words are compared exactly, capitals included, and an unknown word is passed on as -1.
    if (std::strcmp(key, "FILE_GROUP_RULE") == 0)
        return SPSetQGroupJobGroupRule(g, std::strcmp(text, "SAME_DEVICE") == 0  ? 1
                                          : std::strcmp(text, "ANY_DEVICE") == 0 ? 2
                                                                                 : -1);
    if (std::strcmp(key, "JOB_REASSIGNMENT_RULE") == 0) {
        int32_t rule = -1;
        if (std::strcmp(text, "NO") == 0) rule = 0;
        if (std::strcmp(text, "ALL") == 0) rule = 1;
        if (std::strcmp(text, "NONUSERMOVE") == 0) rule = 2;
        if (std::strcmp(text, "NOSPLIT") == 0) rule = 3;
        return SPSetQGroupReassignmentRule(g, rule);
    }
    if (std::strcmp(key, "TIME_PRIORITY_VALUE") == 0) return SPSetQGroupTimePriority(g, value);
    if (std::strcmp(key, "FILE_GROUP_PURGE_MINUTES") == 0) return SPSetQGroupPurgeMinutes(g, value);
    if (std::strcmp(key, "MINIMUM_COPIES_SPLIT_SIZE") == 0)
        return SPSetQGroupMinCopiesSplit(g, value);
    return SPSetQGroupMinPagesSplit(g, value);
}

// Reads one line of at most 149 characters (a longer line comes in pieces).
// False at the end of the file.
bool SPReadPrefsLine(std::FILE* file, char* line, std::size_t size) {
    return std::fgets(line, int(size), file) != nullptr;
}

// Splits a line into key and value text at spaces; false when there is no
// first word. A carriage return ends a word as the line feed does: the file
// is read as bytes, so the carriage return of a CR LF end stays in the line.
bool SPParsePrefsLine(const char* line, char* key, std::size_t keySize, char* text,
                      std::size_t textSize) {
    // A tab does not end a word, so a key and value with just a tab between them are read as one
    // key.
    const auto wordEnd = [](char c) { return c == '\0' || c == ' ' || c == '\n' || c == '\r'; };
    const char* p = line;
    while (*p == ' ')
        ++p;
    const char* k = p;
    while (!wordEnd(*p))
        ++p;
    if (p == k) return false;
    // The precision cuts the word out of the line, which has no terminator behind it. For
    // "INPUT_QUEUE 12 old" the key is INPUT_QUEUE, the text is 12, and the rest is dropped.
    std::snprintf(key, keySize, "%.*s", int(p - k), k);
    while (*p == ' ')
        ++p;
    const char* v = p;
    while (!wordEnd(*p))
        ++p;
    std::snprintf(text, textSize, "%.*s", int(p - v), v);
    return true;
}

} // namespace

QRecord* SPQueueTable() {
    return g_table;
}
int32_t SPQueueRecordCount() {
    return g_records;
}

// Null for an ID outside the records read: with 3 records, 0 to 2 are found and 3, the end marker,
// is not.
QRecord* SPQueueRecord(int32_t queueID) {
    if (queueID < 0 || queueID >= g_records) return nullptr;
    return &g_table[queueID];
}

void SPSetEntryHeapBytes(std::size_t bytes) {
    g_heapBytes = bytes;
}

bool SPCreateEntryHeap() {
    if (g_heapCreated) return true;
    const std::size_t records = g_heapBytes / sizeof(QEntry);
    try {
        g_entries.reserve(records);
        g_inUse.reserve(records);
    } catch (const std::exception&) { // std::bad_alloc, or std::length_error past max_size()
        return false;
    }
    g_heapCreated = true;
    return true;
}

// Swapping with an empty vector gives the memory back, which clear would not do. The list heads
// are reset too, because their indices would otherwise name slots that are gone or belong to later
// jobs.
void SPResetEntryArena() {
    std::vector<QEntry>().swap(g_entries);
    std::vector<uint8_t>().swap(g_inUse);
    g_free.clear();
    g_heapCreated = false;
    g_heapBytes = kEntryHeapBytes;
    g_validate = true;
    for (QRecord& r : g_table)
        r.head = SP_NO_ENTRY;
}

// Null for a free slot as well as for an index out of range. Keep the index, not the pointer,
// across SPAllocEntry, which can move the entries.
QEntry* SPEntryAt(int32_t index) {
    if (index < 0 || std::size_t(index) >= g_entries.size() || !g_inUse[std::size_t(index)])
        return nullptr;
    return &g_entries[std::size_t(index)];
}

int32_t SPAllocEntry() {
    int32_t index;
    if (!g_free.empty()) {
        index = g_free.back();
        g_free.pop_back();
    } else {
        // Entries are named by 32-bit indices.
        if (g_entries.size() >= std::size_t(INT32_MAX)) return SP_NO_ENTRY;
        try {
            g_entries.emplace_back();
            g_inUse.push_back(0);
        } catch (const std::bad_alloc&) {
            // If the second push fails, the entry just added is taken off again so that both
            // vectors keep the same length.
            if (g_inUse.size() < g_entries.size()) g_entries.pop_back();
            return SP_NO_ENTRY;
        }
        index = int32_t(g_entries.size() - 1);
    }
    // A reused slot still holds the values of the job that had it before.
    g_entries[std::size_t(index)] = QEntry{};
    g_inUse[std::size_t(index)] = 1;
    return index;
}

// Leaves the links alone, so unlinking is up to the caller. A second release of the same index is
// refused; otherwise it would stand in g_free twice and two jobs could get the same slot.
bool SPReleaseEntry(int32_t index) {
    if (index < 0 || std::size_t(index) >= g_entries.size() || !g_inUse[std::size_t(index)]) {
        ReportCorruption();
        return false;
    }
    g_inUse[std::size_t(index)] = 0;
    g_free.push_back(index);
    return true;
}

int32_t SPEntriesInUse() {
    int32_t n = 0;
    for (uint8_t u : g_inUse)
        n += u;
    return n;
}

int32_t SPReadPrefsStream(std::FILE* file) {
    Reader r;
    g_prefsRefs.clear();
    char line[150];
    int32_t number = 0;
    bool lineStart = true;
    while (SPReadPrefsLine(file, line, sizeof line)) {
        // A long line comes in pieces; each piece counts as a line of its
        // own but keeps the number of the line it belongs to (for the log).
        if (lineStart) ++number;
        const std::size_t length = std::strlen(line);
        // A line of 200 characters comes as pieces of 149 and 51; the first has no line feed, so
        // the second keeps its number.
        lineStart = length && line[length - 1] == '\n';
        r.line = number;
        char* p = line;
        if (p[0] == '\r' && p[1] != '\0') ++p;
        // Empty lines have to be skipped here, since the parser finds no first word in them and
        // the loop would end.
        if (p[0] == '#' || p[0] == '\n' || p[0] == '\r') continue;
        const std::size_t n = std::strlen(p);
        if (n && p[n - 1] == '\n') p[n - 1] = '\0';
        char key[150], text[150];
        // A line without a first word (blanks only) ends the reading as the
        // end of the file does.
        if (!SPParsePrefsLine(p, key, sizeof key, text, sizeof text)) break;
        if (const int32_t result = ApplyKey(r, key, text); result != 0) return result;
    }
    // fgets gives null both at the end of the file and on a read error, and ferror tells them
    // apart. After an error the collected input queues are not set.
    if (std::ferror(file)) return SP_ERR_PREFS_READ;
    for (const InputRef& in : r.inputs) {
        const int32_t result = SPSetQGroupInputQ(in.group, in.id);
        if (result == 0) continue;
        return result;
    }
    return 0;
}

int32_t SPReadPrefs() {
    const std::string& home = SPSpoolHome();
    // Cleared here as well, because the early returns below do not reach SPReadPrefsStream.
    g_prefsRefs.clear();
    if (home.empty()) {
        std::printf("Spreader: Environment variable %s not defined", "SPOOLHOME");
        return 0;
    }
    const std::string path = home + "/SPPrefs.cfg";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return SP_ERR_PREFS_OPEN;
    const int32_t result = SPReadPrefsStream(file);
    std::fclose(file);
    return result;
}

// Reads up to "::", a line end or the end of the file, and returns 0 when nothing was stored. From
// "A:B::7" the first call gives A:B and the second gives 7.
int32_t SPReadCfgToken(std::FILE* file, char* out, std::size_t size) {
    std::size_t n = 0;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\r') break;
        if (c == '\n') {
            // The line feed goes back so that further reads on a short line come out empty and
            // SkipLine stops at this line's end, not the next one's.
            std::ungetc(c, file);
            break;
        }
        if (c == ':') {
            const int d = std::fgetc(file);
            if (d == ':') break;
            if (d != EOF) std::ungetc(d, file);
        }
        // Characters beyond the buffer are read but dropped, so the next call still starts at the
        // next field.
        if (n + 1 < size) out[n++] = char(c);
    }
    if (size) out[n] = '\0';
    return n > 0 ? 1 : 0;
}

int32_t SPReadAppName(std::FILE* file, char* name, std::size_t size) {
    char field[261];
    const int32_t read = SPReadCfgToken(file, field, sizeof field);
    const char* from = field;
    std::size_t length;
    if (field[0] == '"') {
        ++from;
        const char* close = std::strchr(from, '"');
        length = close ? std::size_t(close - from) : std::strlen(from);
    } else {
        const char* end = std::strstr(from, " \t");
        length = end ? std::size_t(end - from) : std::strlen(from);
    }
    if (size) std::snprintf(name, size, "%.*s", int(length), from);
    return read;
}

// Replaces a name made of two or more numbers joined by double commas: 12,,7 becomes "app group",
// while 12 and 12,,7x stay as they are.
void SPMarkAppGroup(char* name, std::size_t size) {
    int32_t numbers = 0;
    const char* p = name;
    for (;;) {
        if (*p < '0' || *p > '9') return;
        while (*p >= '0' && *p <= '9')
            ++p;
        ++numbers;
        if (*p == '\0') break;
        if (p[0] != ',' || p[1] != ',') return;
        p += 2;
    }
    if (numbers >= 2) std::snprintf(name, size, "%s", "app group");
}

static void SkipLine(std::FILE* file) {
    int c;
    int count = 0;
    // Stops after 2304 characters even when no line end has come.
    while ((c = std::fgetc(file)) != EOF && c != '\n' && ++count < 2304) {
    }
}

int32_t SPReadQueuesStream(std::FILE* file) {
    for (QRecord& r : g_table) {
        for (int32_t e = r.head; e != SP_NO_ENTRY;) {
            QEntry* entry = SPEntryAt(e);
            // The link is taken before the release, because SPEntryAt gives null for a released
            // index.
            const int32_t next = entry ? entry->next : SP_NO_ENTRY;
            (void)SPReleaseEntry(e);
            e = next;
        }
        r = QRecord{};
    }
    int32_t count = 0;
    // Leaves one slot free, so the end marker written after the loop stays inside the table even
    // when the file holds more queues.
    while (count < SP_MAX_QUEUE_RECORDS - 1) {
        QRecord& r = g_table[count];
        char f1[261], f2[261], f3[261], f4[261];
        // The fields go to local buffers first, so an incomplete line leaves its record untouched.
        if (!SPReadCfgToken(file, f1, sizeof f1) || !SPReadCfgToken(file, f2, sizeof f2) ||
            !SPReadCfgToken(file, f3, sizeof f3) || !SPReadCfgToken(file, f4, sizeof f4))
            break; // an empty field among the first four ends the table here
        std::snprintf(r.Name, sizeof r.Name, "%s", f1);
        std::snprintf(r.Field2, sizeof r.Field2, "%s", f2);
        r.Field3 = ToInt(f3);
        std::snprintf(r.Field4, sizeof r.Field4, "%s", f4);
        r.head = SP_NO_ENTRY;
        r.Blocked = 0;
        // A queue's ID is its position among the lines read, counted from 0; changing the order of
        // lines in Queues.cfg renumbers the queues.
        r.Index = count;
        ++count;
        SkipLine(file);
        if (std::feof(file)) break;
    }
    g_records = count;
    std::snprintf(g_table[count].Name, sizeof g_table[count].Name, "End Of List");
    g_table[count].Index = count;
    return count;
}

int32_t InitialliseQ() {
    if (!SPCreateEntryHeap()) {
        Box("Could not create heap for Q items", "Engine");
        return 0;
    }
    const std::string& home = SPSpoolHome();
    if (home.empty()) {
        Box("Cannot get environment string.\r\nPlease ensure the variable 'AppHome' exists in "
            "your\r\nsystem variables list, and has a valid\r\ndirectory path associated with it.",
            "Engine");
        return 0;
    }
    char text[4400];
    const std::string apps = home + "/Applications.cfg";
    std::FILE* file = std::fopen(apps.c_str(), "r");
    if (!file) {
        std::snprintf(text, sizeof text, "Could not open the Spooler Apps File,\r\n%s.",
                      apps.c_str());
        Box(text, "Engine");
        return 0;
    }
    // The application names are read but not used.
    char name[261];
    // Ends at the first line whose first field is empty, or at the end of the file.
    while (SPReadAppName(file, name, sizeof name)) {
        SPMarkAppGroup(name, sizeof name);
        SkipLine(file);
    }
    std::fclose(file);
    const std::string queues = home + "/Queues.cfg";
    file = std::fopen(queues.c_str(), "r");
    if (!file) {
        std::snprintf(text, sizeof text, "Could not open the Spooler Lookup File,\r\n%s.",
                      queues.c_str());
        Box(text, "Engine");
        return 0;
    }
    SPReadQueuesStream(file);
    std::fclose(file);
    // Has to follow the table reading, which sets the record count it compares with.
    SPCheckQueueTable();
    return 1;
}

void SPCheckQueueTable() {
    // A queue of SPPrefs.cfg that Queues.cfg does not hold keeps no entries
    // (the engine's lines for it find no record); it is logged so that the
    // operator sees why it stays empty, and the Spreader runs on.
    for (const QueueRef& ref : g_prefsRefs) {
        // Negative IDs do not occur here, since QueueIDAllowed refused them before they were
        // stored.
        if (ref.id < g_records) continue;
        SPLogPrint(0, 2,
                   "SPPrefs.cfg line %ld: %s %ld names no queue of Queues.cfg, which holds %ld "
                   "queue(s)%s",
                   long(ref.line), ref.key, long(ref.id), long(g_records), "\r\n");
    }
}

} // namespace spreader
