// Runs the reads whose length comes from the engine (INQUIRY, INQUIRY pages,
// RECEIVE DIAGNOSTIC RESULTS, the block descriptor of MODE SENSE) against a
// port that answers from the input: the first byte picks the read and the
// caller's buffer size, each command's answer is the next piece of input
// (its length from one byte), so lying lengths and short answers are fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/scsi.h"
#include "ptscsi.h"
#include "ptscsi_port.h"

namespace {

struct Feed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};
Feed g_feed;

class FeedPort : public plat::ScsiPort {
public:
    FeedPort() : plat::ScsiPort(0) {}
    bool capabilities(plat::ScsiCapabilities& caps) override {
        caps = {65536, 17, 1, 0};
        return true;
    }
    bool rescan() override { return true; }
    bool pass_through(const plat::ScsiCommand& c, plat::ScsiOutcome& outcome,
                      plat::Completion* completion) override {
        outcome = {};
        Feed& f = g_feed;
        uint32_t n = 0;
        if (f.at < f.size) n = f.data[f.at++];
        if (n > f.size - f.at) n = static_cast<uint32_t>(f.size - f.at);
        // The port never hands over more than was asked for.
        const uint32_t moved =
            c.direction == plat::ScsiDirection::in ? (n < c.data_length ? n : c.data_length) : 0;
        if (moved) std::memcpy(c.data, f.data + f.at, moved);
        f.at += n;
        outcome.data_transferred = moved;
        outcome.residue = c.data_length - moved;
        if (completion) {
            completion->bytes_done = moved;
            completion->status = 0;
            if (completion->event) completion->event->set();
        }
        return true;
    }
};

void open_once() {
    static bool done = [] {
        static char folder[] = "/tmp/ptscsi-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        setenv("PLATE_RUNTIME_DIR", folder, 1);
        std::atexit([] {
            ptScsiClose();
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        ptScsiSetPortFactory([](unsigned) { return std::make_unique<FeedPort>(); });
        if (ptScsiOpen(0, 7, 6, true) != 0) std::abort();
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    open_once();
    if (size < 2) return 0;
    g_feed = {data, size, 2};
    // The caller's buffer is exactly its size, so that a copy past it is caught.
    const uint32_t room = data[1] * 2u;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[room ? room : 1]);
    uint32_t length = room;
    uint32_t rc = 0;
    switch (data[0] % 4) {
    case 0:
        rc = ptScsiInquiry(buffer.get(), &length);
        break;
    case 1:
        rc = ptScsiInquiryPage(data[0], buffer.get(), &length);
        break;
    case 2:
        rc = ptReceiveDiagnostic(buffer.get(), &length);
        break;
    default: {
        uint32_t block = 0;
        rc = ptScsiGetBlockSize(&block);
        if (block == 0) std::abort();
        length = 0;
        break;
    }
    }
    if (rc == 0 && length > room) std::abort();
    return 0;
}
