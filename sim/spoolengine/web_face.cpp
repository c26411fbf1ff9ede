/*
 * Serves one client at a time on a named pipe and applies its text commands to the jobs and queues
 * held here. The run loop gathers bytes, cuts frames from them with take_frame, passes each text
 * to handle and sends the answers back through make_frame. Job changes and queue suspensions are
 * written out as soon as they are applied; the engine's own suspension lives only in memory.
 * Failed saves are recorded and the change in memory stays.
 */
#include "web_face.h"

#include <fstream>
#include <sstream>

#include "console_face.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace spoolengine {

namespace {

constexpr const char* kWebPipe = "\\\\.\\pipe\\SpoolerWebViewer";
// Counts the four length bytes too, so the longest accepted body is 4604 bytes.
constexpr std::size_t kLongestFrame = 4608;

} // namespace

WebFace::WebFace(World world, WebKnobs knobs, Recorder record)
    : world_(std::move(world)), knobs_(knobs), record_(std::move(record)),
      engine_suspended_(knobs.suspended) {
    // The queues suspended when the engine starts, from state/queues.sta.
    std::ifstream in(world_.home + "/state/queues.sta");
    std::string line;
    while (std::getline(in, line)) {
        char* end = nullptr;
        const long n = std::strtol(line.c_str(), &end, 10);
        // Lines that don't begin with a number are skipped, and whatever follows the number is
        // ignored, such as a leftover carriage return.
        if (end != line.c_str() && n >= 0) suspended_queues_.insert(int(n));
    }
}

// A false return has two meanings, told apart by used: 0 means wait for more bytes, anything else
// means drop that many without a text.
bool WebFace::take_frame(const std::vector<uint8_t>& b, std::size_t& used, std::string& text) {
    used = 0;
    text.clear();
    if (b.size() < 4) return false;
    // Held in 64 bits so that adding 4 to the largest length cannot wrap round and pass the limit
    // check.
    const uint64_t length =
        uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
    if (length + 4 > kLongestFrame) {
        used = std::size_t(std::min<uint64_t>(b.size(), length + 4));
        return false;
    }
    if (b.size() < length + 4) return false;
    used = std::size_t(length + 4);
    std::size_t i = 4;
    // With a body shorter than two bytes, b[4] and b[5] may belong to the next frame, hence the
    // size test.
    if (used >= 6 && b[4] == 0xFF && b[5] == 0xFE) i = 6; // U+FEFF
    for (; i + 1 < used; i += 2) {
        const unsigned c = b[i] | b[i + 1] << 8;
        if (c == 0) break;
        // Texts are kept as ASCII; each other UTF-16 unit becomes one '?', so a surrogate pair
        // gives two.
        text += c < 0x80 ? char(c) : '?';
    }
    return true;
}

std::vector<uint8_t> WebFace::make_frame(const std::string& text) {
    std::vector<uint8_t> f;
    // Ten characters give (10 + 2) * 2 = 24, and the whole frame is 28 bytes.
    const uint32_t length = uint32_t((text.size() + 2) * 2); // mark, text, zero
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(length >> (8 * i)));
    f.push_back(0xFF);
    f.push_back(0xFE);
    for (unsigned char c : text) {
        f.push_back(c);
        f.push_back(0);
    }
    f.push_back(0);
    f.push_back(0);
    return f;
}

void WebFace::save_queues() {
    std::string text;
    for (int q : suspended_queues_)
        text += std::to_string(q) + "\r\n";
    if (const uint32_t rc = plat::replace_file_contents(world_.home + "/state/queues.sta", text))
        record_("note queues.sta not written: error " + std::to_string(rc));
}

void WebFace::handle(const std::string& text, std::vector<std::string>& reply) {
    record_("web " + text);
    Message m;
    if (!parse_message(text, m) || m.cls != 3) return;
    // The value 131077 is 2 * 65536 + 5: job 5 in the low half, queue 2 in the upper.
    const int job_id = int(m.value & 0xFFFF);
    const int upper = int((m.value >> 16) & 0xFFFF);
    Job* j = world_.find(job_id);
    bool jobs_changed = false;
    switch (m.code) {
    case 33:
        if (!knobs_.mute) reply.push_back(engine_suspended_ ? "0;65;2;0;;" : "0;66;2;0;;");
        break;
    case 6:
    case 7:
        engine_suspended_ = m.code == 6;
        break;
    case 30:
    case 17:
    case 12:
        if (j) {
            j->set(6, m.code == 30 ? 1 : 0);
            jobs_changed = true;
        }
        break;
    case 10:
        // Removal shifts the jobs behind this one, so j must not be used afterwards.
        jobs_changed = world_.remove(job_id);
        break;
    case 13:
        if (j && upper >= 0 && std::size_t(upper) < world_.queues.size()) {
            j->set(2, upper);
            jobs_changed = true;
        }
        break;
    case 15:
    case 16:
        // Here the whole value is the queue index, not one half of it.
        if (m.value >= 0 && std::size_t(m.value) < world_.queues.size()) {
            if (m.code == 15)
                suspended_queues_.insert(int(m.value));
            else
                suspended_queues_.erase(int(m.value));
            save_queues();
        }
        break;
    default:
        break;
    }
    if (jobs_changed)
        if (const uint32_t rc = world_.save(); rc != 0)
            record_("note engine.q not written: error " + std::to_string(rc));
}

int WebFace::run(const std::function<bool()>& close_requested) {
    while (!close_requested()) {
        auto pipe = plat::NamedPipe::create_server(kWebPipe, 1);
        if (!pipe) {
            record_("note web pipe not made: error " + std::to_string(plat::last_error()));
            return 1;
        }
        while (!close_requested() && !pipe->has_client())
            pipe->wait_readable(20);
        if (close_requested()) break;
        record_("note web client");
        auto send = [&](const std::string& text) {
            const auto f = make_frame(text);
            uint32_t written = 0;
            pipe->write(f.data(), uint32_t(f.size()), written, 1000);
        };
        if (!knobs_.noready) send("3;4;2;0;;");
        // Starts empty for each client, so half a frame left by one never runs into the next one's
        // bytes.
        std::vector<uint8_t> pending;
        for (;;) {
            if (close_requested()) return 0;
            if (!pipe->wait_readable(20)) continue;
            uint8_t buf[4096];
            uint32_t got = 0;
            if (!pipe->read(buf, sizeof buf, got, 20)) {
                if (plat::last_error() == 258) continue;
                break; // the client left
            }
            pending.insert(pending.end(), buf, buf + got);
            for (;;) {
                std::size_t used = 0;
                std::string text;
                const bool whole = take_frame(pending, used, text);
                // Only a zero count ends the loop; an overlong frame is erased below and the
                // search goes on.
                if (used == 0) break;
                pending.erase(pending.begin(), pending.begin() + long(used));
                if (!whole) continue;
                std::vector<std::string> reply;
                handle(text, reply);
                for (const auto& r : reply)
                    send(r);
            }
        }
        record_("note web client left");
    }
    return 0;
}

} // namespace spoolengine
