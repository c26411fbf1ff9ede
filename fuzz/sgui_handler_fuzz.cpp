// The console's engine receiver on any message text, with the window's side
// applying what it queues to the records: nothing may crash, hang or index
// a table out of range. The window's side runs on a thread of its own for
// the whole run, because the receiver's sent events wait for it.
#include <cstdint>
#include <string>
#include <thread>

#include "spool_quiet.h"
#include "sgui/Comms.h"
#include "sgui/EventApply.h"

namespace {

struct World {
    sgui::QueueBook book;
    sgui::EventQueue window;
    sgui::EngineComms comms{book, window};
    std::thread consumer;

    World() {
        sgui::AppRecord single;
        single.path = "/bin/proofer";
        book.apps = {single, sgui::AppRecord{}, sgui::AppRecord{}};
        book.targets.resize(2);
        book.targets[1].alert_on_error = 1;
        window.SetConsumerReady(true);
        comms.SetEngineReady(true);
        consumer = std::thread([this] {
            const sgui::EngineSender send = [](int, int, int, const std::string&,
                                               const std::string&) { return 1; };
            for (;;)
                window.Drain([&](sgui::GuiEvent& e) { sgui::ApplyEngineEvent(book, send, e); },
                             100);
        });
        consumer.detach();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpoolFuzzQuiet();
    static World* world = new World();
    const std::string text(reinterpret_cast<const char*>(data), size);
    world->comms.App_KxMessageHandler(text.c_str());
    while (world->window.Pending() != 0)
        std::this_thread::yield();
    std::lock_guard<std::mutex> g(world->book.lock);
    for (int q = 0; q < world->book.QueueCount(); ++q)
        world->book.FreeQueueRecords(q);
    return 0;
}
