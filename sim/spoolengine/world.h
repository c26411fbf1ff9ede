#pragma once
// The stand-in engine's queue world: the queues of Queues.cfg and the jobs of
// queue/engine.q, each job kept as the 32 "::" fields of its entry line.
#include <cstdint>
#include <string>
#include <vector>

namespace spoolengine {

struct Queue {
    std::string name;
    std::string hot_dir;
};

// One job: fields[0] .. fields[31] are the entry line's fields 1 .. 32;
// fields beyond 32 read from engine.q are carried as they came.
struct Job {
    std::vector<std::string> fields;

    int id() const { return number(0); }
    int queue() const { return number(1); }
    const std::string& name() const { return fields[2]; }
    int state() const { return number(5); }
    int process() const { return number(10); }
    void set(int field, long value) { fields[std::size_t(field - 1)] = std::to_string(value); }
    void set_text(int field, const std::string& text);
    int number(std::size_t index) const;
    // The fields joined with "::".
    std::string line() const;
};

class World {
public:
    // Reads <home>/Queues.cfg and <home>/queue/engine.q; a missing file gives
    // no queues or no jobs. Lines that cannot be read are skipped.
    void load(const std::string& home);
    // Writes engine.q through a temporary file and a rename; 0 or an error.
    uint32_t save() const;

    std::vector<Queue> queues;
    std::vector<Job> jobs; // in list order
    std::string home;

    Job* find(int id);
    // A new waiting job of `queue` named `name`; its id is one above the
    // highest in use.
    Job& add(int queue, const std::string& name);
    bool remove(int id);
    // Moves job `id` in front of `before` (65535 or unknown: to the end).
    bool move(int id, int before);
    int active_count() const;
    // The ids of the jobs of a queue in list order, blank-separated, at most
    // `limit`.
    std::string order_of(int queue, std::size_t limit) const;
};

// Splits a "::" line; a carriage return or line feed ends it.
std::vector<std::string> split_fields(const std::string& line);
// Reads one engine.q line; false for one whose first six fields do not parse.
bool parse_queue_line(const std::string& line, Job& job);
// A fresh entry line's fields.
Job make_job(int id, int queue, const std::string& name);

} // namespace spoolengine
