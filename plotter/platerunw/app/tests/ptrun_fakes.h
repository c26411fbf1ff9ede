#pragma once
// A prepared expose area with a known image, and engine operations done
// directly over the SCSI layer, for the run's tests.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"
#include "ptrun.h"
#include "ptscsi.h"

namespace ptruntest {

constexpr uint16_t kImageId = 22;

// A 2000 x 1000 1-bit image (250 bytes a line) centred in a 100 x 50 mm
// area at 1200 dpi; byte i of the data is i * 13 + 5.
class FakeArea : public prun::ExposeArea {
public:
    explicit FakeArea(std::string name) : name_(std::move(name)) {}
    bool has_images() const override { return true; }
    uint64_t image_bytes() const override { return kBytes; }
    uint32_t fill(uint8_t* dest, uint32_t capacity, uint32_t* filled) override {
        *filled = 0;
        if (done_ >= gate_after) plat::wait(gate, 60000);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBytes - done_, capacity));
        for (uint32_t i = 0; i < n; ++i)
            dest[i] = static_cast<uint8_t>((done_ + i) * 13 + 5);
        done_ += n;
        *filled = n;
        return done_ == kBytes ? prun::kEndOfData : 0;
    }
    prun::ExposeDetails details() const override {
        prun::ExposeDetails d;
        d.expose = PtRect{0, 0, 2362, 4724};
        d.data = PtRect{681, 1362, 1680, 3361};
        d.x_numerator = d.y_numerator = 1200;
        return d;
    }
    PtRectMm area_mm() const override { return PtRectMm{0, 0, 50, 100}; }
    std::vector<prun::ImageInfo> images() const override { return {{name_, kImageId}}; }
    uint16_t comms_id() const override { return kImageId; }
    uint32_t block_length() const override { return 250; }
    bool has_output() const override { return output; }
    std::string output_name() const override { return name_ + ".out"; }
    uint32_t write_output(const uint8_t* data, uint32_t size) override {
        if (output_error) {
            plat::set_last_error(plat::kErrDiskFull);
            return output_error;
        }
        written.insert(written.end(), data, data + size);
        return 0;
    }
    void delete_output_on_close() override { deleted = true; }

    static std::vector<uint8_t> expected() {
        std::vector<uint8_t> v(kBytes);
        for (uint64_t i = 0; i < kBytes; ++i)
            v[i] = static_cast<uint8_t>(i * 13 + 5);
        return v;
    }

    static constexpr uint64_t kBytes = 250000;
    bool output = false;
    uint32_t output_error = 0; // what every write of the output gives
    bool deleted = false;
    std::vector<uint8_t> written;
    uint64_t gate_after = ~uint64_t{0};
    plat::Event gate{true, false};

private:
    std::string name_;
    uint64_t done_ = 0;
};

inline uint32_t be24(const uint8_t* p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// The engine operations the run asks for: units and largest area fixed,
// the plate handler and state read from the engine, waits recorded.
inline void InstallFakeEngine(std::vector<int>* waits, uint32_t* wait_result) {
    prun::EngineHooks& e = prun::ptEngineHooks();
    e.read_units = [](uint32_t* unit, uint32_t* divisor) {
        *unit = 1;
        *divisor = 100;
        return 0u;
    };
    e.write_units = [](uint32_t, uint32_t) { return 0u; };
    e.read_max_area = [](uint32_t* fast, uint32_t* slow) {
        *fast = 55880;
        *slow = 76200;
        return 0u;
    };
    prun::PlotHooks& p = prun::ptPlotHooks();
    p.is_vandrel = [](bool* autoloader) {
        AutoloaderState s;
        const uint32_t e = GetAutoLoaderState(&s);
        *autoloader = !e && HasAutoLoader(s);
        return e;
    };
    p.wait_for_plotter = [waits, wait_result](int mode) {
        waits->push_back(mode);
        return *wait_result;
    };
    p.read_state = [](uint8_t* status, uint32_t* position) {
        uint8_t data[256] = {};
        if (const uint32_t e = ptModeSense(0x27, data, sizeof data)) return e;
        uint32_t at = 0, length = 0;
        if (const uint32_t e = PtLocateModePage(data, sizeof data, 0x27, &at, &length)) return e;
        *status = data[at + 2];
        *position = be24(data + at + 3);
        return 0u;
    };
}

} // namespace ptruntest
