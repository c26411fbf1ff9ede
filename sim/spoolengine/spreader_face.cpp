/*
 * Plays the engine's end of the Spreader's pipe from a plain list of queues and jobs. connect
 * opens the wire; pump then reads texts and passes each to act, which changes the job list and
 * sends the result back before the next text is handled. Replies leave only from within pump or
 * from a caller's own send. The order of `jobs` is state too: within a queue, it is the order in
 * which send_world lists them.
 */
#include "spreader_face.h"

#include <algorithm>
#include <cstdlib>

#include "console_face.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "world.h"

namespace spoolengine {

namespace {

constexpr const char* kSpreaderPipeName = "\\\\.\\pipe\\Spreader Pipe";

// The id is fixed at 2 and the second string stays empty: message(0, 22, 1) gives "0;22;2;1;;".
std::string message(int cls, int code, long value, const std::string& s1 = "") {
    return std::to_string(cls) + ";" + std::to_string(code) + ";2;" + std::to_string(value) + ";" +
           s1 + ";";
}

} // namespace

// A reader finds a field by position alone, so fields without a counterpart in SpreaderJob still
// carry a filler. The 64-bit arrival takes two fields, low half first.
std::string spreader_entry_line(const SpreaderJob& j) {
    const std::string f[25] = {std::to_string(j.id),
                               std::to_string(j.queue),
                               j.name,
                               std::to_string(j.priority),
                               std::to_string(j.copies),
                               std::to_string(j.status),
                               "Waiting",
                               "-",
                               "-",
                               "0",
                               "-",
                               "-",
                               "1",
                               "1000",
                               std::to_string(uint32_t(j.arrival & 0xFFFFFFFFu)),
                               std::to_string(uint32_t(j.arrival >> 32)),
                               "0",
                               std::to_string(j.type),
                               std::to_string(j.pages),
                               "0",
                               std::to_string(j.copy_split),
                               "0",
                               "-",
                               "-",
                               "0"};
    std::string line;
    for (std::size_t i = 0; i < 25; ++i)
        line += (i ? "::" : "") + f[i];
    return line;
}

bool SpreaderFace::connect(uint32_t ms) {
    const uint64_t end = plat::tick_count64() + ms;
    for (;;) {
        auto pipe = plat::NamedPipe::open_client(kSpreaderPipeName, 500);
        if (pipe) {
            wire_ = Wire(std::move(pipe));
            return true;
        }
        // Tested after the attempt, so even `ms` 0 tries once.
        if (plat::tick_count64() >= end) return false;
        plat::sleep_ms(10);
    }
}

bool SpreaderFace::send(const std::string& text) {
    // Recorded before the wire is tested, so the record also holds texts that never went out.
    if (record_) record_("send " + text);
    return wire_.open() && wire_.send(text);
}

bool SpreaderFace::send_world() {
    bool ok = true;
    // send stands left of `&& ok` so that one failure does not skip the remaining texts; the
    // result still turns false.
    for (std::size_t q = 0; q < queues.size(); ++q)
        ok = send(message(0, queues[q].active ? 22 : 21, long(q))) && ok;
    for (std::size_t q = 0; q < queues.size(); ++q)
        for (const SpreaderJob& j : jobs)
            if (j.queue == int(q)) ok = send(message(0, 42, 0, spreader_entry_line(j))) && ok;
    if (send_world_end) ok = send(message(0, 43, 0)) && ok;
    return ok;
}

bool SpreaderFace::pump(uint32_t ms, const std::function<bool()>& until) {
    const uint64_t end = plat::tick_count64() + ms;
    for (;;) {
        if (until && until()) return true;
        // Without `until`, running out of time counts as success. A closed pipe does not end the
        // wait early either.
        if (plat::tick_count64() >= end) return until ? until() : true;
        if (!reading || !wire_.open()) {
            plat::sleep_ms(10);
            continue;
        }
        std::vector<std::string> texts;
        const bool open = wire_.receive(20, texts);
        // Texts that arrived together with the close are still acted on before the wire is closed.
        for (const std::string& t : texts)
            act(t);
        if (!open) {
            wire_.close();
            if (record_) record_("note the Spreader's end closed");
        }
    }
}

// The pointer leads into `jobs` and is void once an element is added or erased.
SpreaderJob* SpreaderFace::job(int id) {
    for (SpreaderJob& j : jobs)
        if (j.id == id) return &j;
    return nullptr;
}

int SpreaderFace::next_job_id() const {
    int id = 0;
    for (const SpreaderJob& j : jobs)
        id = std::max(id, j.id);
    return id + 1;
}

void SpreaderFace::act(const std::string& text) {
    received_.push_back(text);
    if (record_) record_("recv " + text);
    Message m;
    if (!parse_message(text, m)) return;
    const uint32_t v = uint32_t(m.value);
    // Two numbers share the value: 131077 is 2 * 65536 + 5, so 0/13 moves job 5 to queue 2.
    const int low = int(v & 0xFFFFu), high = int(v >> 16);
    if (m.cls == 3 && m.code == 32) {
        send_world();
    } else if (m.cls == 0 && m.code == 13) {
        move(low, high);
    } else if (m.cls == 0 && m.code == 11) {
        reorder(low, high);
    } else if (m.cls == 0 && m.code == 37 && !m.s1.empty()) {
        split(m.s1);
    }
}

void SpreaderFace::move(int id, int dest) {
    SpreaderJob* j = job(id);
    if (!j || dest < 0 || dest >= int(queues.size())) return;
    j->queue = dest;
    // Copied before the erase, which leaves `j` pointing at another job or past the end. Appending
    // makes the job last in its new queue.
    const SpreaderJob moved = *j;
    jobs.erase(jobs.begin() + (j - jobs.data()));
    jobs.push_back(moved);
    send(message(0, 44, 0, spreader_entry_line(moved)));
}

void SpreaderFace::reorder(int id, int before) {
    SpreaderJob* j = job(id);
    if (!j) return;
    const SpreaderJob moving = *j;
    jobs.erase(jobs.begin() + (j - jobs.data()));
    // The search follows the erase because that invalidates iterators. 0xFFFF, an unknown id and
    // the job's own id all put it at the end.
    auto at = jobs.end();
    if (before != 0xFFFF)
        at = std::find_if(jobs.begin(), jobs.end(),
                          [&](const SpreaderJob& k) { return k.id == before; });
    jobs.insert(at, moving);
    send(message(0, 44, 0, spreader_entry_line(moving)));
}

// "job::type::n" then n times "::queue::low::high" and "::last".
void SpreaderFace::split(const std::string& text) {
    const std::vector<std::string> f = split_fields(text);
    if (f.size() < 3) return;
    const int id = std::atoi(f[0].c_str());
    const int n = std::atoi(f[2].c_str());
    // Two parts need at least 9 fields; those after the last triple are ignored.
    if (n < 2 || f.size() < 3 + 3 * std::size_t(n)) return;
    SpreaderJob* j = job(id);
    if (!j) return;
    const SpreaderJob whole = *j;
    jobs.erase(jobs.begin() + (j - jobs.data()));
    // The removal goes out before the parts because next_job_id may hand out the freed id again:
    // with jobs 1 and 2, splitting 2 in two yields parts 2 and 3.
    send(message(0, 45, 0, spreader_entry_line(whole)));
    for (int i = 0; i < n; ++i) {
        SpreaderJob part = whole;
        part.id = next_job_id();
        part.queue = std::atoi(f[3 + 3 * i].c_str());
        const int lowCopy = std::atoi(f[4 + 3 * i].c_str());
        const int highCopy = std::atoi(f[5 + 3 * i].c_str());
        // Both bounds count, so copies 4 to 6 make 3; a reversed range yields 1.
        part.copies = std::max(1, highCopy - lowCopy + 1);
        part.copy_split = 1;
        jobs.push_back(part);
        send(message(0, 42, 0, spreader_entry_line(part)));
    }
}

} // namespace spoolengine
