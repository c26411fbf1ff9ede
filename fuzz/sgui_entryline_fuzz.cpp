// The console's entry-line reader and the record operations it feeds: any
// line is read into a record or refused, and a record that is read goes in,
// changes, moves and leaves the lists without breaking the index.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "spool_quiet.h"
#include "sgui/Records.h"

namespace {

sgui::QueueBook& Book() {
    static sgui::QueueBook* book = [] {
        auto* b = new sgui::QueueBook();
        sgui::AppRecord single;
        single.path = "/bin/proofer";
        single.file_name = "proofer";
        sgui::AppRecord group;
        group.member_count = 3;
        group.members = {0, 0, 0};
        b->apps = {single, group, sgui::AppRecord{}, sgui::AppRecord{}};
        b->targets.resize(3);
        b->targets[0].application = 0;
        b->targets[1].application = 1;
        b->targets[2].application = 99;
        return b;
    }();
    return *book;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpoolFuzzQuiet();
    sgui::QueueBook& book = Book();
    const std::string line(reinterpret_cast<const char*>(data), size);
    sgui::QEntry record;
    if (book.ExtractLineData(line, record)) {
        if (record.target < 0 || record.target >= book.QueueCount()) std::abort();
        if (record.name.size() > sgui::kJobNameMax || record.status.size() > sgui::kStatusTextMax ||
            record.display_name.size() > sgui::kDisplayNameMax)
            std::abort();
        const int32_t id = record.job_id;
        book.AddQEntry(id, line);
        // The same job again under the next entry number (wrapping, as the
        // numbers do): a change in place.
        book.AddQEntry(int32_t(uint32_t(id) + 1u), line);
        book.SetProcessStatus(id, int(size % 7) - 1, int(size % 8), 50, line);
        book.MoveQEntry(id, -1);
        if (!book.FindJobRecord(id) || book.JobCount() != 1) std::abort();
        if (!book.RemoveQEntry(id) || book.JobCount() != 0) std::abort();
    }
    return 0;
}
