// The layout the switches build and the expose areas the run reads, done
// by the expose layout library.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxImage.h"
#include "KxImageRecord.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "ptlayout.h"
#include "ptlog.h"
#include "ptrun.h"

namespace prun {

// The engine's form of the request (ptwiring.cpp).
const CalibrateRequest* EngineCalibrateRequest(const CalRequest& request);

namespace {

using ptcore::logl;

// Carries the library's signed results into the run's unsigned ones. Zero stays zero, so success
// tests still work, and a negative code keeps its bits: -1 becomes 0xFFFFFFFF.
uint32_t Code(int32_t result) {
    return static_cast<uint32_t>(result);
}

// Forwards each layout request to the library's free functions. It has no members of its own; what
// the switches build up lives in the library, which is why one shared object serves and why the
// order of calls counts.
class Layout : public LayoutTarget {
public:
    uint32_t add_expose_area(const PtRectMm& a) override {
        return Code(ptAddExposeArea(a.x0, a.y0, a.x1, a.y1));
    }
    uint32_t add_window(uint16_t id, int32_t plane, double rotation, const PtRectMm& w) override {
        return Code(ptAddWindow(id, plane, rotation, w.x0, w.y0, w.x1, w.y1, nullptr));
    }
    uint32_t set_gap(double x_gap, double y_gap, bool x_far, bool y_far) override {
        return Code(ptSetGap(x_gap, y_gap, x_far, y_far));
    }
    uint32_t set_align(bool x_far, bool y_far) override { return Code(ptSetAlign(x_far, y_far)); }
    uint32_t set_auto_centre(bool x, bool y) override { return Code(ptSetAutoCentre(x, y)); }
    uint32_t set_plate_setup_flag(uint32_t flag) override {
        return Code(ptSetPlateSetupFlag(flag, 0));
    }
    uint32_t add_image(const ImageRequest& image) override {
        // Output modes are added to those already set, so several output images accumulate theirs.
        // This happens before the image is added and is not undone if adding fails.
        if (image.kind == kImageOutput && image.output_modes)
            ptSetOutputMode(ptGetOutputMode() | image.output_modes);
        // A kind that is neither blank nor output is treated as a file.
        const uint32_t type = image.kind == kImageBlank    ? kPtImageBlank
                              : image.kind == kImageOutput ? kPtImageOutput
                                                           : kPtImageFile;
        return Code(imgrAddImage(image.window, image.id,
                                 image.kind == kImageBlank ? nullptr : image.name.c_str(), type,
                                 image.automatic_id));
    }
    uint32_t set_window_attributes(int32_t merge_mode) override {
        return Code(ptSetWindowAttributes(merge_mode));
    }
    void set_compression(uint16_t compression) override {
        ptSetOutputCompression(compression, nullptr);
    }
    void set_id_mode(int32_t mode) override { ptSetUseBaseId(mode); }
    void set_stitch_mode(int32_t mode) override { ptSetStitchMode(static_cast<uint8_t>(mode)); }
    void set_layout_flags(uint32_t flags) override {
        // Adds to the flags already set instead of replacing them. Bits under the stitch mode mask
        // are cleared whether they are new or were there before, so a stitch mode cannot be set
        // this way.
        ptSetLayoutFlags((ptGetLayoutFlags() | flags) & ~kPtStitchModeMask);
    }
    uint32_t banner_flags(uint32_t set, uint32_t clear) override {
        BannerInfo* b = nullptr;
        if (const int32_t e = ptGetBannerInfo(&b)) return Code(e);
        // Clearing comes last, so a bit named in both arguments ends up clear: flags 0x1 with set
        // 0x6 and clear 0x2 give 0x5.
        b->flags = (b->flags | set) & ~clear;
        return 0;
    }
    uint32_t banner_text(const std::string& text, bool user_text) override {
        BannerInfo* b = nullptr;
        if (const int32_t e = ptGetBannerInfo(&b)) return Code(e);
        // The text goes first: if the library refuses it, the flag below keeps its earlier value.
        if (const int32_t e = ptSetBannerText(b, text.c_str())) return Code(e);
        if (user_text)
            b->flags |= kBannerAsGiven;
        else
            b->flags &= ~static_cast<uint32_t>(kBannerAsGiven);
        return 0;
    }
    uint32_t banner_size(int32_t points, const PtRectMm& box) override {
        BannerInfo* b = nullptr;
        if (const int32_t e = ptGetBannerInfo(&b)) return Code(e);
        b->pointSize = points;
        // The switch's x0 y0 x1 y1 are stored second, first, fourth, third.
        b->box[0] = box.y0;
        b->box[1] = box.x0;
        b->box[2] = box.y1;
        b->box[3] = box.x1;
        return 0;
    }
    uint32_t banner_offset(double x, double y) override {
        BannerInfo* b = nullptr;
        if (const int32_t e = ptGetBannerInfo(&b)) return Code(e);
        // Stored second value first.
        b->offset[0] = y;
        b->offset[1] = x;
        return 0;
    }
};

// One prepared EPB as the run reads it.
class Area : public ExposeArea {
public:
    // Only borrows the block, which has to outlive this object.
    explicit Area(ExposeParamBlock* epb) : epb_(epb) {}
    bool has_images() const override { return epb_->images && epb_->stitcher; }
    uint64_t image_bytes() const override {
        return epb_->stitcher ? StitchTotalBytes(epb_->stitcher) : 0;
    }
    // Hands the stitcher on without a test, so has_images() should be true before the run reads
    // from an area.
    uint32_t fill(uint8_t* dest, uint32_t capacity, uint32_t* filled) override {
        return Code(StitchRead(epb_->stitcher, dest, capacity, filled));
    }
    // The call names no image, so it is not confined to this area's input. Its result is ignored.
    void stop_input() override { (void)KxImageKillAllImageIO(); }
    // Gathers what CheckExposeFits() and SetExposeDetails() take. The resolution stays a numerator
    // and a denominator, so no rounding happens before the conversion to pixels.
    ExposeDetails details() const override {
        ExposeDetails d;
        d.expose = epb_->area;
        d.data = epb_->dataArea;
        d.x_numerator = epb_->xResNum;
        d.y_numerator = epb_->yResNum;
        d.x_denominator = epb_->xResDen;
        d.y_denominator = epb_->yResDen;
        d.plate_flags = epb_->plateSetup;
        return d;
    }
    PtRectMm area_mm() const override { return epb_->areaMm; }
    std::vector<ImageInfo> images() const override {
        std::vector<ImageInfo> out;
        for (KxImageT image = epb_->images; image; image = ptNextImage(image)) {
            // An image without a name still gets an entry, with an empty string, so the list
            // matches the chain one for one.
            const char* name = KxImageGetName(image);
            out.push_back(ImageInfo{name ? name : "", ptImageGetCommsId(image)});
        }
        return out;
    }
    uint16_t comms_id() const override { return epb_->exposeCommsId; }
    // The first real image decides for the whole area. With no such image, no header or a sector
    // size of 0, the length falls back to 512, so the result is never 0.
    uint32_t block_length() const override {
        KxImageT first = ptFirstRealImage(epb_->images);
        const KxImageHeaderT* header = first ? KxImageGetHeader(first) : nullptr;
        return header && header->sectorSize ? header->sectorSize : 512;
    }
    bool use_base_id() const override { return ptGetUseBaseId() != 0; }
    bool has_output() const override { return epb_->output != nullptr; }
    std::string output_name() const override { return epb_->outputName ? epb_->outputName : ""; }
    // Succeeds only if all `size` bytes were written. An error from the write is passed on; a
    // short write returns 20 and leaves the reason in the platform's last error, where one already
    // present is kept. The output is not tested here, so has_output() should be true first.
    uint32_t write_output(const uint8_t* data, uint32_t size) override {
        uint32_t written = 0;
        const int32_t e = KxImageWrite(epb_->output, data, size, &written);
        if (e) return Code(e);
        if (written == size) return 0;
        // A short write without a reason is a full disk.
        if (plat::last_error() == 0) plat::set_last_error(plat::kErrDiskFull);
        return 20u;
    }
    void delete_output_on_close() override { (void)KxImageSetDeleteOnClose(epb_->output, 1); }

private:
    ExposeParamBlock* epb_;
};

Layout g_layout;
// Owns the wrappers whose plain pointers expose_list hands out. Those pointers last until the next
// expose_list or destroy call.
std::vector<std::unique_ptr<Area>> g_areas;

// Given to ptPrepareExpose() as its error callback; passes stitching errors to the parent with the
// code's text. A null detail is sent as an empty string.
void StitchError(int32_t code, Stitcher*, const char* detail) {
    ptSendParentMessage(1, code, 0, KxErrToStr(static_cast<KxErrors::KxErrorT>(code)),
                        detail ? detail : "");
}

} // namespace

// Connects the run to the layout library and has to be called before the run uses these hooks. The
// lambdas capture nothing; what must last between calls is kept in g_areas and in the library.
void InstallLayout() {
    RunHooks& r = ptRunHooks();
    r.layout = &g_layout;
    r.prepare = [](RunParams& run, CalRequest& cal, ReportFn, plat::Event* kill) {
        // The braces zero the structure, so a field not assigned below reaches the library as
        // zero.
        PtLayoutRunParams layout_run{};
        layout_run.laserPower = run.laser_power;
        layout_run.scanRate = run.scan_rate;
        layout_run.scsiPort = run.scsi_bus;
        layout_run.hostId = run.host_id;
        layout_run.targetId = run.target_id;
        layout_run.ownCommsId = run.own_id;
        layout_run.parentCommsId = run.parent_id;
        layout_run.bufferSize = run.buffer_size;
        layout_run.bufferCount = run.buffer_count;
        layout_run.overscan = run.overscan;
        layout_run.flags = run.flags;
        layout_run.autoloaderCommand = run.autoload_command;
        layout_run.cassette = run.cassette;
        // Text too long for the field is cut and still ends in a null.
        std::snprintf(layout_run.plateText, sizeof layout_run.plateText, "%s",
                      run.plate_text.c_str());
        return Code(ptPrepareExpose(&layout_run, EngineCalibrateRequest(cal), &StitchError,
                                    static_cast<plat::Waitable*>(kill)));
    };
    r.has_expose_areas = [] { return ptGetExposeList() != nullptr; };
    r.expose_list = [] {
        // Drops the wrappers of an earlier call, so pointers from an earlier list must not be used
        // after this.
        g_areas.clear();
        std::vector<ExposeArea*> list;
        // Follows the links in the block headers. The cast relies on each link pointing to the
        // start of an ExposeParamBlock.
        for (ExposeParamBlock* epb = ptGetExposeList(); epb;
             epb = reinterpret_cast<ExposeParamBlock*>(epb->header.pNext)) {
            // Each wrapper is allocated separately, so its address stays the same when the vector
            // grows and the pointers already listed remain good.
            g_areas.push_back(std::make_unique<Area>(epb));
            list.push_back(g_areas.back().get());
        }
        return list;
    };
    r.destroy = [] {
        // The wrappers point into the library's blocks, so they go before the blocks are
        // destroyed.
        g_areas.clear();
        return static_cast<uint32_t>(ptDestroyParams());
    };
}

} // namespace prun
