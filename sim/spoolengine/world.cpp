// Queues.cfg and engine.q as the stand-in engine reads and writes them.
//
// Queues.cfg: one queue per line, fields joined by "::" (a single ':' stays
// in its field); field 1 the name, field 3 the hot directory (" " = none).
// engine.q: one entry line per job, "%d::%d::%s::%d::%d::%d::" and the rest
// of the line; the file ends with "END OF QUEUE" and no line break.
#include "world.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"

namespace spoolengine {

namespace {

constexpr std::size_t kEntryFields = 32;
// Longer job lines are left out when the queue is loaded.
constexpr std::size_t kMaxLine = 2047;
const std::string kEndMarker = "END OF QUEUE";

bool whole_number(const std::string& text, long& value) {
    // Eleven characters are just enough for "-2147483648".
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return end && *end == '\0';
}

// A file that can't be opened reads as empty text, so loading then finds no lines.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A break at the very end adds no empty line, but blank lines in between are kept, which matters
// to the loading of jobs.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        at = end + 1;
    }
    return out;
}

} // namespace

// Gives at least one field, even for an empty line. For example "a::b:c::" becomes "a", "b:c" and
// an empty third field.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r' || c == '\n') break;
        if (c == ':' && i + 1 < line.size() && line[i + 1] == ':') {
            out.push_back(field);
            field.clear();
            ++i;
            continue;
        }
        field += c;
    }
    out.push_back(field);
    return out;
}

void Job::set_text(int field, const std::string& text) {
    // Field numbers count from 1 here, while number() takes an index from 0. An empty text is
    // stored as a space, since parse_queue_line refuses a line whose third field is empty.
    fields[std::size_t(field - 1)] = text.empty() ? " " : text;
}

int Job::number(std::size_t index) const {
    return index < fields.size() ? std::atoi(fields[index].c_str()) : 0;
}

std::string Job::line() const {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += "::";
        out += fields[i];
    }
    return out;
}

Job make_job(int id, int queue, const std::string& name) {
    Job j;
    // Every field starts as "0", so a new job is written with all 32 fields.
    j.fields.assign(kEntryFields, "0");
    j.set(1, id);
    j.set(2, queue);
    j.set_text(3, name);
    j.set(4, 4); // priority
    j.set(5, 1); // copies
    j.set(6, 0); // waiting
    j.set_text(7, "Queued");
    j.set_text(24, name); // display name
    return j;
}

// Leaves the job untouched when the line is refused. Fields 1, 2, 4, 5 and 6 must be whole numbers
// and field 3 must not be empty.
bool parse_queue_line(const std::string& line, Job& job) {
    std::vector<std::string> f = split_fields(line);
    if (f.size() < 6) return false;
    long value = 0;
    for (std::size_t i : {0u, 1u, 3u, 4u, 5u})
        if (!whole_number(f[i], value)) return false;
    if (f[2].empty()) return false;
    // "1::0::a::4::1::0::" splits into seven fields, the last empty. Dropping it lets the padding
    // below make field 7 "0" instead of a space.
    if (f.size() == 7 && f[6].empty()) f.pop_back(); // the line ended after field 6
    while (f.size() < kEntryFields)
        f.push_back("0");
    // Fields 7 and 24 hold text and get a space when empty; the others get "0". Fields beyond the
    // 32nd are kept as read.
    for (std::size_t i = 6; i < kEntryFields; ++i)
        if (f[i].empty()) f[i] = (i == 6 || i == 23) ? " " : "0";
    job.fields = std::move(f);
    return true;
}

void World::load(const std::string& home_dir) {
    home = home_dir;
    queues.clear();
    jobs.clear();
    for (const std::string& line : lines_of(read_file(home + "/Queues.cfg"))) {
        const auto f = split_fields(line);
        // A skipped line takes no index, so queue numbers count the accepted lines only.
        if (f.size() < 3 || f[0].empty()) continue;
        Queue q;
        q.name = f[0];
        q.hot_dir = f[2] == " " ? std::string() : f[2];
        // A relative directory is taken from the home directory: "in/a" becomes home + "/in/a".
        if (!q.hot_dir.empty() && q.hot_dir[0] != '/') q.hot_dir = home + "/" + q.hot_dir;
        queues.push_back(q);
    }
    for (const std::string& line : lines_of(read_file(home + "/queue/engine.q"))) {
        if (line.compare(0, kEndMarker.size(), kEndMarker) == 0) break;
        // A line of four characters or fewer, even a blank one, ends the list instead of being
        // skipped, so jobs after it are not loaded.
        if (line.size() + 1 <= 5) break;
        if (line.size() > kMaxLine) continue;
        Job j;
        if (parse_queue_line(line, j)) jobs.push_back(std::move(j));
    }
}

uint32_t World::save() const {
    std::string text;
    // The order of the jobs in memory is the order in the file, and load brings it back.
    for (const Job& j : jobs)
        text += j.line() + "\n";
    text += kEndMarker;
    return plat::replace_file_contents(home + "/queue/engine.q", text);
}

// The pointer leads into the jobs vector, so don't keep it across add, remove, move or load.
Job* World::find(int id) {
    for (Job& j : jobs)
        if (j.id() == id) return &j;
    return nullptr;
}

Job& World::add(int queue, const std::string& name) {
    int next = 1;
    for (const Job& j : jobs)
        next = std::max(next, j.id() + 1);
    jobs.push_back(make_job(next, queue, name));
    return jobs.back();
}

bool World::remove(int id) {
    const auto it =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id() == id; });
    if (it == jobs.end()) return false;
    jobs.erase(it);
    return true;
}

bool World::move(int id, int before) {
    const auto it =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id() == id; });
    if (it == jobs.end()) return false;
    Job moving = std::move(*it);
    jobs.erase(it);
    // Searched only after the erase, which invalidates earlier iterators. With jobs 1 2 3, moving
    // 3 before 1 gives 3 1 2. If the target is not found, or is the moved job itself, the job goes
    // to the end.
    const auto at =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id() == before; });
    jobs.insert(at, std::move(moving));
    return true;
}

int World::active_count() const {
    return int(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.state() == 2; }));
}

std::string World::order_of(int queue, std::size_t limit) const {
    std::string out;
    std::size_t n = 0;
    for (const Job& j : jobs) {
        if (j.queue() != queue) continue;
        // The limit counts only jobs of this queue: jobs 4, 7 and 9 with a limit of 2 give "4 7".
        if (n++ == limit) break;
        if (!out.empty()) out += ' ';
        out += std::to_string(j.id());
    }
    return out;
}

} // namespace spoolengine
