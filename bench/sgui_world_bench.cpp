// The console core's picture of a 10,000-job engine, from pipe frames to
// job records:
//   BM_ConsoleWorldFromFrames  the frames of 10,000 ADD_ENTRY messages taken
//                              apart by the pipe frame reader, turned into
//                              events by the engine receiver and applied to
//                              the records by the window's side
//   BM_PlainFieldSplit         the same frames read by the same reader and
//                              each entry line merely split into its fields
//                              and kept by job number: the least a program
//                              without the core would do
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "KxMessageText.h"
#include "platform/notify.h"
#include "plugincomms/PipeFrame.h"
#include "sgui/Comms.h"
#include "sgui/EventApply.h"
#include "spool/fields.h"

namespace {

constexpr int kJobs = 10000;

std::string EntryLine(int id, int queue) {
    std::string line = std::to_string(id) + "::" + std::to_string(queue) + "::plate-" +
                       std::to_string(id) + ".tif::4::2::0::Waiting";
    for (int field = 8; field <= 32; ++field)
        line += field == 24 ? "::Plate " + std::to_string(id) : "::0";
    return line;
}

const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        std::vector<char> text(2400);
        for (int id = 1; id <= kJobs + 1; ++id) {
            if (id <= kJobs)
                KxCreateMessage(0, 42, uint16_t(id % 2), id, EntryLine(id, id % 2).c_str(), "",
                                text.data(), uint16_t(text.size()));
            else
                KxCreateMessage(0, 43, 2, 0, "", "", text.data(), uint16_t(text.size()));
            plugincomms::PipeFrame frame;
            if (!plugincomms::PipeBuildFrame(text.data(), frame)) std::abort();
            out.insert(out.end(), frame.bytes.begin(), frame.bytes.begin() + frame.size);
        }
        return out;
    }();
    return bytes;
}

void BM_ConsoleWorldFromFrames(benchmark::State& state) {
    plat::set_message_box_handler(
        [](const std::string&, const std::string&, unsigned) { return 1; });
    const auto& bytes = Stream();
    const sgui::EngineSender send = [](int, int, int, const std::string&, const std::string&) {
        return 1;
    };
    for (auto _ : state) {
        sgui::QueueBook book;
        sgui::AppRecord app;
        app.path = "/bin/proofer";
        book.apps = {app, sgui::AppRecord{}, sgui::AppRecord{}};
        book.targets.resize(2);
        sgui::EventQueue window;
        window.SetConsumerReady(true);
        sgui::EngineComms comms(book, window);
        comms.SetEngineReady(true);
        plugincomms::PipeFrameReader reader;
        reader.Feed(bytes.data(), bytes.size(),
                    [&](const char* text, uint32_t) { comms.App_KxMessageHandler(text); });
        window.Drain([&](sgui::GuiEvent& e) { sgui::ApplyEngineEvent(book, send, e); });
        if (book.JobCount() != std::size_t(kJobs)) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(book.targets[1].jobs.back().name.data());
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ConsoleWorldFromFrames)->Unit(benchmark::kMillisecond);

void BM_PlainFieldSplit(benchmark::State& state) {
    const auto& bytes = Stream();
    for (auto _ : state) {
        std::unordered_map<int, std::vector<std::string>> jobs;
        plugincomms::PipeFrameReader reader;
        reader.Feed(bytes.data(), bytes.size(), [&](const char* text, uint32_t) {
            std::string s = text;
            // The fifth ';' opens the entry line.
            std::size_t at = 0;
            for (int i = 0; i < 4 && at != std::string::npos; ++i)
                at = s.find(';', at + 1);
            if (at == std::string::npos) return;
            std::vector<std::string> fields;
            for (auto f : spool::SplitFields(std::string_view(s).substr(at + 1)))
                fields.emplace_back(f);
            if (!fields.empty()) jobs[spool::IntOr(fields[0], 0)] = std::move(fields);
        });
        benchmark::DoNotOptimize(jobs.size());
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_PlainFieldSplit)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
